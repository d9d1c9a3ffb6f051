#pragma once

#include <map>
#include <mutex>
#include <string>

#include "common/cancel_flag.h"

namespace vesk_api {

// One registered translation run. Grows with the run commands.
struct VeskTranslationRun {
  kestrin_common::CancelFlag cancel;
};

// The shared state of translation runs: a mutex over the runs keyed by run id.
// The lock is never held across a network call.
struct VeskTranslationRunRegistry {
  std::mutex mutex;
  std::map<std::string, VeskTranslationRun> runs;
};

}  // namespace vesk_api
