/*
 * Carries out one translation run from request to final status for each of three model-server
 * protocols, and guards the saving of edited segments. Each start checks its request, obtains an
 * ActiveRun from run_driver and, inside run_to_end, cuts the selected segments into index batches.
 * run_batches then works through these with a BatchProtocol whose translate callback makes the
 * server call and returns a BatchReply. The starts differ in how batches are sized and in what the
 * server needs beforehand. They share the registry, which holds the run's status, and the run's
 * cancel flag, which the translate callbacks pass on to the provider.
 */
#include "vesk_api/translation_runs.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "common/managed_llama_cpp.h"
#include "common/strict_json.h"
#include "common/text.h"
#include "vesk_providers/lightning.h"
#include "vesk_api/run_driver.h"
#include "vesk_providers/llama_cpp_chat.h"
#include "vesk_providers/mobile_batch_chat.h"
#include "vesk_providers/wire_json.h"

namespace vesk_api {

namespace {

namespace sj = kestrin_common::strict_json;
using run_driver::ActiveRun;
using run_driver::BatchProtocol;
using run_driver::BatchReply;
using run_driver::RunTarget;

// Returned by all three starts before start_run is called, so a blank id never reaches the
// registry.
constexpr std::string_view kBlankRunId = "翻译运行 id 不能为空。";

using RunResult = std::expected<VeskTranslationRunStatus, std::string>;

// A template because the three request structs are unrelated types that merely share these field
// names.
template <class Request>
RunTarget target_of(const Request& request) {
  // The braces fill RunTarget by position. Several of the fields are plain strings, so two swapped
  // ones would still compile; keep this order in step with RunTarget.
  return RunTarget{request.run_id, request.job_id, request.translation_file_id,
                   request.source_segment_ids, request.target_lang};
}

// The selected segments as index batches, planned by length (batch chat and
// llama.cpp).
std::vector<std::vector<std::size_t>> planned_batches(const ActiveRun& run, std::size_t cap) {
  // measures[i] belongs to run.selected[i], so the planned indices can be used on the selection
  // directly. Neither list may be filtered or reordered on its own.
  std::vector<std::size_t> measures;
  measures.reserve(run.selected.size());
  for (const auto& segment : run.selected) {
    measures.push_back(kestrin_common::text::scalar_count(segment.source_text));
  }
  // Both cap functions in this file return at least 1, so the planner is never asked for batches
  // of size 0.
  return vesk_providers::mobile_batch_chat::plan_batch_indices(measures, cap);
}

// The line is passed as an argument to a fixed "%s" format, so a percent sign inside it is printed
// and not interpreted.
void write_cancel_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// The standard error lines of a local-server run (`client` being
// "mobile_batch_chat" or "llama_cpp_chat") at a cancel seen between batches.
void write_cancel_lines(BatchProtocol& protocol, std::string_view client) {
  // The callbacks outlive this function, so they capture `client` by value. That copies only the
  // view, not its characters: callers must pass text that lasts as long as the protocol, as the
  // string literals below do.
  protocol.on_cancel_before = [client](std::size_t i, std::size_t n) {
    write_cancel_line(
        fmt::format("[vesk-cancel] {}: cancel before batch #{} (of {})", client, i, n));
  };
  protocol.on_cancel_after = [client](std::size_t i, bool ok) {
    write_cancel_line(fmt::format(
        "[vesk-cancel] {}: cancel after batch #{} translate_batch returned ok={}", client, i, ok));
  };
}

}  // namespace

// ---- Request readers -----------------------------------------------------------

std::expected<VeskTranslationRunStartRequest, std::string> from_command_arg(
    const nlohmann::json& value, std::type_identity<VeskTranslationRunStartRequest>) {
  // The unnamed type_identity parameter is only a tag. The three readers take the same JSON and
  // differ in return type, which C++ cannot overload on, so the tag selects the request type.
  return vesk_providers::wire::read_request<VeskTranslationRunStartRequest>(value);
}

std::expected<VeskMobileBatchChatRunStartRequest, std::string> from_command_arg(
    const nlohmann::json& value, std::type_identity<VeskMobileBatchChatRunStartRequest>) {
  return vesk_providers::wire::read_request<VeskMobileBatchChatRunStartRequest>(value);
}

std::expected<VeskLlamaCppChatRunStartRequest, std::string> from_command_arg(
    const nlohmann::json& value, std::type_identity<VeskLlamaCppChatRunStartRequest>) {
  return vesk_providers::wire::read_request<VeskLlamaCppChatRunStartRequest>(value);
}

// ---- Caps ------------------------------------------------------------------------

std::size_t mobile_batch_chat_cap(const std::vector<std::uint32_t>& supported_sizes,
                                  std::uint64_t batch_size) {
  // Sizes {1, 4, 8} with batch_size 6 give 6, which need not be a supported size itself; with
  // batch_size 0 or 20 they give 8. An empty list leaves the cap at 0, which the last line raises
  // to 1.
  std::uint64_t cap = 0;
  for (const auto size : supported_sizes) cap = std::max<std::uint64_t>(cap, size);
  if (batch_size > 0) cap = std::min(cap, batch_size);
  return static_cast<std::size_t>(std::max<std::uint64_t>(cap, 1));
}

std::size_t llama_cpp_chat_cap(std::uint64_t batch_size, std::size_t parallel) {
  const std::uint64_t slots = parallel;
  // A batch_size above the slots falls back to the slots. With 4 slots, batch_size 3 gives 3,
  // while 0 and 9 both give 4. With 0 slots no nonzero batch_size fits, so the cap becomes 0 and
  // the next line makes it 1.
  const std::uint64_t cap = (batch_size != 0 && batch_size <= slots) ? batch_size : slots;
  return static_cast<std::size_t>(std::max<std::uint64_t>(cap, 1));
}

// ---- Lightning ---------------------------------------------------------------------

RunResult start_vesk_translation_run(const VeskTranslationRunStartRequest& request,
                                const kestrin_shell::AppHandle& app,
                                VeskTranslationRunRegistry& registry) {
  if (kestrin_common::text::is_blank(request.run_id))
    return std::unexpected(std::string(kBlankRunId));
  // This run has no server-side size to fall back on, and the batch loop below takes the index
  // modulo batch_size, so 0 must be refused here. The other two runs read 0 as no bound.
  if (request.batch_size == 0) return std::unexpected(std::string("翻译批次大小必须大于 0。"));
  auto run = run_driver::start_run(app, registry, target_of(request));
  if (!run) return std::unexpected(std::move(run.error()));
  // With nothing selected, the status from start_run is already the answer and no server is
  // contacted.
  if (run->selected.empty()) return run->status;
  return run_driver::run_to_end(registry, *run, [&]() -> RunResult {
    // Consecutive batches of the caller's size, in "segments.json" order.
    std::vector<std::vector<std::size_t>> batches;
    for (std::size_t i = 0; i < run->selected.size(); ++i) {
      // Index 0 always opens a batch, so back() is valid on the first pass. Five segments with
      // batch_size 2 become {0,1}, {2,3}, {4}.
      if (i % request.batch_size == 0) batches.emplace_back();
      batches.back().push_back(i);
    }

    // Everything except the texts is the same for the whole run, so the call is filled once and
    // each batch replaces only `texts`.
    vesk_providers::lightning::LightningCall call;
    call.context = fmt::format("lightning-run:{}:{}:{}", request.run_id, request.job_id,
                               request.translation_file_id);
    call.base_url = request.base_url;
    call.endpoint = request.endpoint;
    call.internal_token = request.internal_token;
    call.body_password = request.body_password;
    call.source_lang = request.source_lang.value_or("en");
    call.target_lang = request.target_lang;
    call.timeout_ms = request.timeout_ms;

    BatchProtocol protocol;
    // The first placeholder takes the number of translations returned, the second the number of
    // texts in the batch.
    protocol.count_mismatch_format = "VESK API 返回 {} 条译文，但本批有 {} 条文本。";
    protocol.translate = [&](const std::vector<std::string>& texts) {
      // `call` is shared by all batches through the reference capture, so this callback must not
      // run for two batches at once.
      call.texts = texts;
      auto result = vesk_providers::lightning::request_translations_for_language_pair_with_cancel(call, run->cancel_flag);
      return BatchReply{result.ok, std::move(result.message), std::move(result.translations)};
    };
    return run_driver::run_batches(registry, *run, batches, protocol);
  });
}

// ---- Batch chat ----------------------------------------------------------------------

RunResult start_vesk_mobile_batch_chat_run(const VeskMobileBatchChatRunStartRequest& request,
                                      const kestrin_shell::AppHandle& app,
                                      VeskTranslationRunRegistry& registry) {
  namespace chat = vesk_providers::mobile_batch_chat;
  if (kestrin_common::text::is_blank(request.run_id))
    return std::unexpected(std::string(kBlankRunId));
  auto run = run_driver::start_run(app, registry, target_of(request));
  if (!run) return std::unexpected(std::move(run.error()));
  if (run->selected.empty()) return run->status;
  return run_driver::run_to_end(registry, *run, [&]() -> RunResult {
    const std::string source_lang = request.source_lang.value_or("en");
    // One config serves the size query, the role setup and each batch, so all of them address the
    // same server with the same timeout.
    const chat::BatchChatConfig config{request.base_url, request.timeout_ms};
    // A preparation step failed: the run is failed with the message, which the
    // command also answers as its error.
    auto fail_run = [&](std::string message) -> RunResult {
      // The message is copied into the status change because it is still needed as the command's
      // error below. If the change itself fails, that error is answered instead.
      if (auto changed =
              update_run_status(registry, request.run_id, run_change::FailedWithMessage{message});
          !changed) {
        return std::unexpected(std::move(changed.error()));
      }
      return std::unexpected(std::move(message));
    };

    // Cancels seen during preparation end through cancel_without_batch, because run_batches has
    // not started and cannot handle them yet.
    if (run->cancel_flag.is_cancelled()) {
      write_cancel_line(
          "[vesk-cancel] mobile_batch_chat: cancel set before query_supported_batch_sizes");
      return run_driver::cancel_without_batch(registry, *run);
    }
    // The query is not given the cancel flag, so a cancel raised meanwhile is looked at only after
    // the query has returned.
    auto sizes = chat::query_supported_batch_sizes(config);
    if (!sizes) {
      // An error with the flag set counts as a cancel, so a run the user stopped is not reported
      // as failed.
      if (run->cancel_flag.is_cancelled()) {
        write_cancel_line(
            "[vesk-cancel] mobile_batch_chat: cancel during query_supported_batch_sizes");
        return run_driver::cancel_without_batch(registry, *run);
      }
      return fail_run(fmt::format("无法获取 /v1/batch/supported_batch_sizes: {}", sizes.error()));
    }
    const std::size_t cap = mobile_batch_chat_cap(*sizes, request.batch_size);

    // Setting the roles once before planning lets a server that refuses them fail the run before
    // any segment is tried. This call does take the cancel flag, so its error may simply be the
    // cancel.
    auto roles =
        chat::set_chat_roles_for_pair(config, source_lang, request.target_lang, run->cancel_flag);
    if (!roles) {
      if (run->cancel_flag.is_cancelled()) {
        write_cancel_line("[vesk-cancel] mobile_batch_chat: cancel during set_chat_roles_for_pair");
        return run_driver::cancel_without_batch(registry, *run);
      }
      return fail_run(fmt::format("设置 /v1/chat/roles 失败: {}", roles.error()));
    }

    const auto batches = planned_batches(*run, cap);
    const std::string context = fmt::format("mobile-run:{}:{}:{}", request.run_id, request.job_id,
                                            request.translation_file_id);
    BatchProtocol protocol;
    // The roles are server-wide state that a probe or another run may change
    // between batches, so every batch goes out under the server's exchange
    // lock, preceded by the roles again whenever the server is not known to
    // still hold this run's pair.
    protocol.translate = [&](const std::vector<std::string>& texts) {
      auto result = chat::translate_batch_for_pair(config, texts, source_lang, request.target_lang,
                                                   run->cancel_flag, context,
                                                   chat::Roles::SendUnlessHeld);
      // Two levels of failure meet here: no result at all means that the roles could not be set,
      // while a result with ok false means that the translation itself failed and brings its own
      // message.
      if (!result) {
        return BatchReply{false, fmt::format("设置 /v1/chat/roles 失败: {}", result.error()), {}};
      }
      return BatchReply{result->ok, std::move(result->message), std::move(result->translations)};
    };
    write_cancel_lines(protocol, "mobile_batch_chat");
    return run_driver::run_batches(registry, *run, batches, protocol);
  });
}

// ---- llama.cpp --------------------------------------------------------------------------

RunResult start_vesk_llama_cpp_chat_run(const VeskLlamaCppChatRunStartRequest& request,
                                   const kestrin_shell::AppHandle& app,
                                   VeskTranslationRunRegistry& registry) {
  namespace llama = vesk_providers::llama_cpp_chat;
  if (kestrin_common::text::is_blank(request.run_id))
    return std::unexpected(std::string(kBlankRunId));
  auto run = run_driver::start_run(app, registry, target_of(request));
  if (!run) return std::unexpected(std::move(run.error()));
  if (run->selected.empty()) return run->status;
  return run_driver::run_to_end(registry, *run, [&]() -> RunResult {
    const std::string source_lang = request.source_lang.value_or("en");
    // Every segment of a batch is one concurrent request, so a batch never holds
    // more segments than the server has parallel slots.
    const std::size_t cap =
        llama_cpp_chat_cap(request.batch_size, kestrin_common::managed_llama_cpp::settings_from_env().parallel);
    const auto batches = planned_batches(*run, cap);
    // Unlike the other contexts this one also names the language pair, for example
    // "llama-cpp-run:r1:j1:f1:en->zh".
    const std::string context =
        fmt::format("llama-cpp-run:{}:{}:{}:{}->{}", request.run_id, request.job_id,
                    request.translation_file_id, source_lang, request.target_lang);

    BatchProtocol protocol;
    protocol.count_mismatch_format = "llama.cpp 返回 {} 条译文，但本批有 {} 条文本。";
    // A failed batch is not an error of this callback: ok and message travel in the BatchReply,
    // and run_batches decides what becomes of the run.
    protocol.translate = [&](const std::vector<std::string>& texts) {
      auto result = llama::translate_batch(request.base_url, request.timeout_ms, source_lang,
                                           request.target_lang, texts, context, run->cancel_flag);
      return BatchReply{result.ok, std::move(result.message), std::move(result.translations)};
    };
    write_cancel_lines(protocol, "llama_cpp_chat");
    return run_driver::run_batches(registry, *run, batches, protocol);
  });
}

std::expected<kestrin_store::translation_files::KestrinTranslationFileBundle, std::string>
save_kestrin_translation_segments(const kestrin_store::path::JobsRoot& jobs,
                                  const std::string& job_id,
                                  const std::string& translation_file_id,
                                  const std::vector<TranslationSegment>& segments,
                                  VeskTranslationRunRegistry& registry) {
  // `held` must stay a named local: it then lives until the save in the return statement has
  // finished. A temporary would be destroyed before the file is written.
  auto held = LiveRunClaim::acquire_for_save(registry, job_id, translation_file_id);
  if (!held) return std::unexpected(std::move(held.error()));
  // The qualification selects the store's function, which has the same name as this one.
  return kestrin_store::translation_files::save_kestrin_translation_segments(
      jobs, job_id, translation_file_id, segments);
}

}  // namespace vesk_api
