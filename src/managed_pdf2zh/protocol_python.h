#pragma once

#include <string>

// The layout worker's side of the protocol, printed from the declarations in
// managed_pdf2zh/protocol.h: a Python module with a view class per request and
// per record (members read by name), and a builder per event and per record.
// The text is the committed resources/layout-pack/pdf2zh/kestrin_protocol.py;
// the test "WorkerProtocol.Current" fails when the two differ, and
// `cmake --build --preset default --target update_worker_protocol` rewrites
// the file.
namespace managed_pdf2zh::protocol {

std::string python_module();

}  // namespace managed_pdf2zh::protocol
