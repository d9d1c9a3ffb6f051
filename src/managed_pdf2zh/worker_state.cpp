#include "managed_pdf2zh/worker_state.h"

namespace managed_pdf2zh {

bool shutdown_worker(const kestrin_shell::AppHandle&) {
  // No worker process is ever started in this build yet.
  return false;
}

}  // namespace managed_pdf2zh
