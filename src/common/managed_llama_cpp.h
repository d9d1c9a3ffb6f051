#pragma once

#include <cstddef>

#include "common/env.h"

// Context size and parallel slots of the managed llama.cpp server. The server
// start (managed runtime), the llama.cpp run (its batch cap) and the PDF page
// pipeline read them, each afresh from the environment.
namespace kestrin_common::managed_llama_cpp {

inline constexpr const char* kCtxSizeEnv = "KESTRIN_MANAGED_LLAMA_CPP_CTX_SIZE";
inline constexpr const char* kParallelEnv = "KESTRIN_MANAGED_LLAMA_CPP_PARALLEL";
inline constexpr std::size_t kDefaultCtxSize = 16384;
inline constexpr std::size_t kDefaultParallel = 16;

struct Settings {
  std::size_t ctx_size = kDefaultCtxSize;
  std::size_t parallel = kDefaultParallel;
};

inline Settings settings_from_env() {
  return Settings{env::positive_usize(kCtxSizeEnv, kDefaultCtxSize),
                  env::positive_usize(kParallelEnv, kDefaultParallel)};
}

}  // namespace kestrin_common::managed_llama_cpp
