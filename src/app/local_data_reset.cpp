#include "app/local_data_reset.h"

#include <array>
#include <string_view>
#include <system_error>

#include <fmt/core.h>

#include "managed_pdf2zh/install_registry.h"
#include "managed_vesk/install_registry.h"
#include "managed_vesk/lifecycle.h"
#include "pdf/page_artifact_compression.h"

namespace kestrin_app::local_data_reset {

namespace {

namespace fs = std::filesystem;

enum class Root { AppData, AppLocalData };

struct Target {
  std::string_view label;
  Root root;
  std::string_view name;
};

constexpr std::array<Target, 4> kTargets = {{
    {"任务历史与缓存", Root::AppData, "jobs"},
    {"本地模型", Root::AppLocalData, "managed-vesk"},
    {"PDF 处理组件", Root::AppLocalData, "pdf2zh-sidecar"},
    {"初始设置状态", Root::AppLocalData, "onboarding.json"},
}};

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// Whether a directory holds anything but (nested) empty directories: the
// folders start-up makes on its own are no data of the user's. Links are
// entries, never followed.
bool holds_entries(const fs::path& directory) {
  std::error_code ec;
  fs::recursive_directory_iterator it(directory, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    if (ec || !fs::is_directory(status)) return true;
  }
  // A directory that cannot be read through is taken to hold something.
  return static_cast<bool>(ec);
}

}  // namespace

std::expected<std::vector<LocalDataResetItem>, std::string> remove_kestrin_data_dirs(
    const fs::path& app_data_dir, const fs::path& app_local_data_dir) {
  std::vector<LocalDataResetItem> items;
  for (const auto& target : kTargets) {
    const fs::path path =
        (target.root == Root::AppData ? app_data_dir : app_local_data_dir) / target.name;
    LocalDataResetItem item{std::string(target.label), path.string(), false};
    // The target as it is on disk: a link is judged (and removed) as a link,
    // so a link planted in the data directory never leads the reset outside it.
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) {
      items.push_back(std::move(item));
      continue;
    }
    bool held_data = true;
    if (fs::is_directory(status)) {
      held_data = holds_entries(path);
      // Removes the links inside as links; their targets stay where they are.
      fs::remove_all(path, ec);
    } else if (fs::is_regular_file(status) || fs::is_symlink(status)) {
      fs::remove(path, ec);
    } else {
      return std::unexpected(fmt::format("目标不是目录，未删除: {}", path.string()));
    }
    if (ec) return std::unexpected(fmt::format("无法删除 {}: {}", path.string(), ec.message()));
    item.deleted = held_data;
    items.push_back(std::move(item));
  }
  return items;
}

std::expected<LocalDataResetResult, std::string> clear_local_data(
    const kestrin_shell::AppHandle& app, managed_vesk::ManagedVeskRuntimeRegistry& runtimes,
    managed_vesk::InstallRegistry& installs, managed_pdf2zh::Pdf2zhInstallRegistry& pack_installs,
    kestrin_jobs::PdfTranslationCancelState& pdf_runs, vesk_api::VeskTranslationRunRegistry& text_runs,
    std::chrono::milliseconds wait_limit) {
  LocalDataResetResult result;
  result.cancelledVeskInstall = managed_vesk::cancel_managed_vesk_install(installs).cancelled;
  result.cancelledPdf2zhInstall = managed_pdf2zh::cancel_pdf2zh_install(pack_installs).cancelled;
  // No PDF run, text translation run or page compression starts until the
  // reset is over, and the ones that run are told to stop: all of them write
  // into the jobs folder about to be deleted.
  const auto closed = pdf_runs.close_admission();
  pdf_runs.request_cancel();
  result.cancelledPdfTranslation = true;
  const vesk_api::RunAdmissionHold no_text_run(text_runs);
  const kestrin_pdf::page_artifact_compression::CompressionHold no_compression("");
  // From here on no new worker is warmed until the deletion is over: a run
  // that winds down must not start one from the pack about to be deleted.
  (void)managed_pdf2zh::shutdown_worker(app);
  struct ResumeWorkers {
    const kestrin_shell::AppHandle& app;
    ~ResumeWorkers() { managed_pdf2zh::resume_worker_starts(app); }
  } resume{app};

  if (auto stopped = managed_vesk::stop_all_managed_vesk_runtimes(app, runtimes)) {
    result.stoppedRuntime = true;
  } else {
    result.runtimeStopError = stopped.error();
  }

  // The cancelled install and PDF run end on their own after their current
  // step; nothing is deleted while one of them could still write into it.
  const auto deadline = std::chrono::steady_clock::now() + wait_limit;
  std::vector<std::string> still_running;
  if (!installs.wait_until_idle(deadline)) still_running.emplace_back("模型安装");
  if (!pack_installs.wait_until_idle(deadline)) still_running.emplace_back("PDF 处理组件安装");
  if (!pdf_runs.wait_until_no_run(deadline)) still_running.emplace_back("PDF 翻译");
  if (!vesk_api::wait_until_no_live_run(text_runs, deadline)) still_running.emplace_back("文本翻译");
  // A compression pass changes nothing under the hold; its compressor may
  // still write a temporary file into the folder being removed.
  (void)kestrin_pdf::page_artifact_compression::wait_until_no_compression("",
                                                                                          deadline);
  if (!managed_pdf2zh::wait_worker_stopped(app, deadline)) {
    still_running.emplace_back("PDF 处理进程");
  }
  if (!still_running.empty()) {
    return std::unexpected(
        fmt::format("以下任务未能停止，本地数据未删除: {}", joined(still_running, "、")));
  }

  auto data_dir = app.app_data_dir();
  if (!data_dir) {
    return std::unexpected(fmt::format("无法读取 Kestrin app data 目录: {}", data_dir.error()));
  }
  auto local_data_dir = app.app_local_data_dir();
  if (!local_data_dir) {
    return std::unexpected(
        fmt::format("无法读取 Kestrin app local data 目录: {}", local_data_dir.error()));
  }
  auto items = remove_kestrin_data_dirs(*data_dir, *local_data_dir);
  if (!items) return std::unexpected(items.error());
  result.items = std::move(*items);
  return result;
}

std::expected<LocalDataResetResult, std::string> clear_kestrin_local_data(
    const kestrin_shell::AppHandle& app, managed_vesk::ManagedVeskRuntimeRegistry& runtimes,
    managed_vesk::InstallRegistry& installs, managed_pdf2zh::Pdf2zhInstallRegistry& pack_installs,
    kestrin_jobs::PdfTranslationCancelState& pdf_runs,
    vesk_api::VeskTranslationRunRegistry& text_runs) {
  return clear_local_data(app, runtimes, installs, pack_installs, pdf_runs, text_runs,
                          kStopWaitLimit);
}

}  // namespace kestrin_app::local_data_reset
