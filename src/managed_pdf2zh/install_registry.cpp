#include "managed_pdf2zh/install_registry.h"

#include <array>
#include <utility>

#include "common/clock.h"
#include "common/strict_json.h"

namespace managed_pdf2zh::install {

namespace {

nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string_view phase_word(Pdf2zhInstallPhase phase) {
  switch (phase) {
    case Pdf2zhInstallPhase::Idle: return "idle";
    case Pdf2zhInstallPhase::Preflight: return "preflight";
    case Pdf2zhInstallPhase::Downloading: return "downloading";
    case Pdf2zhInstallPhase::Verifying: return "verifying";
    case Pdf2zhInstallPhase::Extracting: return "extracting";
    case Pdf2zhInstallPhase::Done: return "done";
    case Pdf2zhInstallPhase::Failed: return "failed";
    case Pdf2zhInstallPhase::Cancelled: return "cancelled";
  }
  return "idle";
}

bool is_running(Pdf2zhInstallPhase phase) {
  return phase >= Pdf2zhInstallPhase::Preflight && phase <= Pdf2zhInstallPhase::Extracting;
}

Pdf2zhInstallProgress Pdf2zhInstallProgress::idle() {
  Pdf2zhInstallProgress progress;
  progress.message = "尚未开始安装 PDF 版面处理组件。";
  return progress;
}

nlohmann::ordered_json Pdf2zhInstallProgress::to_json() const {
  nlohmann::ordered_json out;
  out["phase"] = phase_word(phase);
  out["bytesDone"] = bytes_done;
  out["bytesTotal"] = bytes_total;
  out["sourceUrl"] = optional_text(source_url);
  out["speedBytesPerSec"] = speed_bytes_per_sec;
  out["startedAt"] = optional_text(started_at);
  out["message"] = message;
  out["lastError"] = optional_text(last_error);
  return out;
}

std::string to_command_json(const Pdf2zhInstallProgress& value) { return dump(value.to_json()); }

std::expected<Pdf2zhInstallOptions, std::string> from_command_arg(
    const nlohmann::json& value, std::type_identity<Pdf2zhInstallOptions>) {
  namespace sj = kestrin_common::strict_json;
  static constexpr std::array<std::string_view, 6> kKeys = {
      "repair", "proxyUrl", "packUrl", "packSha256", "packSizeBytes", "packPath"};
  const auto tree = sj::from_json_checked(value);
  if (!tree) return std::unexpected(tree.error());
  const sj::Source source;
  auto reader = sj::ObjectReader::open(*tree, "struct Pdf2zhInstallOptions", kKeys, source);
  if (!reader) return std::unexpected(reader.error());
  Pdf2zhInstallOptions options;
  if (reader->find(0) != nullptr && !reader->find(0)->is_null()) {
    auto repair = reader->boolean(0);
    if (!repair) return std::unexpected(repair.error());
    options.repair = *repair;
  }
  for (auto [index, field] : {std::pair{1, &options.proxy_url}, std::pair{2, &options.pack_url},
                              std::pair{3, &options.pack_sha256},
                              std::pair{5, &options.pack_path}}) {
    auto text = reader->optional_string(static_cast<std::size_t>(index));
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  auto size = reader->optional_u64(4);
  if (!size) return std::unexpected(size.error());
  options.pack_size_bytes = *size;
  return options;
}

std::string to_command_json(const Pdf2zhInstallResult& value) {
  nlohmann::ordered_json out;
  out["ready"] = value.ready;
  out["installed"] = value.installed;
  out["phase"] = phase_word(Pdf2zhInstallPhase::Done);
  out["bytesDone"] = value.bytes_done;
  out["bytesTotal"] = value.bytes_total;
  out["sourceUrl"] = optional_text(value.source_url);
  out["message"] = value.message;
  out["manifestPath"] = value.manifest_path;
  return dump(out);
}

std::string to_command_json(const Pdf2zhCancelInstallResult& value) {
  nlohmann::ordered_json out;
  out["cancelled"] = value.cancelled;
  out["message"] = value.message;
  return dump(out);
}

void set_failed(Pdf2zhInstallRegistry& registry, const std::string& message) {
  registry.update([&](Pdf2zhInstallProgress& p) {
    p.phase = Pdf2zhInstallPhase::Failed;
    p.speed_bytes_per_sec = 0;
    p.last_error = message;
    p.message = message;
  });
}

void set_cancelled(Pdf2zhInstallRegistry& registry) {
  registry.update([](Pdf2zhInstallProgress& p) {
    p.phase = Pdf2zhInstallPhase::Cancelled;
    p.speed_bytes_per_sec = 0;
    p.message = std::string(kCancelledMessage);
  });
}

void set_done(Pdf2zhInstallRegistry& registry, const std::string& message) {
  registry.update([&](Pdf2zhInstallProgress& p) {
    p.phase = Pdf2zhInstallPhase::Done;
    p.speed_bytes_per_sec = 0;
    p.message = message;
    p.last_error.reset();
  });
}

void emit_progress(const kestrin_shell::AppHandle& app, const Pdf2zhInstallRegistry& registry) {
  (void)app.emit(std::string(kProgressEvent), registry.snapshot().to_json());
}

std::string timestamp_ms_string() { return std::to_string(kestrin_common::now_ms()); }

}  // namespace managed_pdf2zh::install

namespace managed_pdf2zh {

Pdf2zhInstallRegistry::Progress Pdf2zhInstallRegistry::snapshot() const {
  std::lock_guard lock(mutex_);
  return progress_ ? *progress_ : Progress::idle();
}

std::optional<std::uint64_t> Pdf2zhInstallRegistry::try_begin(
    const kestrin_common::CancelFlag& cancel, Progress preflight) {
  std::lock_guard lock(mutex_);
  if (progress_ && install::is_running(progress_->phase)) return std::nullopt;
  cancel_ = cancel;
  progress_ = std::move(preflight);
  return ++ticket_;
}

void Pdf2zhInstallRegistry::finish(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  if (ticket == ticket_) cancel_.reset();
  idle_.notify_all();
}

bool Pdf2zhInstallRegistry::wait_until_idle(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  return idle_.wait_until(lock, deadline, [this] { return !cancel_.has_value(); });
}

bool Pdf2zhInstallRegistry::request_cancel() {
  std::lock_guard lock(mutex_);
  if (!cancel_) return false;
  cancel_->cancel();
  return true;
}

install::Pdf2zhInstallProgress get_pdf2zh_install_progress(const Pdf2zhInstallRegistry& registry) {
  return registry.snapshot();
}

install::Pdf2zhCancelInstallResult cancel_pdf2zh_install(Pdf2zhInstallRegistry& registry) {
  if (registry.request_cancel()) return {true, "已请求取消 PDF 版面处理组件安装。"};
  return {false, "当前没有正在进行的 PDF 版面处理组件安装任务。"};
}

}  // namespace managed_pdf2zh
