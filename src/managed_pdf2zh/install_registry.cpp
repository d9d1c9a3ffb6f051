/*
 * Moves the installer's stored progress into its closing phases, announces snapshots of it, and
 * answers the progress and cancel commands. Every change goes through the registry's update, and
 * emitting is a separate call that callers make afterwards.
 */
#include "managed_pdf2zh/install_registry.h"

#include <array>
#include <utility>

#include "common/clock.h"
#include "common/strict_json.h"

namespace managed_pdf2zh::install {

bool is_running(Pdf2zhInstallPhase phase) {
  // Relies on the declaration order of the enum: Downloading lies inside the range, Idle and Done
  // outside. A phase inserted between Preflight and Extracting would count as running and block
  // new installs.
  return phase >= Pdf2zhInstallPhase::Preflight && phase <= Pdf2zhInstallPhase::Extracting;
}

Pdf2zhInstallProgress Pdf2zhInstallProgress::idle() {
  Pdf2zhInstallProgress progress;
  progress.message = "尚未开始安装 PDF 版面处理组件。";
  return progress;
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
  (void)app.emit(kProgressEvent, registry.snapshot());
}

std::string timestamp_ms_string() { return std::to_string(kestrin_common::now_ms()); }

}  // namespace managed_pdf2zh::install

namespace managed_pdf2zh {

install::Pdf2zhInstallProgress get_pdf2zh_install_progress(Pdf2zhInstallRegistry& registry) {
  return registry.snapshot();
}

install::Pdf2zhCancelInstallResult cancel_pdf2zh_install(Pdf2zhInstallRegistry& registry) {
  // Success means only that the cancel was requested. The phase turns to Cancelled later, when
  // install_pack sees the flag after a step has failed.
  if (registry.request_cancel()) return {true, "已请求取消 PDF 版面处理组件安装。"};
  return {false, "当前没有正在进行的 PDF 版面处理组件安装任务。"};
}

}  // namespace managed_pdf2zh
