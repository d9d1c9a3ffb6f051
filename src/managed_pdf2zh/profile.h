#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/strict_json.h"

// The compiled-in table of layout pack profiles, one row per platform, and the
// row of the platform this build targets. Rows are constants; every function
// here is pure and safe from any thread.
namespace managed_pdf2zh::profile {

struct Pdf2zhProfile {
  std::string_view id;
  std::string_view platform_os;
  std::string_view platform_arch;
  std::string_view pack_directory_name;
  std::string_view entry;  // relative to the pack directory
  std::string_view pack_filename;
  std::array<std::string_view, 2> urls;  // tried in this order
  std::optional<std::string_view> sha256;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::uint64_t> unpacked_size_bytes;
  std::optional<std::uint64_t> file_count;
  bool trusts_legacy_capabilities = false;
};

// PDF2ZH_PROFILES, in table order.
const std::array<Pdf2zhProfile, 3>& pdf2zh_profiles();

// The row whose platform names match this build; fixed when the application
// is built.
const Pdf2zhProfile& current_profile();

}  // namespace managed_pdf2zh::profile
