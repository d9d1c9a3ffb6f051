#include "managed_vesk/install_registry.h"

#include <array>
#include <utility>

#include "common/http_client.h"
#include "common/strict_json.h"

namespace managed_vesk::install {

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

InstallRegistry::Progress InstallRegistry::snapshot() const {
  std::lock_guard lock(mutex_);
  return progress_ ? *progress_ : Progress::idle();
}

std::optional<std::uint64_t> InstallRegistry::try_take_running_marker() {
  std::lock_guard lock(mutex_);
  if (running_ || (progress_ && install::is_active(progress_->phase))) return std::nullopt;
  running_ = next_ticket_++;
  return running_;
}

void InstallRegistry::begin(std::uint64_t ticket, const kestrin_common::CancelFlag& cancel,
                            Progress preflight) {
  std::lock_guard lock(mutex_);
  if (running_ != ticket) return;
  cancel_ = cancel;
  progress_ = std::move(preflight);
}

void InstallRegistry::finish(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  if (running_ != ticket) return;
  running_.reset();
  cancel_.reset();
  idle_.notify_all();
}

bool InstallRegistry::wait_until_idle(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  return idle_.wait_until(lock, deadline, [this] { return !running_.has_value(); });
}

bool InstallRegistry::request_cancel() {
  std::lock_guard lock(mutex_);
  if (!cancel_) return false;
  cancel_->cancel();
  return true;
}

void InstallRegistry::set_cancelled() {
  std::lock_guard lock(mutex_);
  if (!progress_) return;
  progress_->phase = InstallPhase::Cancelled;
  progress_->message = "安装已取消（可点击重试继续）。";
}

void InstallRegistry::set_failed_message(const std::string& message) {
  std::lock_guard lock(mutex_);
  if (!progress_) return;
  progress_->phase = InstallPhase::Failed;
  progress_->message = message;
  progress_->lastError = message;
}

void InstallRegistry::set_done(const RuntimeProfile& profile, const std::string& message) {
  std::lock_guard lock(mutex_);
  if (!progress_) progress_ = Progress::idle();
  progress_->phase = InstallPhase::Done;
  progress_->bytesDone = profile.modelSizeBytes;
  progress_->bytesTotal = profile.modelSizeBytes;
  progress_->message = message;
  progress_->lastError.reset();
}

void InstallRegistry::set_failed_if_active(const std::string& message) {
  std::lock_guard lock(mutex_);
  if (!progress_ || !install::is_active(progress_->phase)) return;
  progress_->phase = InstallPhase::Failed;
  progress_->message = message;
  progress_->lastError = message;
}

install::InstallProgress get_managed_vesk_install_progress(InstallRegistry& registry) {
  return registry.snapshot();
}

CancelInstallResult cancel_managed_vesk_install(InstallRegistry& registry) {
  if (registry.request_cancel()) return {true, "已请求取消，当前批次完成后退出。"};
  return {false, "当前没有正在进行的安装任务。"};
}

}  // namespace managed_vesk
