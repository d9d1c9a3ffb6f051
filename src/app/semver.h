#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Semantic versions ("0.1.0-beta.24"): parsed strictly and ordered by their
// precedence, build metadata ignored. Pure; any thread.
namespace kestrin_app::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;  // the dot-separated identifiers after "-"
  std::string build;                    // after "+", not part of the order
};

// None for anything that is not a semantic version: leading zeros, empty
// identifiers and characters outside [0-9A-Za-z-] are refused.
std::optional<Version> parse(std::string_view text);

// Precedence: numbers first, then a version with a pre-release comes before
// the same version without; identifiers compare numerically when both are
// numbers, numbers before words, words by their bytes, and a shorter list
// first when one is a prefix of the other.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace kestrin_app::semver
