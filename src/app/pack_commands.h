#pragma once

#include <expected>
#include <optional>
#include <string>

#include "common/command_value.h"
#include "kestrin_jobs/pdf_cancel_state.h"
#include "managed_pdf2zh/install.h"
#include "managed_pdf2zh/install_registry.h"
#include "managed_pdf2zh/status.h"
#include "shell/app_handle.h"

// The layout pack commands as the application offers them: they know about
// PDF runs, which the pack's own floor does not.
namespace kestrin_app::pack_commands {

// The refusal of a pack install while a PDF translation runs.
inline constexpr const char* kPdfRunActiveMessage =
    "PDF 翻译正在进行，不能安装或重新安装 PDF 组件。请先暂停翻译或等它完成。";

// `install_pdf2zh_pack`: refused while a PDF run is live, and no run is
// admitted while the install runs: replacing the pack stops the layout worker,
// which would end a running translation.
std::expected<managed_pdf2zh::install::Pdf2zhInstallResult, kestrin_common::Error>
install_pdf2zh_pack(std::optional<managed_pdf2zh::install::Pdf2zhInstallOptions> options,
                    const kestrin_shell::AppHandle& app,
                    managed_pdf2zh::Pdf2zhInstallRegistry& registry,
                    kestrin_jobs::PdfTranslationCancelState& runs);

// `get_pdf2zh_status`: the pack's status with `pdfRunActive` added, so the
// pack panel can say why it does not offer a reinstall.
std::expected<managed_pdf2zh::status::Pdf2zhPackStatus, std::string> get_pdf2zh_status(
    const kestrin_shell::AppHandle& app, kestrin_jobs::PdfTranslationCancelState& runs);

}  // namespace kestrin_app::pack_commands
