/*
 * Puts a profile's model, and its runtime pack where it has one, on disk and records the model in
 * its manifest. The command resolves the profile, checks the hardware and works out the layout;
 * install_profile then takes the running marker, stops a server whose pack is to be replaced,
 * tidies up after earlier runs and calls install_inner. Errors inside are plain strings, which
 * install_profile turns into Cancelled or Internal once the progress shows the failure. Progress
 * lives in the InstallRegistry, and a change made through its setters reaches the windows only
 * with the emit_progress that follows.
 */
#include "managed_vesk/install.h"

#include <system_error>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "managed_vesk/download.h"
#include "managed_vesk/extract.h"
#include "managed_vesk/hardware.h"
#include "managed_vesk/lifecycle.h"
#include "managed_vesk/manifest.h"
#include "managed_vesk/mirrors.h"
#include "managed_vesk/runtime_pack.h"

namespace managed_vesk {

namespace fs = std::filesystem;
using install::InstallOptions;
using install::InstallPhase;
using install::InstallProgress;

// A refusal by one of these early checks comes back only as the returned error: the running marker
// has not been taken, the stored progress stays as it was and no event is sent.
std::expected<InstallResult, kestrin_common::Error> install_managed_vesk_runtime(
    const kestrin_shell::AppHandle& app, InstallRegistry& registry,
    ManagedVeskRuntimeRegistry& runtime_registry,
    const std::optional<install::InstallOptions>& options) {
  const InstallOptions effective = options.value_or(InstallOptions{});
  const auto profile = resolve_command_profile(effective.profileId);
  if (!profile) return std::unexpected(profile.error());
  const auto hardware = hardware::inspect(**profile);
  if (!hardware.supported) {
    return kestrin_common::fail(kestrin_common::ErrorCode::GpuUnavailable, hardware.message);
  }
  const auto layout = layout::RuntimeLayout::from_app(app, **profile);
  if (!layout) return std::unexpected(layout.error());
  return install::install_profile(app, registry, runtime_registry, **profile, *layout, effective);
}

namespace install {

namespace {

// Only for successes, since `ready` and `phase` keep their defaults of true and Done. The byte
// counts come from the profile, not from what was transferred: with a modelSizeBytes of 1000, a
// skipped download still answers 1000 of 1000. `installed` speaks of the model alone and is false
// for a model found in place, even when the runtime pack was extracted in the same run.
InstallResult answer(const RuntimeProfile& profile, bool installed,
                     std::optional<std::string> source, std::string message,
                     std::string manifest_path) {
  InstallResult result;
  result.installed = installed;
  result.bytesDone = profile.modelSizeBytes;
  result.bytesTotal = profile.modelSizeBytes;
  result.sourceUrl = std::move(source);
  result.message = std::move(message);
  result.manifestPath = std::move(manifest_path);
  return result;
}

// Nothing here knows where a model already on disk came from, so the manifest gets the profile's
// first URL, or a fixed word when the profile lists none.
std::string existing_model_source(const RuntimeProfile& profile) {
  return profile.modelUrls.empty() ? std::string("existing-model")
                                   : std::string(profile.modelUrls.front());
}

// Stores the Cancelled phase before the error travels up. set_failed_if_active in install_profile
// then finds an inactive phase and leaves it, so the windows do not see the cancel turn into a
// failure.
std::expected<InstallResult, std::string> cancelled(const kestrin_shell::AppHandle& app,
                                                    InstallRegistry& registry) {
  registry.set_cancelled();
  emit_progress(app, registry);
  return std::unexpected(std::string(kCancelledMessage));
}

// A model found in place: recorded in the manifest and reported ready.
std::expected<InstallResult, std::string> model_already_present(
    const kestrin_shell::AppHandle& app, InstallRegistry& registry, const RuntimeProfile& profile,
    const layout::RuntimeLayout& layout, const char* answer_message) {
  // The manifest comes before set_done, so a model whose manifest cannot be written is never
  // announced as ready.
  auto manifest = write_manifest(layout, profile, existing_model_source(profile));
  if (!manifest) return std::unexpected(manifest.error());
  registry.set_done(profile, "模型已就绪。");
  emit_progress(app, registry);
  return answer(profile, false, std::nullopt, answer_message, std::move(*manifest));
}

// Stops the registered model server and stale servers of this profile before
// its runtime pack is replaced, as the stop command does, with the process
// signature taken from the layout.
std::expected<void, std::string> stop_server_before_replacing_pack(
    ManagedVeskRuntimeRegistry& runtime_registry, const RuntimeProfile& profile,
    const layout::RuntimeLayout& layout) {
  {
    // The lock covers just this assignment and is released before the stop call, which works on
    // the same registry.
    std::lock_guard lock(runtime_registry.mutex);
    runtime_registry.inner.profileId = std::string(profile.id);
  }
  (void)lifecycle::stop_registered_sidecar(runtime_registry);
  std::optional<fs::path> tokenizer;
  if (layout.runtimeDir) tokenizer = *layout.runtimeDir / std::string(profile.tokenizerFilename);
  auto cleaned = lifecycle::cleanup_stale_sidecars_if_signature_available(
      &profile, layout.runtimeServer, layout.model_path(), tokenizer);
  // The result of stopping the registered server is dropped, but a failed cleanup of stale ones
  // ends the install before its pack is touched.
  if (!cleaned) return std::unexpected(cleaned.error());
  return {};
}

}  // namespace

namespace {

// A model file that failed its check waits under this name while its
// replacement downloads: it comes back when the install fails or is
// cancelled (offline, the user would otherwise lose a model that may still
// serve), and goes only once a verified replacement is in place.
fs::path set_aside_path(const layout::RuntimeLayout& layout) {
  // The name is fixed and lies beside the model, so a later process can find the file again and
  // the move stays a rename within one directory.
  return with_suffix(layout.modelFile, ".previous");
}

// Scope guard over the model file. It does nothing until take succeeds; from then on the
// destructor decides, on whichever path install_inner returns, whether the old file goes or comes
// back.
class SetAsideModel {
 public:
  // Only works out the two paths; no file is touched yet.
  explicit SetAsideModel(const layout::RuntimeLayout& layout)
      : target_(layout.modelFile), aside_(set_aside_path(layout)) {}
  ~SetAsideModel() {
    if (!held_) return;
    std::error_code ec;
    // symlink_status looks at the entry itself, so even a link that points nowhere counts as
    // something in place and is not overwritten by the rename below.
    if (fs::exists(fs::symlink_status(target_, ec))) {
      fs::remove(aside_, ec);  // the verified replacement is in place
    } else {
      fs::rename(aside_, target_, ec);
      fmt::print(stderr, "[vesk-install] no verified replacement: the previous model is back\n");
    }
  }
  // Two guards holding the same file would both try to settle it, the second on a state the first
  // had already changed.
  SetAsideModel(const SetAsideModel&) = delete;
  SetAsideModel& operator=(const SetAsideModel&) = delete;

  // Moves the model aside; false (and the model left in place) when it cannot.
  bool take(std::error_code& ec) {
    // rename clears `ec` on success, so an error left in the caller's variable by an earlier call
    // cannot make a good move look failed.
    fs::rename(target_, aside_, ec);
    held_ = !ec;
    return held_;
  }
  const fs::path& aside() const { return aside_; }

 private:
  fs::path target_;
  fs::path aside_;
  bool held_ = false;
};

}  // namespace

// Makes the same choice as the SetAsideModel destructor, for a process that ended before that
// could run. It has to come before install_inner, which looks for the model under its real name
// and would otherwise download it anew.
void restore_set_aside_model(const layout::RuntimeLayout& layout) {
  const fs::path aside = set_aside_path(layout);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(aside, ec))) return;
  if (fs::exists(fs::symlink_status(layout.modelFile, ec))) {
    fs::remove(aside, ec);
  } else {
    fs::rename(aside, layout.modelFile, ec);
    fmt::print(stderr, "[vesk-install] an interrupted install had set the model aside: it is back\n");
  }
}

// Relies on install_profile having taken the marker, created the directories, restored a set-aside
// model and stored the Preflight progress.
std::expected<InstallResult, std::string> install_inner(const kestrin_shell::AppHandle& app,
                                                       InstallRegistry& registry,
                                                       const RuntimeProfile& profile,
                                                       const layout::RuntimeLayout& layout,
                                                       const InstallOptions& options,
                                                       const InstallProxy& proxy,
                                                       const kestrin_common::CancelFlag& cancel) {
  std::error_code ec;
  // Declared ahead of every return so that it outlives the download and the manifest step. If the
  // new model has landed but the manifest then fails, the destructor finds the target occupied and
  // drops the old file.
  SetAsideModel set_aside(layout);
  if (profile.runtimePackId) {
    if (!options.repair && layout.is_runtime_installed(profile)) {
      fmt::print(stderr, "[vesk-install] runtime pack already complete, skipping extraction\n");
    } else {
      fmt::print(stderr, "[vesk-install] runtime pack incomplete, extracting ZIP\n");
      if (auto pack = install_runtime_pack(app, registry, profile, layout, options, proxy,
                                           cancel);
          !pack) {
        return std::unexpected(pack.error());
      }
    }
  }

  // A repair downloads the model again whatever is in place; the installed
  // model stays until the new one has been verified.
  if (!options.repair) {
    // For a zip profile the unpacked directory is itself the sign of a finished model. There is no
    // archive left to hash, because it is removed after unpacking.
    if (layout.modelExtractedDir) {
      if (fs::is_directory(*layout.modelExtractedDir, ec)) {
        return model_already_present(app, registry, profile, layout, "模型已就绪（跳过下载）。");
      }
    } else if (fs::is_regular_file(layout.modelFile, ec)) {
      const auto verified = verify_existing_model(layout.modelFile, profile, cancel);
      switch (verified.kind) {
        case VerifyOutcome::Kind::Good:
          return model_already_present(app, registry, profile, layout,
                                       "模型已就绪（哈希匹配，跳过下载）。");
        case VerifyOutcome::Kind::Cancelled:
          return cancelled(app, registry);
        // Failed is a passing state here: both branches go on to download_model. The marker is
        // still held, so no second install can slip in while the phase reads as ended.
        case VerifyOutcome::Kind::Bad: {
          if (set_aside.take(ec)) {
            registry.set_failed_message(
                fmt::format("现有模型文件校验失败，已重命名为 {}: {}",
                            kestrin_common::atomic_file::display(set_aside.aside()),
                            verified.reason));
          } else {
            registry.set_failed_message(fmt::format("现有模型文件校验失败: {}", verified.reason));
          }
          emit_progress(app, registry);
          break;
        }
      }
    }
  }

  // On success this holds the source string that goes into both the manifest and the answer.
  auto source = download_model(app, registry, profile, layout, proxy, cancel);
  if (!source) return std::unexpected(source.error());

  if (profile.modelIsZip) {
    update_progress(app, registry, [](InstallProgress& p) { p.message = "正在解压模型文件…"; });
    // RuntimeLayout::resolve sets this directory for each zip profile, so only a layout built in
    // another way can get here without one; the check guards the dereference below.
    if (!layout.modelExtractedDir) {
      return std::unexpected(std::string("zip profile 缺少 model_extracted_dir（layout bug）。"));
    }
    if (auto extracted = extract_zip(layout.modelFile, *layout.modelExtractedDir, cancel);
        !extracted) {
      // A cancel arrives as an extraction error with its own flag and has to be told apart, or the
      // progress would end as Failed.
      if (extracted.error().cancelled) return cancelled(app, registry);
      return std::unexpected(fmt::format("解压模型 zip 失败: {}", extracted.error().message));
    }
    // From here on the directory is the model, as model_path() returns it, so an archive that
    // cannot be deleted does not spoil the install and the error is ignored.
    fs::remove(layout.modelFile, ec);
  }

  update_progress(app, registry, [](InstallProgress& p) {
    p.phase = InstallPhase::WritingManifest;
    p.message = "写入安装清单…";
  });
  // The last step that can fail. Done is stored only after it, and `source` is moved into the
  // answer only after the manifest has read it.
  auto manifest = write_manifest(layout, profile, *source);
  if (!manifest) return std::unexpected(manifest.error());
  registry.set_done(profile, "本地 VESK 模型已就绪。");
  emit_progress(app, registry);
  return answer(profile, true, std::move(*source), "本地 VESK 模型已下载并校验完成。",
                std::move(*manifest));
}

// Once the ticket is taken, each return has to pass through registry.finish; otherwise the marker
// stays held and later installs are refused as Busy.
std::expected<InstallResult, kestrin_common::Error> install_profile(
    const kestrin_shell::AppHandle& app, InstallRegistry& registry,
    ManagedVeskRuntimeRegistry& runtime_registry, const RuntimeProfile& profile,
    const layout::RuntimeLayout& layout, const InstallOptions& options) {
  // The running marker is taken before anything else changes, so a refused
  // second install touches nothing: not the progress, not a running server.
  const auto ticket = registry.try_take_running_marker();
  if (!ticket) {
    return kestrin_common::fail(kestrin_common::ErrorCode::Busy, "已有安装任务在进行中。");
  }

  // The same condition under which install_inner extracts the pack, so a running server is stopped
  // only when its files are about to be replaced. The two tests have to change together.
  if (profile.runtimePackId && (options.repair || !layout.is_runtime_installed(profile))) {
    fmt::print(stderr, "[vesk-install] stopping managed sidecar before replacing runtime pack\n");
    if (auto stopped = stop_server_before_replacing_pack(runtime_registry, profile, layout);
        !stopped) {
      // begin has not run yet, so the progress still shows the previous install; only the marker
      // needs giving back.
      registry.finish(*ticket);
      return std::unexpected(stopped.error());
    }
  }

  // One flag serves the whole run: the registry gets it with begin, the install steps are passed
  // it, and the final error code is chosen from it.
  const kestrin_common::CancelFlag cancel;
  InstallProgress preflight;
  preflight.phase = InstallPhase::Preflight;
  preflight.message = "正在准备下载…";
  // Counts the model only; the size of a runtime pack is not included.
  preflight.bytesTotal = profile.modelSizeBytes;
  preflight.startedAt = lifecycle::iso_now();
  registry.begin(*ticket, cancel, std::move(preflight));
  emit_progress(app, registry);

  // Wrapped in a lambda so that an early return from any step still reaches the failure report and
  // the finish call below.
  const auto run = [&]() -> std::expected<InstallResult, std::string> {
    if (auto dirs = layout.ensure_dirs(); !dirs) return std::unexpected(dirs.error());
    // Staging directories of an install that was killed hold nothing anyone
    // uses; only one install runs, so they can go.
    if (layout.modelExtractedDir) remove_stale_staging(*layout.modelExtractedDir);
    if (layout.runtimeDir) remove_stale_staging(*layout.runtimeDir);
    restore_set_aside_model(layout);
    if (options.repair) {
      if (auto cleaned = cleanup_download_artifacts(layout); !cleaned) {
        return std::unexpected(cleaned.error());
      }
    }
    const auto proxy = choose_install_proxy(options);
    return install_inner(app, registry, profile, layout, options, proxy, cancel);
  };
  auto result = run();
  if (!result) {
    fmt::print(stderr, "[vesk-install] install failed: {}\n", result.error());
    // Touches only an active phase, so a Cancelled or a more exact Failed message stored by an
    // inner step survives.
    registry.set_failed_if_active(result.error());
    emit_progress(app, registry);
  }
  // Comes after the last event, so a following install cannot be admitted while this one is still
  // reporting.
  registry.finish(*ticket);
  // Success wins over a late cancel: if the flag was set after the last step that looked at it,
  // the finished install is still returned.
  if (result) return std::move(*result);
  // Whatever step noticed it, an install the user cancelled ends as cancelled.
  return kestrin_common::fail(cancel.is_cancelled() ? kestrin_common::ErrorCode::Cancelled
                                                    : kestrin_common::ErrorCode::Internal,
                              std::move(result.error()));
}

}  // namespace install

}  // namespace managed_vesk
