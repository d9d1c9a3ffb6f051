#pragma once

// The build platform as one constant pair, taken from the compiler's target.
// Tables of runtime profiles and layout packs pick the rows of this pair.
namespace kestrin_common::platform {

#if defined(__APPLE__)
inline constexpr const char* kOs = "macos";
#elif defined(_WIN32)
inline constexpr const char* kOs = "windows";
#else
inline constexpr const char* kOs = "linux";
#endif

#if defined(__aarch64__)
inline constexpr const char* kArch = "aarch64";
#elif defined(__x86_64__)
inline constexpr const char* kArch = "x86_64";
#else
inline constexpr const char* kArch = "unknown";
#endif

}  // namespace kestrin_common::platform
