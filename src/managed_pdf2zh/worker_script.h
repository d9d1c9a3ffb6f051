#pragma once

#include <string_view>

namespace managed_pdf2zh::worker {

// The worker script, written as "kestrin_pdf2zh_worker.py" at every start.
std::string_view worker_script_text();

}  // namespace managed_pdf2zh::worker
