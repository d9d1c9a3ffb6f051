/*
 * Fetches a layout pack archive, checks it, unpacks it into a staging directory, swaps it in for
 * the previous pack and records it in a manifest. install_pdf2zh_pack resolves the profile and
 * layout, install_pack admits the install and settles its final progress, and install_inner runs
 * the steps, handing a verified archive to extract_pack. Step failures come back as message
 * strings, which install_pack turns into a Cancelled or Internal error. The swap and the manifest
 * are committed last, so an early return leaves them uncommitted. One cancel flag is tested
 * between steps and passed into the long ones.
 */
#include "managed_pdf2zh/install.h"

#include <cstdio>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "common/strict_json.h"
#include "common/text.h"
#include "managed_pdf2zh/pack_activation.h"
#include "managed_pdf2zh/pack_download.h"
#include "managed_pdf2zh/pack_trust.h"
#include "managed_pdf2zh/pack_extract.h"
#include "managed_pdf2zh/worker.h"

namespace managed_pdf2zh::install {

std::string manifest_text(const Pdf2zhPackManifest& m) {
  namespace sj = kestrin_common::strict_json;
  sj::Writer w(sj::Form::Pretty);
  w.begin_object();
  // The 32-bit version numbers are widened to 64 bits with braces, which would reject a narrowing
  // conversion at compile time.
  w.member("schemaVersion", std::uint64_t{m.schema_version});
  w.member("profileId", m.profile_id);
  w.member("packFilename", m.pack_filename);
  w.member("sha256", m.sha256);
  // The size may be absent, but its key is written either way, so the set of keys does not vary
  // between packs.
  w.key("sizeBytes");
  w.optional_u64(m.size_bytes);
  w.member("unpackedSizeBytes", m.unpacked_size_bytes);
  w.member("fileCount", m.file_count);
  w.member("symlinkCount", m.symlink_count);
  w.member("maxSingleFileBytes", m.max_single_file_bytes);
  w.member("sourceUrl", m.source_url);
  w.member("installedAt", m.installed_at);
  w.member("customPack", m.custom_pack);
  w.member("engineCapabilitySchemaVersion", std::uint64_t{m.engine_capability_schema_version});
  w.member("engineContractVersion", std::uint64_t{m.engine_contract_version});
  w.member("engineRevision", std::uint64_t{m.engine_revision});
  w.key("capabilities");
  w.strings(m.capabilities);
  w.end_object();
  return w.take();
}

// Tries the pack's own claim first. Only a pack whose claim file is not found can reach the legacy
// rule, so a bad claim cannot be passed off as an old pack.
std::expected<capabilities::Pdf2zhEngineCapabilities, std::string>
resolve_pack_engine_capabilities(const std::filesystem::path& pack_root,
                                 const profile::Pdf2zhProfile& profile, bool custom_pack,
                                 std::string_view archive_sha256, std::uint64_t archive_size) {
  auto claim = capabilities::read_pack_engine_capabilities(pack_root);
  if (claim) return claim;
  // A file that is there but fails its checks is refused for its own reason.
  std::error_code ec;
  const auto status = std::filesystem::status(pack_root / "engine-capabilities.json", ec);
  if (!ec && std::filesystem::exists(status)) return claim;
  // Both pins must exist and match: a profile with a digest but no size never passes, even when
  // the digest is equal. The compared values are those measured on the archive, not the expected
  // ones.
  if (!custom_pack && profile.trusts_legacy_capabilities && profile.sha256 &&
      *profile.sha256 == archive_sha256 && profile.size_bytes &&
      *profile.size_bytes == archive_size) {
    // The pack states nothing itself, so the compiled-in requirement stands in as its record and
    // ends up in the manifest.
    return capabilities::required_engine_capabilities();
  }
  return std::unexpected(fmt::format("组件缺少 {}，它可能是旧版组件", "engine-capabilities.json"));
}

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kModelRelative = "doclayout_yolo_docstructbench_imgsz1024.onnx";

std::string display(const fs::path& path) {
  return kestrin_common::text::to_utf8_lossy(path.native());
}

// Callers supply the line break; nothing is appended here.
void log_line(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// Removes a file when dropped while armed.
class FileCleanup {
 public:
  explicit FileCleanup(fs::path path) : path_(std::move(path)) {}
  ~FileCleanup() {
    if (!armed_) return;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove(path_, ec);
  }
  // A copy would remove the same file a second time, perhaps after the original was disarmed.
  FileCleanup(const FileCleanup&) = delete;
  FileCleanup& operator=(const FileCleanup&) = delete;
  void disarm() { armed_ = false; }

 private:
  fs::path path_;
  bool armed_ = true;
};

// Removes a directory with its content when dropped.
class DirectoryCleanup {
 public:
  explicit DirectoryCleanup(fs::path path) : path_(std::move(path)) {}
  ~DirectoryCleanup() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  DirectoryCleanup(const DirectoryCleanup&) = delete;
  DirectoryCleanup& operator=(const DirectoryCleanup&) = delete;

 private:
  fs::path path_;
};

// What the checks established about the downloaded file: the digest is the computed one and the
// size is read from disk, so both are set even when neither was pinned.
struct VerifiedArchive {
  fs::path path;
  std::string sha256;
  std::uint64_t size = 0;
  std::string source_url;
};

// Carries the swap still uncommitted. The caller must keep this value alive until it commits the
// transaction, and takes the capabilities and stats from it for the manifest.
struct ExtractedPack {
  PackInstallTransaction transaction;
  capabilities::Pdf2zhEngineCapabilities capabilities;
  ArchiveStats stats;
};

std::string cancelled_message() { return std::string(kCancelledMessage); }

// Unpacks into staging, checks the content there, and touches the installed pack only after every
// check has passed. On success the new pack is in place but not yet committed.
std::expected<ExtractedPack, std::string> extract_pack(
    const kestrin_shell::AppHandle& app, const profile::Pdf2zhProfile& profile,
    const layout::Pdf2zhLayout& layout, const kestrin_common::CancelFlag& cancel,
    const ArchiveLimits& limits, bool custom, const VerifiedArchive& archive) {
  if (cancel.is_cancelled()) return std::unexpected(cancelled_message());
  const fs::path staging = layout.root / "extract-staging";
  std::error_code ec;
  // An install that was killed can leave files here, and they would otherwise mix with the new
  // content and could satisfy the structure checks below.
  fs::remove_all(staging, ec);
  ec.clear();
  fs::create_directories(staging, ec);
  if (ec) return std::unexpected(fmt::format("无法创建解压目录: {}", ec.message()));
  // Declared once the directory exists, so every later return clears it. After a successful
  // activation it removes whatever is left in staging.
  DirectoryCleanup staging_guard(staging);

  auto stats = extract_archive_with_limits(archive.path, staging, profile.pack_filename, limits,
                                           cancel);
  if (!stats) return std::unexpected(stats.error());
  // The profile's figures describe its own pack, so a custom pack is not held to them. A figure
  // the profile leaves out is not compared either.
  if (!custom) {
    if (profile.unpacked_size_bytes && *profile.unpacked_size_bytes != stats->unpacked_size_bytes) {
      return std::unexpected(
          fmt::format("PDF 版面处理组件解压体积不匹配（预期 {}，实际 {}）。",
                      *profile.unpacked_size_bytes, stats->unpacked_size_bytes));
    }
    if (profile.file_count && *profile.file_count != stats->file_count) {
      return std::unexpected(fmt::format("PDF 版面处理组件文件数不匹配（预期 {}，实际 {}）。",
                                         *profile.file_count, stats->file_count));
    }
  }
  // An archive may wrap its content in the pack directory or hold it directly. With the wrapper
  // the root is staging/<pack_directory_name>, otherwise staging itself. symlink_status does not
  // follow links, so a link of that name is not taken as the root.
  fs::path pack_root = staging / std::string(profile.pack_directory_name);
  if (!fs::is_directory(fs::symlink_status(pack_root, ec))) pack_root = staging;
  if (!layout::names_regular_file(pack_root / std::string(profile.entry))) {
    return std::unexpected(fmt::format("PDF 版面处理组件结构不正确，缺少 {}", profile.entry));
  }
  if (!layout::names_regular_file(pack_root / "models" / std::string(kModelRelative))) {
    return std::unexpected(
        fmt::format("PDF 版面处理组件结构不正确，缺少 models/{}", kModelRelative));
  }
  auto accepted = resolve_pack_engine_capabilities(pack_root, profile, custom, archive.sha256,
                                                   archive.size);
  if (!accepted) {
    return std::unexpected(fmt::format("PDF 版面处理组件需要更新：{}。请安装当前版本的 PDF 组件。",
                                       accepted.error()));
  }
  // Last look at the flag before the running worker and the installed pack are disturbed.
  if (cancel.is_cancelled()) return std::unexpected(cancelled_message());
  // A worker is stopped only when something occupies the pack path, a dangling link included. The
  // outcome is ignored, and activation goes ahead and reports its own failure.
  if (fs::exists(fs::symlink_status(layout.pack_dir, ec))) {
    (void)worker::stop_worker_for_install(app);
  }
  auto transaction = PackInstallTransaction::activate(pack_root, layout.pack_dir);
  if (!transaction) return std::unexpected(transaction.error());
  return ExtractedPack{std::move(*transaction), std::move(*accepted), *stats};
}

}  // namespace

// Returns at the first failing step. The guards and the uncommitted transaction do the undoing as
// they go out of scope, so a step added after the swap must stay ahead of the commits.
std::expected<Pdf2zhInstallResult, std::string> install_inner(
    const kestrin_shell::AppHandle& app, Pdf2zhInstallRegistry& registry,
    const profile::Pdf2zhProfile& profile, const layout::Pdf2zhLayout& layout,
    const Pdf2zhInstallOptions& options, const kestrin_common::CancelFlag& cancel) {
  if (auto dirs = layout.ensure_dirs(); !dirs) return std::unexpected(dirs.error());
  // A swap that a killed install left uncommitted is undone before the pack
  // is judged, so the fast path never takes a half-installed pack for ready.
  (void)recover_interrupted_activation(layout);

  // A repair skips this shortcut and reinstalls even over a ready pack. The answer has ready true
  // but installed false, as nothing was fetched.
  if (!options.repair && layout.managed_pack_ready(profile)) {
    set_done(registry, "PDF 版面处理已就绪。");
    emit_progress(app, registry);
    const std::uint64_t size = effective_size(profile, options).value_or(0);
    return Pdf2zhInstallResult{true, false, size, size, std::nullopt,
                               "PDF 版面处理已就绪，跳过安装。", display(layout.manifest_path)};
  }

  auto urls = effective_urls(profile, options);
  if (!urls) return std::unexpected(urls.error());
  const auto expected_sha = effective_sha(profile, options);
  const auto expected_size = effective_size(profile, options);
  const bool custom = has_custom_pack_url(options);
  // Runs before any file is removed or fetched, so a refused source costs nothing.
  if (auto pinned = check_custom_source_is_pinned(*urls, custom, expected_sha); !pinned) {
    return std::unexpected(pinned.error());
  }
  auto limit = archive_download_limit(expected_size);
  if (!limit) return std::unexpected(limit.error());
  const ArchiveLimits limits = archive_limits_for(profile);

  const fs::path archive_path = layout.downloads_dir / std::string(profile.pack_filename);
  const fs::path partial = layout.downloads_dir / (std::string(profile.pack_filename) + ".part");
  std::error_code ec;
  // Both names are cleared so that bytes from an earlier install cannot be taken for this
  // download. The guard then removes the part file on any return before the rename.
  fs::remove(archive_path, ec);
  fs::remove(partial, ec);
  FileCleanup partial_guard(partial);

  // With no known size, the download limit is used as the worst case for the space needed.
  if (auto space = ensure_disk_capacity(layout, profile, expected_size.value_or(*limit), limits,
                                        custom);
      !space) {
    return std::unexpected(space.error());
  }
  if (cancel.is_cancelled()) return std::unexpected(cancelled_message());

  const AttemptContext context{app, registry, options, cancel, partial, expected_size, *limit};
  std::optional<std::string> source_url;
  // Addresses are tried in order. With two, a failure at attempt 0 is logged and the second is
  // tried; at attempt 1, 1 + 1 equals the size and that error is returned. So only the last
  // address's error reaches the caller, and a cancel ends the loop at once.
  for (std::size_t attempt = 0; attempt < urls->size(); ++attempt) {
    const std::string& url = (*urls)[attempt];
    // Each attempt starts from an empty file and zero bytes done, so nothing from the previous
    // address is carried over.
    fs::remove(partial, ec);
    update_progress(registry, [&](Pdf2zhInstallProgress& p) {
      p.phase = Pdf2zhInstallPhase::Downloading;
      p.source_url = url;
      p.bytes_done = 0;
      p.bytes_total = expected_size.value_or(0);
      p.message = attempt == 0
                      ? fmt::format("正在获取 PDF 版面处理组件: {}", url)
                      : fmt::format("正在尝试备用地址下载 PDF 版面处理组件: {}", url);
    });
    emit_progress(app, registry);
    const auto local = file_url_path(url);
    auto done = local ? copy_file_url(context, *local) : download_http(context, url);
    if (done) {
      source_url = url;
      break;
    }
    fs::remove(partial, ec);
    if (cancel.is_cancelled() || attempt + 1 == urls->size()) {
      return std::unexpected(done.error());
    }
    log_line(fmt::format("[pdf2zh-install] download attempt failed, trying the next address: {}\n",
                         done.error()));
  }

  // Only a finished transfer gets the archive name. Both paths lie in the downloads directory, so
  // this is a rename in place.
  fs::rename(partial, archive_path, ec);
  if (ec) return std::unexpected(fmt::format("无法重命名下载文件: {}", ec.message()));
  partial_guard.disarm();

  update_progress(registry, [](Pdf2zhInstallProgress& p) {
    p.phase = Pdf2zhInstallPhase::Verifying;
    p.message = "正在校验 PDF 版面处理组件…";
  });
  emit_progress(app, registry);
  // Uses its own error code so that a failed removal does not overwrite the outer ec.
  const auto remove_archive = [&] {
    std::error_code ignored;
    fs::remove(archive_path, ignored);
  };
  // Hashing takes the cancel flag, so this failure may be a cancel. It leaves the phase alone and
  // lets install_pack choose between cancelled and failed.
  auto digest = sha256_file(archive_path, cancel);
  if (!digest) {
    remove_archive();
    return std::unexpected(digest.error());
  }
  const auto archive_size = fs::file_size(archive_path, ec);
  if (ec) return std::unexpected(fmt::format("无法读取组件文件大小: {}", ec.message()));
  // A local archive without a pinned digest must be this build's own pack or
  // carry the pack key's signature.
  if (const auto local = file_url_path(*source_url); local && !expected_sha) {
    if (auto trusted = check_local_archive_trusted(profile, *digest, archive_path, *local);
        !trusted) {
      remove_archive();
      set_failed(registry, trusted.error());
      emit_progress(app, registry);
      return std::unexpected(trusted.error());
    }
  }
  // This mismatch and the size mismatch below record the failure themselves; install_pack sees the
  // phase Failed and does not set it again.
  if (expected_sha && *expected_sha != *digest) {
    remove_archive();
    const auto message =
        fmt::format("PDF 版面处理组件校验失败（预期 {}，实际 {}）。", *expected_sha, *digest);
    set_failed(registry, message);
    emit_progress(app, registry);
    return std::unexpected(message);
  }
  if (expected_size && *expected_size != archive_size) {
    remove_archive();
    const auto message =
        fmt::format("PDF 版面处理组件大小不匹配（预期 {}，实际 {}）。", *expected_size, archive_size);
    set_failed(registry, message);
    emit_progress(app, registry);
    return std::unexpected(message);
  }
  const VerifiedArchive verified{archive_path, *digest, archive_size, *source_url};

  update_progress(registry, [](Pdf2zhInstallProgress& p) {
    p.phase = Pdf2zhInstallPhase::Extracting;
    p.message = "正在解压 PDF 版面处理组件…";
  });
  emit_progress(app, registry);
  auto extracted = extract_pack(app, profile, layout, cancel, limits, custom, verified);
  if (!extracted) {
    // An archive its extraction refused (unsafe entries, limits, structure,
    // capabilities) is not kept: nothing can use it, and it may be hostile.
    if (!cancel.is_cancelled()) remove_archive();
    return std::unexpected(extracted.error());
  }

  // Works on the pack already swapped in. An error here returns with the transaction uncommitted.
  if (fs::exists(fs::symlink_status(layout.pack_dir, ec))) {
    if (auto scrubbed = scrub_python_bytecode_inner(layout.pack_dir, cancel); !scrubbed) {
      return std::unexpected(scrubbed.error());
    }
  }
  if (cancel.is_cancelled()) return std::unexpected(cancelled_message());
  auto manifest = write_manifest(layout, profile, verified.source_url, expected_size,
                                 verified.sha256, custom, extracted->capabilities,
                                 extracted->stats);
  if (!manifest) return std::unexpected(manifest.error());
  // Reached only when the swap, the scrub and the manifest write have all succeeded; until here
  // the previous pack can still come back.
  extracted->transaction.commit();
  manifest->commit();

  const std::string message = "PDF 版面处理组件已安装。";
  set_done(registry, message);
  emit_progress(app, registry);
  // Both byte counts repeat the expected size, so they are 0 when none was known, whatever was
  // transferred.
  const std::uint64_t size = expected_size.value_or(0);
  return Pdf2zhInstallResult{true, true, size, size, verified.source_url, message,
                             display(layout.manifest_path)};
}

std::expected<Pdf2zhInstallResult, kestrin_common::Error> install_pack(
    const kestrin_shell::AppHandle& app, Pdf2zhInstallRegistry& registry,
    const profile::Pdf2zhProfile& profile, const layout::Pdf2zhLayout& layout,
    const Pdf2zhInstallOptions& options) {
  // The registry stores this flag on admission, which is how a cancel command reaches the running
  // steps.
  const kestrin_common::CancelFlag cancel;
  Pdf2zhInstallProgress preflight;
  preflight.phase = Pdf2zhInstallPhase::Preflight;
  preflight.message = "正在准备 PDF 版面处理组件安装…";
  preflight.started_at = timestamp_ms_string();
  preflight.bytes_total = effective_size(profile, options).value_or(0);
  const auto ticket = registry.try_begin(cancel, std::move(preflight));
  if (!ticket) {
    return kestrin_common::fail(kestrin_common::ErrorCode::Busy,
                                std::string(kAlreadyRunningMessage));
  }
  emit_progress(app, registry);

  auto outcome = install_inner(app, registry, profile, layout, options, cancel);
  if (!outcome) {
    log_line(fmt::format("[pdf2zh-install] install failed: {}\n", outcome.error()));
    // The flag is asked first, so a cancel replaces even a failure that install_inner has already
    // recorded.
    if (cancel.is_cancelled()) {
      set_cancelled(registry);
    } else {
      const auto phase = registry.snapshot().phase;
      if (phase != Pdf2zhInstallPhase::Failed && phase != Pdf2zhInstallPhase::Cancelled) {
        set_failed(registry, outcome.error());
      }
    }
    emit_progress(app, registry);
  }
  // Success and failure both pass here, after the final progress is stored and emitted.
  registry.finish(*ticket);
  if (outcome && outcome->ready) {
    // Warming runs on the pool so the answer does not wait for it, and app is captured by value
    // because the task can outlive this call. The fast path also answers ready, so it warms the
    // worker too. A failure is only logged.
    app.pool().post([app] {
      if (auto warmed = worker::prewarm_worker(app); !warmed) {
        log_line(fmt::format("[pdf2zh-worker] post-install prewarm failed: {}\n", warmed.error()));
      }
    });
  }
  if (outcome) return std::move(*outcome);
  // Whatever step noticed it, an install the user cancelled ends as cancelled.
  return kestrin_common::fail(cancel.is_cancelled() ? kestrin_common::ErrorCode::Cancelled
                                                    : kestrin_common::ErrorCode::Internal,
                              std::move(outcome.error()));
}

}  // namespace managed_pdf2zh::install

namespace managed_pdf2zh {

std::expected<install::Pdf2zhInstallResult, kestrin_common::Error> install_pdf2zh_pack(
    const kestrin_shell::AppHandle& app, Pdf2zhInstallRegistry& registry,
    const std::optional<install::Pdf2zhInstallOptions>& options) {
  const auto& profile = profile::current_profile();
  auto layout = layout::Pdf2zhLayout::from_app(app, profile);
  // Returns before admission, so the stored progress stays as it was. Absent options mean the
  // defaults, without repair.
  if (!layout) return std::unexpected(layout.error());
  return install::install_pack(app, registry, profile, *layout,
                               options.value_or(install::Pdf2zhInstallOptions{}));
}

}  // namespace managed_pdf2zh
