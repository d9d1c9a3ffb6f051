// What the layout pack installer tests share: an application with a registry,
// packs derived from the built archive, and checks of what an install left on
// disk.
#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "managed_pdf2zh/install.h"
#include "managed_pdf2zh/install_registry.h"
#include "managed_pdf2zh/pack_activation.h"
#include "pdf2zh_fixture.h"

namespace kestrin_test {

namespace install = managed_pdf2zh::install;
using install::Pdf2zhInstallOptions;

inline std::string built_sha() {
  return std::string(*managed_pdf2zh::profile::current_profile().sha256);
}
inline std::uint64_t built_size() { return *managed_pdf2zh::profile::current_profile().size_bytes; }

inline std::string file_url(const fs::path& path) { return "file://" + path.string(); }

// A local archive pinned to its own digest: the installer then takes it like
// any archive whose digest the caller names (an unpinned one must be the
// build's own pack or signed with the pack key).
inline void use_pinned_local_archive(Pdf2zhInstallOptions& options, const fs::path& archive) {
  options.pack_url = file_url(archive);
  options.pack_sha256 = *kestrin_common::sha256::hash_file(archive);
}

// The built archive unpacked into `work`, changed by `change` (given the pack
// directory "linux-x64"), and packed again as `out`.
inline fs::path derived_pack(const fs::path& work, const fs::path& out,
                             const std::function<void(const fs::path& pack)>& change) {
  fs::create_directories(work);
  run_tool("/usr/bin/tar", {"-xzf", kPackArchive.string(), "-C", work.string()});
  change(work / "linux-x64");
  fs::create_directories(out.parent_path());
  run_tool("/usr/bin/tar", {"-czf", out.string(), "-C", work.string(), "linux-x64"});
  return out;
}

// Every path below `dir` with its kind and content, for "this pack, whole"
// comparisons; install records are left out.
inline std::set<std::string> tree_listing(const fs::path& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const auto rel = fs::relative(it->path(), dir).string();
    if (rel == "manifest.json") continue;
    const auto status = it->symlink_status();
    if (fs::is_symlink(status)) {
      out.insert("L " + rel + " -> " + fs::read_symlink(it->path()).string());
    } else if (fs::is_directory(status)) {
      out.insert("D " + rel);
    } else {
      kestrin_common::sha256::Hasher hasher;
      hasher.update(read_file(it->path()));
      out.insert("F " + rel + " " + hasher.hex_digest());
    }
  }
  return out;
}

// Names in the pack root that an install leaves only while it runs.
inline std::vector<std::string> leftovers(const managed_pdf2zh::layout::Pdf2zhLayout& layout) {
  std::vector<std::string> out;
  for (const fs::path& dir : {layout.root, layout.pack_dir.parent_path(), layout.downloads_dir}) {
    if (!fs::exists(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const auto name = entry.path().filename().string();
      if (name.find(".previous-") != std::string::npos ||
          name.find(".discard-") != std::string::npos || name == "extract-staging" ||
          name.ends_with(".part")) {
        out.push_back(name);
      }
    }
  }
  return out;
}

// An application with the install registry, the way the commands see it.
class InstallRig : public RecordedApp {
 public:
  managed_pdf2zh::Pdf2zhInstallRegistry registry;

  managed_pdf2zh::layout::Pdf2zhLayout layout() const {
    return managed_pdf2zh::layout::Pdf2zhLayout::resolve(
        local_data_dir(), managed_pdf2zh::profile::current_profile());
  }

  std::expected<install::Pdf2zhInstallResult, kestrin_common::Error> install(
      const Pdf2zhInstallOptions& options, const managed_pdf2zh::profile::Pdf2zhProfile& profile =
                                               managed_pdf2zh::profile::current_profile()) {
    return install::install_pack(*app, registry, profile,
                                 managed_pdf2zh::layout::Pdf2zhLayout::resolve(local_data_dir(),
                                                                               profile),
                                 options);
  }

  // The install-progress payloads so far, in order.
  std::vector<Json> progress_events() { return events(std::string(install::kProgressEvent.name)); }
};

}  // namespace kestrin_test
