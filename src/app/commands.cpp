#include "app/commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/command_value.h"

namespace kestrin_app {

namespace {

using bridge::command;
using bridge::Mode;
using bridge::not_yet;
using Record = kestrin_common::AnyJsonObject;
using Str = std::string;
using OptStr = std::optional<std::string>;
using OptU64 = std::optional<std::uint64_t>;
using OptBool = std::optional<bool>;
using U32 = std::uint32_t;

constexpr Mode kSync = Mode::Sync;
constexpr Mode kAsync = Mode::Async;

}  // namespace

std::vector<bridge::Command> command_table() {
  return {
      // Jobs and documents.
      not_yet<>("list_kestrin_jobs", kSync, {}),
      not_yet<Str>("load_kestrin_job", kSync, {"jobId"}),
      not_yet<Str, Str>("rename_kestrin_job", kSync, {"jobId", "name"}),
      not_yet<Str>("delete_kestrin_job", kAsync, {"jobId"}),
      not_yet<Str, Str>("delete_kestrin_job_file", kSync, {"jobId", "fileId"}),
      not_yet<Str, Str, Str>("update_txt_source_file", kSync, {"jobId", "fileId", "contents"}),
      not_yet<Str, Str, OptStr, Str>("update_kestrin_job_file_languages", kSync,
                                     {"jobId", "fileId", "sourceLang", "targetLang"}),
      not_yet<Str, std::vector<Record>>("save_kestrin_segments", kSync, {"jobId", "segments"}),
      not_yet<>("create_welcome_document", kSync, {}),
      not_yet<Str>("create_blank_txt_document", kSync, {"filename"}),
      not_yet<Str>("import_kestrin_document_from_path", kAsync, {"path"}),
      not_yet<Str>("import_kestrin_project_from_directory", kSync, {"path"}),
      not_yet<>("pick_kestrin_import_path", kAsync, {}),
      not_yet<>("pick_kestrin_import_directory", kAsync, {}),
      not_yet<Str, Str>("pick_kestrin_export_path", kAsync, {"defaultFilename", "format"}),
      not_yet<Str, Str, Str, Str>("export_kestrin_job_file", kSync,
                                  {"jobId", "fileId", "kind", "targetPath"}),
      not_yet<Str, Str, Str, Str>("export_kestrin_translation_file", kSync,
                                  {"jobId", "translationFileId", "kind", "targetPath"}),
      not_yet<Str, Str, Str>("ensure_kestrin_translation_file", kSync,
                             {"jobId", "sourceFileId", "targetLang"}),
      not_yet<Str, Str>("load_kestrin_translation_file", kSync, {"jobId", "translationFileId"}),
      not_yet<Str, Str, std::vector<Record>>("save_kestrin_translation_segments", kSync,
                                             {"jobId", "translationFileId", "segments"}),
      not_yet<Str, Str, Str, std::optional<std::vector<Str>>>(
          "create_kestrin_translation_revision", kSync,
          {"jobId", "fileId", "reason", "scopeBlockIds"}),

      // PDF.
      not_yet<Str>("get_kestrin_pdf_assets", kSync, {"jobId"}),
      not_yet<Str, Str>("read_kestrin_pdf_bytes", kSync, {"jobId", "kind"}),
      not_yet<Str, Str>("count_kestrin_pdf_pages", kSync, {"jobId", "kind"}),
      not_yet<Str, Str, U32, U32>("render_kestrin_pdf_page_as_png", kSync,
                                  {"jobId", "kind", "pageIndex", "targetWidth"}),
      not_yet<Str, U32, OptStr, U32>("render_kestrin_pdf_translated_page_as_png", kSync,
                                     {"jobId", "pageNumber", "targetLang", "targetWidth"}),
      not_yet<Str, OptStr>("get_kestrin_pdf_snapshot", kSync, {"jobId", "targetLang"}),
      not_yet<Str, OptStr>("get_kestrin_pdf_page_status", kSync, {"jobId", "targetLang"}),
      not_yet<Str, Str, Str, OptStr, OptStr>(
          "preparse_kestrin_pdf_pages", kAsync,
          {"jobId", "pageSelection", "targetLang", "providerId", "sourceLang"}),
      not_yet<Str, Str, Str, Str, OptStr, OptStr, OptStr, OptStr, OptStr, OptU64, OptBool>(
          "translate_kestrin_pdf_pages", kAsync,
          {"jobId", "pageSelection", "targetLang", "veskBaseUrl", "providerId",
           "providerEndpoint", "providerInternalToken", "providerBodyPassword", "sourceLang",
           "timeoutMs", "force"}),
      not_yet<Str, Str, OptStr>("pause_kestrin_pdf_run", kSync, {"jobId", "targetLang", "runId"}),
      not_yet<>("cancel_kestrin_translated_pdf", kSync, {}),
      not_yet<Str, OptStr, OptStr, OptStr, OptStr, OptStr, OptStr, OptStr, OptU64, OptBool>(
          "generate_kestrin_translated_pdf", kAsync,
          {"jobId", "veskBaseUrl", "providerId", "providerEndpoint", "providerInternalToken",
           "providerBodyPassword", "sourceLang", "targetLang", "timeoutMs", "ignoreCache"}),
      not_yet<Str, OptStr, Str>("export_kestrin_translated_pdf", kSync,
                                {"jobId", "targetLang", "targetPath"}),
      not_yet<Str>("repair_kestrin_pdf_job", kSync, {"jobId"}),
      not_yet<>("probe_pdf_runtime", kSync, {}),

      // Translation engine.
      not_yet<Record>("start_vesk_translation_run", kAsync, {"request"}),
      not_yet<Record>("start_vesk_mobile_batch_chat_run", kAsync, {"request"}),
      not_yet<Record>("start_vesk_llama_cpp_chat_run", kAsync, {"request"}),
      not_yet<Str>("get_vesk_translation_run_status", kSync, {"runId"}),
      not_yet<Str>("cancel_vesk_translation_run", kSync, {"runId"}),
      not_yet<Record>("probe_vesk_translation_api", kAsync, {"request"}),
      not_yet<Record>("probe_vesk_mobile_batch_chat", kAsync, {"request"}),
      not_yet<Record>("probe_vesk_llama_cpp_chat", kAsync, {"request"}),
      not_yet<Record>("translate_vesk_texts_with_api", kAsync, {"request"}),
      not_yet<Record>("translate_vesk_mobile_batch_chat_texts", kAsync, {"request"}),
      not_yet<Record>("translate_vesk_llama_cpp_chat_texts", kAsync, {"request"}),

      // Managed model runtime.
      not_yet<OptStr>("get_managed_vesk_runtime_status", kAsync, {"profileId"}),
      not_yet<OptStr>("get_managed_vesk_install_plan", kSync, {"profileId"}),
      not_yet<>("get_managed_vesk_hardware_support", kSync, {}),
      not_yet<Record>("install_managed_vesk_runtime", kAsync, {"options"}),
      not_yet<>("cancel_managed_vesk_install", kAsync, {}),
      not_yet<>("get_managed_vesk_install_progress", kAsync, {}),
      not_yet<OptStr>("start_managed_vesk_runtime", kAsync, {"profileId"}),
      not_yet<OptStr>("stop_managed_vesk_runtime", kAsync, {"profileId"}),
      not_yet<OptStr>("probe_managed_vesk_runtime", kAsync, {"profileId"}),
      not_yet<OptStr>("diagnose_managed_vesk_connectivity", kAsync, {"profileId"}),
      not_yet<OptStr>("repair_managed_vesk_connectivity", kAsync, {"profileId"}),
      not_yet<OptStr>("get_managed_vesk_runtime_logs_summary", kSync, {"profileId"}),

      // PDF layout engine.
      not_yet<>("get_pdf2zh_status", kSync, {}),
      not_yet<Record>("install_pdf2zh_pack", kAsync, {"options"}),
      not_yet<>("cancel_pdf2zh_install", kAsync, {}),
      not_yet<>("get_pdf2zh_install_progress", kAsync, {}),
      not_yet<>("prewarm_pdf2zh_worker", kAsync, {}),
      not_yet<>("get_pdf2zh_worker_status", kSync, {}),
      not_yet<>("get_pdf2zh_prepare_cache_status", kSync, {}),

      // Onboarding and local data.
      not_yet<>("get_onboarding_decision", kAsync, {}),
      not_yet<Record>("complete_onboarding_and_open_main", kAsync, {"request"}),
      not_yet<>("reopen_onboarding_window", kAsync, {}),
      not_yet<>("clear_kestrin_local_data", kAsync, {}),
  };
}

}  // namespace kestrin_app
