#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/command_value.h"
#include "common/error.h"
#include "kestrin_jobs/pdf_cancel_state.h"
#include "pdf/page_state.h"
#include "pdf/unit_translation.h"
#include "shell/app_handle.h"

// The PDF translation run of a job language: the command that translates pages
// of a PDF job, the model-server configuration a run (and the pre-parse of its
// first window) hands to the page windows, and how many pages one window takes.
//
// One run owns its language: from the command's first step until its last, the
// run key (job id + language directory) is the cancel state's live run, and no
// one else writes that language's page state, run state or page files. The
// run's own writes never make a job folder that has gone.
namespace kestrin_jobs {

using kestrin_pdf::pdf2zh_invoke::PdfUnitProviderConfig;

// The three provider ids the interface sends.
inline constexpr std::string_view kLightningProviderId = "vesk-lightning-contents";
inline constexpr std::string_view kBatchChatProviderId = "vesk-mobile-batch-chat";
inline constexpr std::string_view kLlamaCppProviderId = "llama-cpp-chat-completions";

// The lightning endpoint used when none is given.
inline constexpr std::string_view kDefaultLightningEndpoint = "/v1/batch/completions";

// Overrides the lightning chunk size (1..1000 pages; anything else is ignored).
inline constexpr const char* kLightningChunkSizeVariable = "KESTRIN_PDF_LIGHTNING_PAGE_CHUNK_SIZE";

// The provider configuration of a run. `base_url` and `endpoint` come trimmed.
// A known provider id decides the protocol; without one (or with an id this
// build does not know), a non-empty endpoint means the lightning protocol and
// an empty one batch chat. Only the lightning form keeps the token and the
// password. Never fails.
PdfUnitProviderConfig shim_provider_from_parts(std::string_view base_url,
                                               const std::optional<std::string>& provider_id,
                                               std::string_view endpoint,
                                               const std::optional<std::string>& internal_token,
                                               const std::optional<std::string>& body_password,
                                               std::uint64_t timeout_ms);

// The provider id that stands for a configuration's protocol.
std::string_view provider_id_of(const PdfUnitProviderConfig& config);

// Pages per page window. Lightning runs of at most 30 pages go as one window
// (or in windows of the size the environment variable sets, at most 1000);
// everything else goes in windows of 10.
std::size_t pdf_run_chunk_size_for_provider_id(const std::optional<std::string>& provider_id,
                                               std::size_t pages_to_process);
std::size_t pdf_run_chunk_size_for_provider(const PdfUnitProviderConfig& config,
                                            std::size_t pages_to_process);

// The arguments of `translate_kestrin_pdf_pages`.
struct TranslatePdfPagesRequest {
  std::string job_id;
  std::string page_selection;
  std::string target_lang;
  std::string vesk_base_url;
  std::optional<std::string> provider_id;
  std::optional<std::string> provider_endpoint;
  std::optional<std::string> provider_internal_token;  // never logged or stored
  std::optional<std::string> provider_body_password;   // never logged or stored
  std::optional<std::string> source_lang;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<bool> force;
};

// How long a command waits for a job's deletion (or the local-data reset) to
// reopen admission before it gives up.
inline constexpr std::chrono::seconds kAdmissionReopenWait{10};

inline constexpr std::string_view kPdfRunBusyMessage = "已有 PDF 翻译正在进行，请先停止当前翻译。";
inline constexpr std::string_view kPdfRunCancelledMessage = "已取消 PDF 翻译。";
inline constexpr std::string_view kBlankTargetLangMessage = "请选择目标语言。";

// The command: translates the selected pages into one language and answers
// the language's page state as the run left it (compact JSON), or one message.
// Runs on the pool and blocks it for the whole run.
std::expected<kestrin_pdf::page_state::PdfPageTranslationState, kestrin_common::Error>
translate_kestrin_pdf_pages(const kestrin_shell::AppHandle& app, TranslatePdfPagesRequest request,
                            PdfTranslationCancelState& runs);

// The same with the arguments as the command bridge reads them.
std::expected<kestrin_pdf::page_state::PdfPageTranslationState, kestrin_common::Error>
translate_kestrin_pdf_pages_command(const kestrin_shell::AppHandle& app, std::string job_id,
                                    std::string page_selection, std::string target_lang,
                                    std::string vesk_base_url,
                                    std::optional<std::string> provider_id,
                                    std::optional<std::string> provider_endpoint,
                                    std::optional<std::string> provider_internal_token,
                                    std::optional<std::string> provider_body_password,
                                    std::optional<std::string> source_lang,
                                    std::optional<std::uint64_t> timeout_ms,
                                    std::optional<bool> force, PdfTranslationCancelState& runs);

}  // namespace kestrin_jobs
