/*
 * Parses version strings and ranks the results. parse() cuts the text from the right end inwards,
 * first the build part, then the pre-release, then the three core numbers, and gives up at the
 * first piece that breaks the grammar. compare() relies on that strictness: it ranks numeric
 * identifiers by length first, which holds only without leading zeros.
 */
#include "app/semver.h"

#include <charconv>

namespace kestrin_app::semver {

namespace {

bool is_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_identifier(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                    c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::uint64_t> number(std::string_view text) {
  // "0" passes and "01" does not. A value past 64 bits, such as 18446744073709551616, makes
  // from_chars report an error and is refused, not wrapped.
  if (!is_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// Keeps empty parts, so "1..2" gives "1", "" and "2", and empty text gives one empty part; the
// checks in parse() then refuse them. The views point into the caller's text.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

std::optional<Version> parse(std::string_view text) {
  Version version;
  // The build part is cut first because it may hold dashes: in "1.0.0+a-b", looking for '-' first
  // would take "b" for a pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    const auto build = text.substr(plus + 1);
    for (auto part : split(build, '.')) {
      if (!is_identifier(part)) return std::nullopt;
    }
    version.build = std::string(build);
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto part : split(text.substr(dash + 1), '.')) {
      if (!is_identifier(part)) return std::nullopt;
      // "rc.01" is refused here, while "rc.01a" passes because "01a" counts as a word.
      if (is_digits(part) && part.size() > 1 && part.front() == '0') return std::nullopt;
      version.prerelease.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  const auto major = number(core[0]);
  const auto minor = number(core[1]);
  const auto patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its pre-releases.
  if (a.prerelease.empty() && b.prerelease.empty()) return std::strong_ordering::equal;
  if (a.prerelease.empty()) return std::strong_ordering::greater;
  if (b.prerelease.empty()) return std::strong_ordering::less;
  const std::size_t common = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < common; ++i) {
    const auto& x = a.prerelease[i];
    const auto& y = b.prerelease[i];
    const bool x_number = is_digits(x);
    const bool y_number = is_digits(y);
    if (x_number && y_number) {
      // Numbers of any length: the longer one is larger (no leading zeros).
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      // The lengths are equal here, so byte order is numeric order: "24" beats "11", while "24"
      // against "3" was already settled by size.
      if (auto c = x <=> y; c != 0) return c;
    } else if (x_number != y_number) {
      return x_number ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  // All shared identifiers are equal: "beta" against "beta.1" compares 1 with 2 and ranks lower.
  return a.prerelease.size() <=> b.prerelease.size();
}

}  // namespace kestrin_app::semver
