#include "vesk_api/debug_log.h"

namespace vesk_api::vesk_io_debug {
void init() {}
}  // namespace vesk_api::vesk_io_debug

namespace vesk_api::vesk_perf_debug {
void init() {}
}  // namespace vesk_api::vesk_perf_debug
