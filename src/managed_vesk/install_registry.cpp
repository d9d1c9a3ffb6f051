/*
 * Holds the progress changes that end an install and the commands that read or cancel one. The
 * setters alter only the stored progress; emit_progress then sends a snapshot of it, so callers
 * need both, in that order.
 */
#include "managed_vesk/install_registry.h"

#include <array>
#include <utility>

#include "common/http_client.h"
#include "common/strict_json.h"

namespace managed_vesk::install {

// Relies on the order of the enum: a phase added between these two counts as active and blocks
// admission.
bool is_active(InstallPhase phase) {
  return phase >= InstallPhase::Preflight && phase <= InstallPhase::WritingManifest;
}

InstallProgress InstallProgress::idle() {
  InstallProgress progress;
  progress.message = "尚未开始下载。";
  return progress;
}

std::optional<std::string> InstallOptions::effective_proxy_url() const {
  return kestrin_common::http::configured_proxy(proxyUrl);
}

void emit_progress(const kestrin_shell::AppHandle& app, const InstallRegistry& registry) {
  (void)app.emit(kProgressEvent, registry.snapshot());
}

}  // namespace managed_vesk::install

namespace managed_vesk {

using install::InstallPhase;

void InstallRegistry::set_cancelled() {
  update_stored([](Progress& progress) {
    progress.phase = InstallPhase::Cancelled;
    progress.message = "安装已取消（可点击重试继续）。";
  });
}

void InstallRegistry::set_failed_message(const std::string& message) {
  update_stored([&](Progress& progress) {
    progress.phase = InstallPhase::Failed;
    progress.message = message;
    progress.lastError = message;
  });
}

// Clears lastError too, since an existing model that failed its check leaves one behind even when
// its replacement succeeds.
void InstallRegistry::set_done(const RuntimeProfile& profile, const std::string& message) {
  update([&](Progress& progress) {
    progress.phase = InstallPhase::Done;
    progress.bytesDone = profile.modelSizeBytes;
    progress.bytesTotal = profile.modelSizeBytes;
    progress.message = message;
    progress.lastError.reset();
  });
}

// The phase is tested inside the update itself, not on an earlier snapshot.
void InstallRegistry::set_failed_if_active(const std::string& message) {
  update_stored([&](Progress& progress) {
    if (!install::is_active(progress.phase)) return;
    progress.phase = InstallPhase::Failed;
    progress.message = message;
    progress.lastError = message;
  });
}

install::InstallProgress get_managed_vesk_install_progress(InstallRegistry& registry) {
  return registry.snapshot();
}

// Only asks: the install is still running on return and ends when a step notices the flag.
CancelInstallResult cancel_managed_vesk_install(InstallRegistry& registry) {
  if (registry.request_cancel()) return {true, "已请求取消，当前批次完成后退出。"};
  return {false, "当前没有正在进行的安装任务。"};
}

}  // namespace managed_vesk
