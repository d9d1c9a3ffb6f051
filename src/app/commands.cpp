/*
 * Builds the list through which the web interface reaches the native handlers, one row per
 * command. A row joins a public name, a run mode, the JSON-style argument keys and a pointer to a
 * handler defined in another module, so no command's work is done here. Control passes through
 * once per call of the function: it makes the rows and hands them back, keeping no state between
 * calls. Whatever a handler needs beyond its keyed arguments, such as the shared state of the
 * delete command, is not written in its row. The includes bring in the declarations whose
 * signatures give the keys their types.
 */
#include "app/commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/local_data_reset.h"
#include "app/onboarding.h"
#include "app/pack_commands.h"
#include "common/command_value.h"
#include "kestrin_jobs/export.h"
#include "pdf/runtime.h"
#include "kestrin_jobs/import.h"
#include "kestrin_jobs/deletion.h"
#include "kestrin_jobs/jobs.h"
#include "kestrin_jobs/pdf_cancel_state.h"
#include "kestrin_jobs/pdf_run.h"
#include "kestrin_jobs/pdf_run_control.h"
#include "kestrin_jobs/pdf_export.h"
#include "kestrin_jobs/pdf_files.h"
#include "kestrin_jobs/pdf_preparse.h"
#include "kestrin_jobs/pdf_repair.h"
#include "kestrin_jobs/pdf_snapshot.h"
#include "store/revisions.h"
#include "store/translation_files.h"
#include "managed_pdf2zh/install.h"
#include "managed_pdf2zh/status.h"
#include "managed_pdf2zh/worker.h"
#include "managed_vesk/diagnostics.h"
#include "managed_vesk/hardware.h"
#include "managed_vesk/install.h"
#include "managed_vesk/lifecycle.h"
#include "managed_vesk/status.h"
#include "vesk_api/lightning_commands.h"
#include "vesk_api/llama_cpp_chat_commands.h"
#include "vesk_api/mobile_batch_chat_commands.h"
#include "vesk_api/run_registry.h"
#include "vesk_api/translation_runs.h"

namespace kestrin_app {

namespace {

using bridge::command;
using bridge::Mode;
using bridge::not_yet;
namespace deletion = kestrin_jobs::deletion;
namespace export_ = kestrin_jobs::export_;
namespace import = kestrin_jobs::import;
namespace jobs = kestrin_jobs::jobs;
namespace pdf_export = kestrin_jobs::pdf_export;
namespace pdf_files = kestrin_jobs::pdf_files;
namespace translation_files = kestrin_jobs::translation_files;
using Str = std::string;
using OptStr = std::optional<std::string>;
using OptU64 = std::optional<std::uint64_t>;
using OptBool = std::optional<bool>;
using U32 = std::uint32_t;

// Mode for handlers that may run where the call arrives. It suits work that needs no renderer:
// read_kestrin_pdf_bytes has it, while count_kestrin_pdf_pages, with the same keys jobId and kind,
// does not, because counting opens the PDF in the renderer. The name of a command does not tell
// its mode: get_pdf2zh_status is kSync but get_managed_vesk_runtime_status is kAsync, and
// cancel_vesk_translation_run is kSync but cancel_pdf2zh_install is kAsync. Check the row itself
// before relying on either. Both constants are private to this file; the section files take theirs
// from app/command_sections.h, so a change here does not reach them.
constexpr Mode kSync = Mode::Sync;
// Mode for handlers that must stay off the main thread. The need can be indirect:
// export_kestrin_translated_pdf writes a file, yet it is kAsync because it first counts the
// source's pages with the renderer. So when a kSync handler gains a step that counts or draws PDF
// pages, its row has to change to kAsync in the same edit, or that step would hold up the main
// thread. The mode is chosen per row, not per group: import_kestrin_document_from_path is kAsync
// and import_kestrin_project_from_directory beside it is kSync.
constexpr Mode kAsync = Mode::Async;

}  // namespace

// Returns a new vector by value on each call, so a caller may change or keep its copy without
// touching another's. The rows are written as a braced list, and a vector copies its elements out
// of such a list, so bridge::Command has to stay copyable; a member that can only be moved would
// stop this function from compiling. Nothing here sorts the rows or drops repeats: a row entered
// twice stays in the result twice. The names are plain strings, so the compiler does not notice a
// misspelt or repeated one, while a missing handler fails to build.
std::vector<bridge::Command> command_table() {
  // The groups hold 21, 15, 11, 12, 7 and 4 rows, which gives the 70 that app/commands.h states;
  // adding or removing a row makes that number stale. Moving a row changes the printed bindings.
  // The string is the name callers use and may differ from the handler's: probe_pdf_runtime calls
  // probe_status, and list_kestrin_jobs calls list_kestrin_jobs_text. Keys belong to their own row
  // and should not be copied from a similar one: the source page image reads pageIndex, the
  // translated one pageNumber. When a handler's parameters change, its keys must change too.
  return {
      // Jobs and documents.
      command("list_kestrin_jobs", kSync, {}, &jobs::list_kestrin_jobs_text),
      command("load_kestrin_job", kSync, {"jobId", "window"}, &jobs::load_kestrin_job),
      command("rename_kestrin_job", kSync, {"jobId", "name"}, &jobs::rename_kestrin_job),
      // The argument comes before the shared state, so a call without `jobId`
      // is refused for its argument first.
      command("delete_kestrin_job", kAsync, {"jobId"}, &deletion::delete_kestrin_job),
      command("delete_kestrin_job_file", kSync, {"jobId", "fileId"},
              &jobs::delete_kestrin_job_file),
      command("update_txt_source_file", kSync, {"jobId", "fileId", "contents"},
              &import::update_txt_source_file),
      command("update_kestrin_job_file_languages", kSync,
              {"jobId", "fileId", "sourceLang", "targetLang"},
              &jobs::update_kestrin_job_file_languages),
      command("save_kestrin_segments", kSync, {"jobId", "segments"}, &jobs::save_kestrin_segments),
      command("create_welcome_document", kSync, {}, &import::create_welcome_document),
      command("create_blank_txt_document", kSync, {"filename"},
              &import::create_blank_txt_document),
      command("import_kestrin_document_from_path", kAsync, {"path"},
              &import::import_kestrin_document_from_path),
      command("import_kestrin_project_from_directory", kSync, {"path"},
              &import::import_kestrin_project_from_directory),
      command("pick_kestrin_import_path", kAsync, {}, &import::pick_kestrin_import_path),
      command("pick_kestrin_import_directory", kAsync, {}, &import::pick_kestrin_import_directory),
      command("pick_kestrin_export_path", kAsync, {"defaultFilename", "format"},
              &export_::pick_kestrin_export_path),
      command("export_kestrin_job_file", kSync, {"jobId", "fileId", "kind", "targetPath"},
              &export_::export_kestrin_job_file),
      command("export_kestrin_translation_file", kSync,
              {"jobId", "translationFileId", "kind", "targetPath"},
              &export_::export_kestrin_translation_file),
      command("ensure_kestrin_translation_file", kSync, {"jobId", "sourceFileId", "targetLang"},
              &translation_files::ensure_kestrin_translation_file),
      command("load_kestrin_translation_file", kSync, {"jobId", "translationFileId"},
              &translation_files::load_kestrin_translation_file),
      command("save_kestrin_translation_segments", kSync,
              {"jobId", "translationFileId", "segments"},
              &vesk_api::save_kestrin_translation_segments),
      command("create_kestrin_translation_revision", kSync,
              {"jobId", "fileId", "reason", "scopeBlockIds"},
              &kestrin_jobs::create_kestrin_translation_revision),

      // PDF.
      command("get_kestrin_pdf_assets", kSync, {"jobId"}, &pdf_files::get_kestrin_pdf_assets),
      command("read_kestrin_pdf_bytes", kSync, {"jobId", "kind"},
              &pdf_files::read_kestrin_pdf_bytes),
      // Page counts and page images are renderer work, which never runs on
      // the main thread (a hostile PDF must not freeze the application).
      command("count_kestrin_pdf_pages", kAsync, {"jobId", "kind"},
              &pdf_files::count_kestrin_pdf_pages),
      command("render_kestrin_pdf_page_as_png", kAsync,
              {"jobId", "kind", "pageIndex", "targetWidth"},
              &pdf_files::render_kestrin_pdf_page_as_png),
      command("render_kestrin_pdf_translated_page_as_png", kAsync,
              {"jobId", "pageNumber", "targetLang", "targetWidth"},
              &pdf_files::render_kestrin_pdf_translated_page_as_png),
      command("get_kestrin_pdf_snapshot", kSync, {"jobId", "targetLang"},
              &kestrin_jobs::get_kestrin_pdf_snapshot),
      command("get_kestrin_pdf_page_status", kSync, {"jobId", "targetLang"},
              &kestrin_jobs::get_kestrin_pdf_page_status),
      command("preparse_kestrin_pdf_pages", kAsync,
              {"jobId", "pageSelection", "targetLang", "providerId", "sourceLang"},
              &kestrin_jobs::pdf_preparse::preparse_kestrin_pdf_pages),
      command("translate_kestrin_pdf_pages", kAsync,
              {"jobId", "pageSelection", "targetLang", "veskBaseUrl", "providerId",
               "providerEndpoint", "providerInternalToken", "providerBodyPassword", "sourceLang",
               "timeoutMs", "force"},
              &kestrin_jobs::translate_kestrin_pdf_pages_command),
      command("pause_kestrin_pdf_run", kSync, {"jobId", "targetLang", "runId"},
              &kestrin_jobs::pause_kestrin_pdf_run),
      command("cancel_kestrin_translated_pdf", kSync, {},
              &kestrin_jobs::cancel_kestrin_translated_pdf),
      // Retired: only the job is looked at; the other arguments are read and ignored.
      command("generate_kestrin_translated_pdf", kAsync,
              {"jobId", "veskBaseUrl", "providerId", "providerEndpoint", "providerInternalToken",
               "providerBodyPassword", "sourceLang", "targetLang", "timeoutMs", "ignoreCache"},
              &pdf_export::generate_kestrin_translated_pdf),
      // On the pool: the export counts the source's pages with the renderer.
      command("export_kestrin_translated_pdf", kAsync, {"jobId", "targetLang", "targetPath"},
              &pdf_export::export_kestrin_translated_pdf),
      command("repair_kestrin_pdf_job", kSync, {"jobId"}, &kestrin_jobs::repair_kestrin_pdf_job),
      // The probe never fails: a binding failure is part of its answer.
      command("probe_pdf_runtime", kSync, {}, &kestrin_jobs::formats::pdf::runtime::probe_status),

      // Translation engine.
      command("start_vesk_translation_run", kAsync, {"request"},
              &vesk_api::start_vesk_translation_run),
      command("start_vesk_mobile_batch_chat_run", kAsync, {"request"},
              &vesk_api::start_vesk_mobile_batch_chat_run),
      command("start_vesk_llama_cpp_chat_run", kAsync, {"request"},
              &vesk_api::start_vesk_llama_cpp_chat_run),
      command("get_vesk_translation_run_status", kSync, {"runId"},
              &vesk_api::get_vesk_translation_run_status),
      command("cancel_vesk_translation_run", kSync, {"runId"},
              &vesk_api::cancel_vesk_translation_run),
      // The probe and text commands always answer a result record.
      command("probe_vesk_translation_api", kAsync, {"request"},
              &vesk_api::probe_vesk_translation_api),
      command("probe_vesk_mobile_batch_chat", kAsync, {"request"},
              &vesk_api::probe_vesk_mobile_batch_chat),
      command("probe_vesk_llama_cpp_chat", kAsync, {"request"}, &vesk_api::probe_vesk_llama_cpp_chat),
      command("translate_vesk_texts_with_api", kAsync, {"request"},
              &vesk_api::translate_vesk_texts_with_api),
      command("translate_vesk_mobile_batch_chat_texts", kAsync, {"request"},
              &vesk_api::translate_vesk_mobile_batch_chat_texts),
      command("translate_vesk_llama_cpp_chat_texts", kAsync, {"request"},
              &vesk_api::translate_vesk_llama_cpp_chat_texts),

      // Managed model runtime.
      command("get_managed_vesk_runtime_status", kAsync, {"profileId"},
              &managed_vesk::get_managed_vesk_runtime_status),
      command("get_managed_vesk_install_plan", kSync, {"profileId"},
              &managed_vesk::get_managed_vesk_install_plan),
      command("get_managed_vesk_hardware_support", kSync, {},
              &managed_vesk::get_managed_vesk_hardware_support),
      command("install_managed_vesk_runtime", kAsync, {"options"},
              &managed_vesk::install_managed_vesk_runtime),
      command("cancel_managed_vesk_install", kAsync, {}, &managed_vesk::cancel_managed_vesk_install),
      command("get_managed_vesk_install_progress", kAsync, {},
              &managed_vesk::get_managed_vesk_install_progress),
      command("start_managed_vesk_runtime", kAsync, {"profileId"},
              &vesk_api::start_managed_vesk_runtime),
      command("stop_managed_vesk_runtime", kAsync, {"profileId"},
              &managed_vesk::stop_managed_vesk_runtime),
      command("probe_managed_vesk_runtime", kAsync, {"profileId"},
              &managed_vesk::probe_managed_vesk_runtime),
      command("diagnose_managed_vesk_connectivity", kAsync, {"profileId"},
              &managed_vesk::diagnose_managed_vesk_connectivity),
      command("repair_managed_vesk_connectivity", kAsync, {"profileId"},
              &managed_vesk::repair_managed_vesk_connectivity),
      command("get_managed_vesk_runtime_logs_summary", kSync, {"profileId"},
              &managed_vesk::get_managed_vesk_runtime_logs_summary),

      // PDF layout engine.
      command("get_pdf2zh_status", kSync, {}, &pack_commands::get_pdf2zh_status),
      command("install_pdf2zh_pack", kAsync, {"options"}, &pack_commands::install_pdf2zh_pack),
      command("cancel_pdf2zh_install", kAsync, {}, &managed_pdf2zh::cancel_pdf2zh_install),
      command("get_pdf2zh_install_progress", kAsync, {},
              &managed_pdf2zh::get_pdf2zh_install_progress),
      command("prewarm_pdf2zh_worker", kAsync, {}, &managed_pdf2zh::worker::prewarm_pdf2zh_worker),
      command("get_pdf2zh_worker_status", kSync, {},
              &managed_pdf2zh::worker::get_pdf2zh_worker_status),
      command("get_pdf2zh_prepare_cache_status", kSync, {},
              &managed_pdf2zh::worker::get_pdf2zh_prepare_cache_status),

      // Onboarding and local data.
      command("get_onboarding_decision", kAsync, {}, &onboarding::get_onboarding_decision),
      command("complete_onboarding_and_open_main", kAsync, {"request"},
              &onboarding::complete_onboarding_and_open_main),
      command("reopen_onboarding_window", kAsync, {}, &onboarding::reopen_onboarding_window),
      command("clear_kestrin_local_data", kAsync, {},
              &local_data_reset::clear_kestrin_local_data),
  };
}

}  // namespace kestrin_app
