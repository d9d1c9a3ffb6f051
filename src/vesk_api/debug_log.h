#pragma once

// The optional input/output and performance debug logs of translation runs,
// switched on by KESTRIN_VESK_IO_DEBUG and KESTRIN_VESK_PERF_DEBUG.
namespace vesk_api::vesk_io_debug {
// Starts a new "vesk-io-debug.jsonl" when the flag is on. Never fails.
void init();
}  // namespace vesk_api::vesk_io_debug

namespace vesk_api::vesk_perf_debug {
// Starts a new "vesk-performance.jsonl" when the flag is on. Never fails.
void init();
}  // namespace vesk_api::vesk_perf_debug
