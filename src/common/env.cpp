/*
 * Reads settings from environment variables, each lookup passing through one function that rejects
 * unset, blank or badly encoded values. The number readers then parse the whole trimmed text and
 * give the caller's fallback on any failure, so a bad setting is never reported as an error.
 */
#include "common/env.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/text.h"

namespace kestrin_common::env {

namespace {

// "+"? digits, nothing else, within the range of U, not 0.
template <class U>
std::optional<U> parse_positive(std::string_view value) {
  // Only one sign is dropped; the second in "++5" fails the digit check below.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  U out = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  // A number too large for U sets ec: 4294967296 is refused for a 32-bit U.
  if (ec != std::errc() || end != value.data() + value.size() || out == 0) return std::nullopt;
  return out;
}

template <class U>
U positive(const char* name, U fallback) {
  const auto value = trimmed(name);
  if (!value) return fallback;
  return parse_positive<U>(*value).value_or(fallback);
}

}  // namespace

std::optional<std::string_view> trimmed(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !text::is_valid_utf8(raw)) return std::nullopt;
  const std::string_view value = text::trim(raw);
  if (value.empty()) return std::nullopt;
  // The view points into the environment's own storage, so it must be used or copied before the
  // variable is changed.
  return value;
}

std::size_t positive_usize(const char* name, std::size_t fallback) {
  return positive<std::size_t>(name, fallback);
}

std::uint32_t positive_u32(const char* name, std::uint32_t fallback) {
  return positive<std::uint32_t>(name, fallback);
}

double f64_in_range(const char* name, double fallback, double min, double max,
                    bool min_exclusive) {
  const auto value = trimmed(name);
  if (!value) return fallback;
  std::string_view v = *value;
  // from_chars takes no leading "+"; the standard syntax allows one.
  if (!v.empty() && v.front() == '+') {
    v.remove_prefix(1);
    // Without this check "+-5" would be read as -5.
    if (!v.empty() && (v.front() == '+' || v.front() == '-')) return fallback;
  }
  double out = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || end != v.data() + v.size()) return fallback;
  // from_chars also accepts "inf" and "nan", which are refused here.
  if (!std::isfinite(out)) return fallback;
  // With min 0, a value of 0 passes unless min_exclusive is set.
  if (min_exclusive ? !(out > min) : !(out >= min)) return fallback;
  if (!(out <= max)) return fallback;
  return out;
}

}  // namespace kestrin_common::env
