// The command table's section of jobs and documents: the store, import, export and
// translation files.
#include "app/command_sections.h"
#include "kestrin_jobs/deletion.h"
#include "kestrin_jobs/export.h"
#include "kestrin_jobs/import.h"
#include "kestrin_jobs/jobs.h"
#include "store/revisions.h"
#include "store/translation_files.h"
#include "vesk_api/translation_runs.h"

namespace kestrin_app::command_sections {

namespace deletion = kestrin_jobs::deletion;
namespace export_ = kestrin_jobs::export_;
namespace import = kestrin_jobs::import;
namespace jobs = kestrin_jobs::jobs;
namespace translation_files = kestrin_store::translation_files;

// Gives the rows for stored jobs and their files as a new vector, with no state kept here. Five of
// the 21 rows are kAsync besides none of the plain edits: deleting a job, importing one document
// and the three pickers. Deleting a single file of a job, by contrast, is kSync, so the two
// deletions differ in mode as well as in keys. The command helper and both mode constants come
// from app/command_sections.h, which is why they need no qualifier inside this namespace.
std::vector<bridge::Command> job_commands() {
  // The handlers come from several modules, so a row's group does not tell where its code lives:
  // saving translation segments goes to vesk_api, although ensuring and loading the same
  // translation files go to the store. The file keys are distinct too: fileId, sourceFileId and
  // translationFileId are separate names, and a caller must send the one its row lists. An empty
  // key list, as for list_kestrin_jobs, still has to be written, since the handler is the fourth
  // argument. The underscore in export_ is needed because export is a C++ keyword.
  return {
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
      command("save_kestrin_segments", kSync, {"jobId", "segments", "baseRevision"},
              &jobs::save_kestrin_segments),
      command("create_welcome_document", kSync, {}, &import::create_welcome_document),
      command("create_blank_txt_document", kSync, {"filename"}, &import::create_blank_txt_document),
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
              &kestrin_store::create_kestrin_translation_revision),
  };
}

}  // namespace kestrin_app::command_sections
