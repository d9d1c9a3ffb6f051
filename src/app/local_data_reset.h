#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/record_fields.h"
#include "kestrin_jobs/pdf_cancel_state.h"
#include "managed_pdf2zh/install_registry.h"
#include "managed_pdf2zh/worker_state.h"
#include "managed_vesk/registry.h"
#include "shell/app_handle.h"
#include "vesk_api/run_registry.h"

// The danger-zone reset: stops whatever uses the application's directories and
// deletes the job store, the local model runtimes, the PDF layout pack and the
// onboarding state. Nothing else is touched: the four targets are removed as
// what they are on disk (a symbolic link as a link, never followed), and a
// directory is removed without following the links it holds.
namespace kestrin_app::local_data_reset {

struct LocalDataResetItem {
  std::string label;
  std::string path;
  // Data was there and is gone; a target that held only empty folders (those
  // start-up makes) is removed without counting as deleted data.
  bool deleted = false;
};
constexpr auto record_table(std::type_identity<LocalDataResetItem>) {
  namespace rf = kestrin_common::record_fields;
  return rf::table("LocalDataResetItem", rf::field("label", &LocalDataResetItem::label),
                   rf::field("path", &LocalDataResetItem::path),
                   rf::field("deleted", &LocalDataResetItem::deleted));
}

struct LocalDataResetResult {
  std::vector<LocalDataResetItem> items;
  bool stoppedRuntime = false;
  bool cancelledVeskInstall = false;
  bool cancelledPdf2zhInstall = false;
  bool cancelledPdfTranslation = true;
  std::optional<std::string> runtimeStopError;
};
constexpr auto record_table(std::type_identity<LocalDataResetResult>) {
  namespace rf = kestrin_common::record_fields;
  using R = LocalDataResetResult;
  return rf::table("LocalDataResetResult", rf::field("items", &R::items),
                   rf::field("stoppedRuntime", &R::stoppedRuntime),
                   rf::field("cancelledVeskInstall", &R::cancelledVeskInstall),
                   rf::field("cancelledPdf2zhInstall", &R::cancelledPdf2zhInstall),
                   rf::field("cancelledPdfTranslation", &R::cancelledPdfTranslation),
                   rf::field("runtimeStopError", &R::runtimeStopError));
}

// Deletes the four targets in order: "jobs" under `app_data_dir`, then
// "managed-vesk", "pdf2zh-sidecar" and "onboarding.json" under
// `app_local_data_dir`. The first failure ends the loop with its message.
std::expected<std::vector<LocalDataResetItem>, std::string> remove_kestrin_data_dirs(
    const std::filesystem::path& app_data_dir, const std::filesystem::path& app_local_data_dir);

// How long the reset waits for what it stopped to end before it gives up
// deleting anything.
inline constexpr std::chrono::seconds kStopWaitLimit{60};

// The command `clear_kestrin_local_data`.
std::expected<LocalDataResetResult, std::string> clear_kestrin_local_data(
    const kestrin_shell::AppHandle& app, managed_vesk::ManagedVeskRuntimeRegistry& runtimes,
    managed_vesk::InstallRegistry& installs, managed_pdf2zh::Pdf2zhInstallRegistry& pack_installs,
    kestrin_jobs::PdfTranslationCancelState& pdf_runs,
    vesk_api::VeskTranslationRunRegistry& text_runs);

// The same with a wait limit of the caller's choice (tests).
std::expected<LocalDataResetResult, std::string> clear_local_data(
    const kestrin_shell::AppHandle& app, managed_vesk::ManagedVeskRuntimeRegistry& runtimes,
    managed_vesk::InstallRegistry& installs, managed_pdf2zh::Pdf2zhInstallRegistry& pack_installs,
    kestrin_jobs::PdfTranslationCancelState& pdf_runs, vesk_api::VeskTranslationRunRegistry& text_runs,
    std::chrono::milliseconds wait_limit);

}  // namespace kestrin_app::local_data_reset
