#include "managed_vesk/install_registry.h"

#include <array>
#include <utility>

#include "common/strict_json.h"
#include "common/text.h"

namespace managed_vesk::install {

std::string_view phase_name(InstallPhase phase) {
  switch (phase) {
    case InstallPhase::Idle: return "idle";
    case InstallPhase::Preflight: return "preflight";
    case InstallPhase::Downloading: return "downloading";
    case InstallPhase::Verifying: return "verifying";
    case InstallPhase::Extracting: return "extracting";
    case InstallPhase::WritingManifest: return "writing-manifest";
    case InstallPhase::Done: return "done";
    case InstallPhase::Failed: return "failed";
    case InstallPhase::Cancelled: return "cancelled";
  }
  return "idle";
}

bool is_active(InstallPhase phase) {
  return phase >= InstallPhase::Preflight && phase <= InstallPhase::WritingManifest;
}

InstallProgress InstallProgress::idle() {
  InstallProgress progress;
  progress.message = "尚未开始下载。";
  return progress;
}

nlohmann::ordered_json InstallProgress::to_json() const {
  const auto optional = [](const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json out;
  out["phase"] = phase_name(phase);
  out["bytesDone"] = bytesDone;
  out["bytesTotal"] = bytesTotal;
  out["sourceUrl"] = optional(sourceUrl);
  out["speedBytesPerSec"] = speedBytesPerSec;
  out["startedAt"] = optional(startedAt);
  out["message"] = message;
  out["lastError"] = optional(lastError);
  return out;
}

std::string to_command_json(const InstallProgress& value) {
  return value.to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::string> InstallOptions::effective_proxy_url() const {
  if (!proxyUrl) return std::nullopt;
  const auto trimmed = kestrin_common::text::trim(*proxyUrl);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::expected<InstallOptions, std::string> from_command_arg(const nlohmann::json& value,
                                                            std::type_identity<InstallOptions>) {
  namespace sj = kestrin_common::strict_json;
  static constexpr std::array<std::string_view, 6> kKeys = {
      "profileId", "repair", "proxyUrl", "runtimePackPath", "runtimePackSha256",
      "runtimePackSizeBytes"};
  const auto tree = sj::from_json_checked(value);
  if (!tree) return std::unexpected(tree.error());
  const sj::Source source;
  auto reader = sj::ObjectReader::open(*tree, "struct InstallOptions", kKeys, source);
  if (!reader) return std::unexpected(reader.error());
  InstallOptions options;
  auto profile_id = reader->optional_string(0);
  if (!profile_id) return std::unexpected(profile_id.error());
  options.profileId = std::move(*profile_id);
  if (reader->find(1) != nullptr && !reader->find(1)->is_null()) {
    auto repair = reader->boolean(1);
    if (!repair) return std::unexpected(repair.error());
    options.repair = *repair;
  }
  auto proxy = reader->optional_string(2);
  if (!proxy) return std::unexpected(proxy.error());
  options.proxyUrl = std::move(*proxy);
  auto pack_path = reader->optional_string(3);
  if (!pack_path) return std::unexpected(pack_path.error());
  options.runtimePackPath = std::move(*pack_path);
  auto pack_sha = reader->optional_string(4);
  if (!pack_sha) return std::unexpected(pack_sha.error());
  options.runtimePackSha256 = std::move(*pack_sha);
  auto pack_size = reader->optional_u64(5);
  if (!pack_size) return std::unexpected(pack_size.error());
  options.runtimePackSizeBytes = *pack_size;
  return options;
}

void emit_progress(const kestrin_shell::AppHandle& app, const InstallRegistry& registry) {
  (void)app.emit(std::string(kProgressEvent), registry.snapshot().to_json());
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

std::string to_command_json(const CancelInstallResult& value) {
  nlohmann::ordered_json out;
  out["cancelled"] = value.cancelled;
  out["message"] = value.message;
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

install::InstallProgress get_managed_vesk_install_progress(const InstallRegistry& registry) {
  return registry.snapshot();
}

CancelInstallResult cancel_managed_vesk_install(InstallRegistry& registry) {
  if (registry.request_cancel()) return {true, "已请求取消，当前批次完成后退出。"};
  return {false, "当前没有正在进行的安装任务。"};
}

}  // namespace managed_vesk
