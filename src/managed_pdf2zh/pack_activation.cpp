/*
 * Replaces an installed pack and its install record by renames, keeping the old version under a
 * hidden sibling name until the change is committed. Each transaction object owns one such swap,
 * and its destructor undoes it unless commit ran or the object was moved from. The pack must be
 * activated before write_manifest is called, because the record lies inside the pack directory. If
 * the process dies midway no destructor runs, so recover_interrupted_activation works from the
 * names left on disk, which must match the ones built here. Fault injection passes through one
 * mutex-guarded hook.
 */
#include "managed_pdf2zh/pack_activation.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "common/atomic_file.h"
#include "common/clock.h"
#include "common/text.h"
#include "managed_pdf2zh/install.h"
#include "managed_pdf2zh/install_registry.h"

namespace managed_pdf2zh::install {

namespace atomic_file = kestrin_common::atomic_file;

namespace {

// Guards g_hook, which set_activation_hook replaces and injected copies.
std::mutex g_hook_mutex;
ActivationHook g_hook;

// The injected failure of a step, as a system error; none normally.
std::optional<std::error_code> injected(ActivationStep step) {
  // The hook is copied under the lock and called after its release, so a hook that itself calls
  // set_activation_hook does not deadlock.
  ActivationHook hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_hook;
  }
  if (!hook) return std::nullopt;
  if (const int error = hook(step); error != 0) {
    return std::error_code(error, std::generic_category());
  }
  return std::nullopt;
}

// An injected fault leaves the disk untouched and reaches the caller through the same `ec` as a
// real rename error, so both take the same recovery path.
void rename_step(ActivationStep step, const fs::path& from, const fs::path& to,
                 std::error_code& ec) {
  if (auto fault = injected(step)) {
    ec = *fault;
    return;
  }
  fs::rename(from, to, ec);
}

void log_line(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

std::string display(const fs::path& path) {
  return kestrin_common::text::to_utf8_lossy(path.native());
}

// The pack directory's own name, as the rollback copies are named after it.
std::string pack_name(const fs::path& pack_dir) {
  // The fallback name stays consistent, since the code that creates the copies and the recovery
  // that looks for them both go through this function.
  const std::string name = pack_dir.filename().native();
  return kestrin_common::text::is_valid_utf8(name) ? name : std::string("pack");
}

// For a pack directory "p1" the prefix is ".p1.previous-", and a full name looks like
// ".p1.previous-412-9000". Recovery restores whatever carries this prefix.
std::string previous_prefix(const fs::path& pack_dir) {
  return fmt::format(".{}.previous-", pack_name(pack_dir));
}

// Must differ from the previous prefix: recovery deletes what carries this one and restores what
// carries the other.
std::string discard_prefix(const fs::path& pack_dir) {
  return fmt::format(".{}.discard-", pack_name(pack_dir));
}

// The milliseconds must stay last, because recovery takes the digits after the final dash to find
// the newest copy.
std::string pid_ms_suffix() {
  return fmt::format("{}-{}", ::getpid(), kestrin_common::now_ms());
}

std::uint64_t nanoseconds_since_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before the epoch gives a negative count, which is clamped to 0 so that it does not
  // wrap to a huge unsigned number.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// Makes a rename inside `dir` durable before the next step depends on it.
void sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Syncing is best effort: neither a failed open nor the result of fsync reaches the caller.
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

// Passing an empty function removes the hook, after which every step runs normally.
void set_activation_hook(ActivationHook hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(hook);
}

// ---- PackInstallTransaction ------------------------------------------------------

std::expected<PackInstallTransaction, std::string> PackInstallTransaction::activate(
    const fs::path& staged, const fs::path& pack_dir) {
  const fs::path parent = pack_dir.parent_path();
  if (parent.empty()) return std::unexpected(std::string("PDF 组件目录缺少父目录。"));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(fmt::format("无法创建组件目录: {}", ec.message()));

  std::optional<fs::path> backup;
  // The status is taken without following links, so a symbolic link at this path, even a dangling
  // one, counts as existing and is itself moved aside.
  if (fs::exists(fs::symlink_status(pack_dir, ec))) {
    const fs::path copy = parent / (previous_prefix(pack_dir) + pid_ms_suffix());
    rename_step(ActivationStep::MoveAside, pack_dir, copy, ec);
    if (ec) return std::unexpected(fmt::format("无法保留当前 PDF 组件用于回滚: {}", ec.message()));
    backup = copy;
  }
  // A rename does not copy across file systems, so `staged` must be on the same one as the pack
  // directory.
  rename_step(ActivationStep::MoveIn, staged, pack_dir, ec);
  if (ec) {
    const std::string first = ec.message();
    if (backup) {
      // The restore bypasses the fault hook. The caller is told why the activation failed, not how
      // the restore went.
      std::error_code ignored;
      fs::rename(*backup, pack_dir, ignored);
    }
    return std::unexpected(fmt::format("无法激活新 PDF 版面处理组件: {}", first));
  }
  // One sync covers the move aside as well as the new pack's arrival, since both names are entries
  // of `parent`.
  sync_directory(parent);
  return PackInstallTransaction(pack_dir, std::move(backup));
}

// A moved-from optional still holds a value, so backup_ cannot show that ownership has passed on.
// The flag does, and it stops the source's destructor from deleting the pack that the new object
// now owns.
PackInstallTransaction::PackInstallTransaction(PackInstallTransaction&& other) noexcept
    : pack_dir_(std::move(other.pack_dir_)),
      backup_(std::move(other.backup_)),
      committed_(other.committed_) {
  other.moved_from_ = true;
}

PackInstallTransaction::~PackInstallTransaction() {
  if (moved_from_ || committed_) return;
  std::error_code ec;
  // The new pack must go first, because a rename cannot replace a directory that still has
  // contents. Without a backup the rollback ends here, with no pack installed, as before the
  // activation.
  fs::remove_all(pack_dir_, ec);
  if (!backup_) return;
  fs::rename(*backup_, pack_dir_, ec);
  if (ec) {
    log_line(fmt::format("[pdf2zh-install] failed to restore previous pack from {}: {}\n",
                         display(*backup_), ec.message()));
    // The copy keeps its rollback name, so recover_interrupted_activation can still find it later.
    return;
  }
  sync_directory(pack_dir_.parent_path());
}

void PackInstallTransaction::commit() {
  // Set before any clean-up, so the destructor keeps the new pack whatever happens below.
  committed_ = true;
  if (!backup_) return;
  // The copy is first renamed to a name that marks it as committed for
  // removal: a crash in the middle of removing it must not leave a half
  // removed pack that the next start would take for a rollback copy.
  std::error_code ec;
  // Follows the copy to its new name when the rename succeeds, so that removal and log message
  // refer to the path that exists.
  fs::path doomed = *backup_;
  const fs::path discard =
      backup_->parent_path() / (discard_prefix(pack_dir_) + pid_ms_suffix());
  // This rename is the turning point for crash recovery: before it a restart brings back the old
  // pack, after it the new pack stays.
  rename_step(ActivationStep::CommitPack, *backup_, discard, ec);
  if (!ec) {
    doomed = discard;
    // The new name should reach the disk before the contents start to vanish.
    sync_directory(pack_dir_.parent_path());
  }
  if (auto fault = injected(ActivationStep::RemoveBackup)) {
    ec = *fault;
  } else {
    ec.clear();
    fs::remove_all(doomed, ec);
  }
  // A failed clean-up does not undo the install. A directory left under the discard name is
  // deleted by the next recovery.
  if (ec) {
    const auto message =
        fmt::format("无法清理旧 PDF 版面处理组件 {}: {}", display(doomed), ec.message());
    log_line(fmt::format(
        "[pdf2zh-install] installed pack is ready but old backup cleanup failed: {}\n", message));
  }
}

// ---- ManifestInstallTransaction --------------------------------------------------

std::expected<ManifestInstallTransaction, std::string> ManifestInstallTransaction::replace(
    const fs::path& temp, const fs::path& manifest_path, const std::string& suffix) {
  std::error_code ec;
  std::optional<fs::path> backup;
  if (fs::exists(fs::symlink_status(manifest_path, ec))) {
    // Recovery deletes files with this prefix from the pack directory, so the two spellings must
    // stay the same.
    const fs::path copy =
        manifest_path.parent_path() / fmt::format(".installed.json.previous-{}", suffix);
    fs::rename(manifest_path, copy, ec);
    if (ec) {
      return std::unexpected(
          fmt::format("无法保留当前 PDF 组件安装记录用于回滚: {}", ec.message()));
    }
    backup = copy;
  }
  // On failure `temp` is left in place; write_manifest, which created it, removes it.
  rename_step(ActivationStep::ManifestReplace, temp, manifest_path, ec);
  if (ec) {
    const std::string first = ec.message();
    if (backup) {
      std::error_code restore;
      fs::rename(*backup, manifest_path, restore);
      if (restore) {
        // When the restore fails too, both errors are reported, as the old record then remains
        // under its backup name.
        return std::unexpected(fmt::format("无法激活 PDF 组件安装记录: {}；旧安装记录回滚失败: {}",
                                           first, restore.message()));
      }
    }
    return std::unexpected(fmt::format("无法激活 PDF 组件安装记录: {}", first));
  }
  sync_directory(manifest_path.parent_path());
  return ManifestInstallTransaction(manifest_path, std::move(backup));
}

ManifestInstallTransaction::ManifestInstallTransaction(ManifestInstallTransaction&& other) noexcept
    : manifest_path_(std::move(other.manifest_path_)),
      backup_(std::move(other.backup_)),
      committed_(other.committed_) {
  // replace moves a fresh object into its std::expected. Without this flag, the destructor of the
  // temporary would delete the manifest just put in place.
  other.moved_from_ = true;
}

// Must run before the PackInstallTransaction of the same install rolls back. Once the old pack is
// back, manifest_path_ names the old pack's record, and this would delete it. Declaring the pack
// transaction first gives that order, as locals are destroyed in reverse.
ManifestInstallTransaction::~ManifestInstallTransaction() {
  if (moved_from_ || committed_) return;
  std::error_code ec;
  fs::remove(manifest_path_, ec);
  if (!backup_) return;
  fs::rename(*backup_, manifest_path_, ec);
  if (ec) {
    log_line(fmt::format("[pdf2zh-install] failed to restore previous manifest from {}: {}\n",
                         display(*backup_), ec.message()));
  }
}

// Nothing but the old record is removed. If that fails, the leftover has a name that recovery
// clears from the pack directory.
void ManifestInstallTransaction::commit() {
  committed_ = true;
  if (!backup_) return;
  std::error_code ec;
  if (auto fault = injected(ActivationStep::CommitManifest)) {
    ec = *fault;
  } else {
    fs::remove(*backup_, ec);
  }
  if (ec) {
    log_line(fmt::format(
        "[pdf2zh-install] installed manifest is ready but old manifest cleanup failed: {}\n",
        ec.message()));
  }
}

std::expected<ManifestInstallTransaction, std::string> write_manifest(
    const layout::Pdf2zhLayout& layout, const profile::Pdf2zhProfile& profile,
    const std::string& source_url, std::optional<std::uint64_t> expected_size,
    const std::optional<std::string>& sha256, bool custom,
    const capabilities::Pdf2zhEngineCapabilities& capabilities, const ArchiveStats& stats) {
  // Not the struct of the same name in the layout namespace, which has no symlink count or source
  // URL. schema_version is not assigned here, so the record carries the type's default.
  Pdf2zhPackManifest manifest;
  manifest.profile_id = std::string(profile.id);
  manifest.pack_filename = std::string(profile.pack_filename);
  manifest.sha256 = sha256;
  manifest.size_bytes = expected_size;
  manifest.unpacked_size_bytes = stats.unpacked_size_bytes;
  manifest.file_count = stats.file_count;
  manifest.symlink_count = stats.symlink_count;
  manifest.max_single_file_bytes = stats.max_single_file_bytes;
  manifest.source_url = source_url;
  manifest.installed_at = timestamp_ms_string();
  manifest.custom_pack = custom;
  manifest.engine_capability_schema_version = capabilities.schema_version;
  manifest.engine_contract_version = capabilities.engine_contract_version;
  manifest.engine_revision = capabilities.engine_revision;
  manifest.capabilities = capabilities.capabilities;
  const std::string text = manifest_text(manifest);

  const fs::path dir = layout.manifest_path.parent_path();
  if (dir.empty()) return std::unexpected(std::string("PDF 组件安装记录缺少父目录。"));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("无法创建 PDF 组件安装记录目录: {}", ec.message()));

  // The same suffix goes into the temporary file's name and the backup's name, which ties both to
  // one install attempt.
  const std::string suffix = fmt::format("{}-{}", ::getpid(), nanoseconds_since_epoch());
  const fs::path temp = dir / fmt::format(".installed.json.tmp-{}", suffix);
  if (auto fault = injected(ActivationStep::ManifestTemp)) {
    return std::unexpected(
        fmt::format("无法创建 PDF 组件安装记录临时文件: {}", fault->message()));
  }
  // Once the temporary file is there, every failure removes it.
  const auto fail = [&](std::string message) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected(std::move(message));
  };
  if (auto written = atomic_file::write_new_synced(temp, text, 0666); !written) {
    using At = atomic_file::SyncedFileFailure::At;
    const auto& [at, error] = written.error();
    switch (at) {
      // Nothing was created in this case, so there is nothing to remove; the two cases below go
      // through `fail` because the file exists by then.
      case At::Create:
        return std::unexpected(
            fmt::format("无法创建 PDF 组件安装记录临时文件: {}", errno_text(error)));
      case At::Write:
        return fail(fmt::format("无法写入 PDF 组件安装记录临时文件: {}", errno_text(error)));
      case At::Sync:
        return fail(fmt::format("无法持久化 PDF 组件安装记录临时文件: {}", errno_text(error)));
    }
  }
  auto replaced = ManifestInstallTransaction::replace(temp, layout.manifest_path, suffix);
  // The rename did not happen, so the temporary file is still there and is removed as well.
  if (!replaced) return fail(replaced.error());
  return replaced;
}

// ---- Bytecode scrub ----------------------------------------------------------------

std::expected<void, std::string> scrub_python_bytecode_inner(
    const fs::path& dir, const kestrin_common::CancelFlag& cancel) {
  // Works depth first, and the first error or a cancellation ends the whole walk. Files already
  // deleted stay deleted.
  if (cancel.is_cancelled()) return std::unexpected(std::string(kCancelledMessage));
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(fmt::format("无法扫描目录: {}", ec.message()));
  // Entries are collected first: removing while iterating may skip entries.
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  // Tells a read error apart from the normal end of the directory, so an incomplete listing is not
  // taken for a full one.
  if (ec) return std::unexpected(fmt::format("无法读取目录项: {}", ec.message()));
  for (const auto& entry : entries) {
    if (cancel.is_cancelled()) return std::unexpected(std::string(kCancelledMessage));
    // A symbolic link has its own type here, neither regular file nor directory, so it is left
    // alone even if it is named "x.pyc".
    const auto status = entry.symlink_status(ec);
    if (ec) return std::unexpected(fmt::format("无法读取目录项类型: {}", ec.message()));
    const fs::path& path = entry.path();
    if (fs::is_regular_file(status)) {
      // The extension of "a.pyc" matches, while a file named just ".pyc" has an empty extension
      // and stays.
      if (path.extension() == ".pyc") {
        fs::remove(path, ec);
        if (ec) {
          return std::unexpected(
              fmt::format("无法删除 Python bytecode {}: {}", display(path), ec.message()));
        }
      }
    } else if (fs::is_directory(status)) {
      if (path.filename() == "__pycache__") {
        // The cache directory goes as a whole, whatever else it contains.
        fs::remove_all(path, ec);
        if (ec) {
          return std::unexpected(
              fmt::format("无法删除 Python bytecode 缓存 {}: {}", display(path), ec.message()));
        }
      } else if (auto nested = scrub_python_bytecode_inner(path, cancel); !nested) {
        return nested;
      }
    }
  }
  return {};
}

// ---- Recovery ------------------------------------------------------------------------

bool recover_interrupted_activation(const layout::Pdf2zhLayout& layout) {
  const fs::path& pack_dir = layout.pack_dir;
  const fs::path parent = pack_dir.parent_path();
  std::error_code ec;
  // Staged files are discarded, never resumed, and this happens even if no pack was ever
  // installed.
  fs::remove_all(layout.root / "extract-staging", ec);
  if (!fs::is_directory(parent, ec)) return false;

  const std::string previous = previous_prefix(pack_dir);
  const std::string discard = discard_prefix(pack_dir);
  std::vector<fs::path> backups;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    // This copy was already given up by a commit, perhaps with part of its contents gone, so it
    // must not be restored.
    if (name.starts_with(discard)) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    } else if (name.starts_with(previous)) {
      backups.push_back(it->path());
    }
  }

  bool restored = false;
  if (!backups.empty()) {
    // One install runs at a time, so there is one copy; should there be more,
    // the newest (by its millisecond suffix) is the pack installed last.
    std::sort(backups.begin(), backups.end(), [](const fs::path& a, const fs::path& b) {
      const auto ms = [](const fs::path& p) {
        const std::string name = p.filename().native();
        // From ".p1.previous-412-9000" this takes 9000. Comparing numbers puts 9000 before 10000,
        // which a text comparison would reverse.
        return std::strtoull(name.substr(name.rfind('-') + 1).c_str(), nullptr, 10);
      };
      return ms(a) < ms(b);
    });
    const fs::path chosen = backups.back();
    // A pack beside a rollback copy was never committed, so it makes way; the rename below needs
    // the name free of a filled directory.
    fs::remove_all(pack_dir, ec);
    ec.clear();
    fs::rename(chosen, pack_dir, ec);
    if (ec) {
      log_line(fmt::format("[pdf2zh-install] failed to restore previous pack from {}: {}\n",
                           display(chosen), ec.message()));
      return false;
    }
    sync_directory(parent);
    // The remaining older copies are deleted only now, after the chosen one is back in place.
    backups.pop_back();
    for (const auto& extra : backups) {
      std::error_code ignored;
      fs::remove_all(extra, ignored);
    }
    log_line(fmt::format("[pdf2zh-install] restored previous pack after an interrupted install: {}\n",
                         display(pack_dir)));
    restored = true;
  }

  // Temporary and superseded install records inside the pack directory.
  if (fs::is_directory(pack_dir, ec)) {
    for (fs::directory_iterator it(pack_dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().native();
      // These prefixes repeat the names built in write_manifest and
      // ManifestInstallTransaction::replace and must change with them. The active "manifest.json"
      // does not match either.
      if (name.starts_with(".installed.json.tmp-") ||
          name.starts_with(".installed.json.previous-")) {
        std::error_code ignored;
        fs::remove(it->path(), ignored);
      }
    }
  }
  // Clean-up alone gives false; true means that a previous pack was put back.
  return restored;
}

}  // namespace managed_pdf2zh::install
