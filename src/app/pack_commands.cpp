/*
 * Puts the state of PDF runs in front of the layout pack's install and status calls. Both commands
 * are handed that state by their caller: the install closes its admission and refuses while a run
 * is live, the status query only reads it.
 */
#include "app/pack_commands.h"

#include <nlohmann/json.hpp>

#include "managed_pdf2zh/status.h"

namespace kestrin_app::pack_commands {

std::expected<managed_pdf2zh::install::Pdf2zhInstallResult, kestrin_common::Error>
install_pdf2zh_pack(std::optional<managed_pdf2zh::install::Pdf2zhInstallOptions> options,
                    const kestrin_shell::AppHandle& app,
                    managed_pdf2zh::Pdf2zhInstallRegistry& registry,
                    kestrin_jobs::PdfTranslationCancelState& runs) {
  // Admission closes first, so no run can start between the check and the end
  // of the install.
  const auto hold = runs.close_admission();
  if (runs.run_active()) {
    return kestrin_common::fail(kestrin_common::ErrorCode::Busy, std::string(kPdfRunActiveMessage));
  }
  // `hold` is destroyed after the result is built, so admission stays closed for the whole
  // install.
  return managed_pdf2zh::install_pdf2zh_pack(app, registry, options);
}

std::expected<managed_pdf2zh::status::Pdf2zhPackStatus, std::string> get_pdf2zh_status(
    const kestrin_shell::AppHandle& app, kestrin_jobs::PdfTranslationCancelState& runs) {
  auto status = managed_pdf2zh::status::get_pdf2zh_status(app);
  if (!status) return status;
  status->pdf_run_active = runs.run_active();
  return status;
}

}  // namespace kestrin_app::pack_commands
