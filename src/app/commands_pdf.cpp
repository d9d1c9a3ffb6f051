// The command table's section of PDF documents: page images, snapshots, pre-parse, runs
// and export.
#include "app/command_sections.h"
#include "kestrin_jobs/pdf_cancel_state.h"
#include "kestrin_jobs/pdf_export.h"
#include "kestrin_jobs/pdf_files.h"
#include "kestrin_jobs/pdf_preparse.h"
#include "kestrin_jobs/pdf_repair.h"
#include "kestrin_jobs/pdf_run.h"
#include "kestrin_jobs/pdf_run_control.h"
#include "kestrin_jobs/pdf_snapshot.h"
#include "pdf/runtime.h"

namespace kestrin_app::command_sections {

namespace pdf_export = kestrin_jobs::pdf_export;
namespace pdf_files = kestrin_jobs::pdf_files;

std::vector<bridge::Command> pdf_commands() {
  return {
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
      command(
          "translate_kestrin_pdf_pages", kAsync,
          {"jobId", "pageSelection", "targetLang", "veskBaseUrl", "providerId", "providerEndpoint",
           "providerInternalToken", "providerBodyPassword", "sourceLang", "timeoutMs", "force"},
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
      command("probe_pdf_runtime", kSync, {}, &kestrin_pdf::runtime::probe_status),
  };
}

}  // namespace kestrin_app::command_sections
