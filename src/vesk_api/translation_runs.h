#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/record_fields.h"
#include "shell/app_handle.h"
#include "store/path.h"
#include "store/translation_files.h"
#include "vesk_api/run_registry.h"

// The three translation runs, one per model-server protocol. Each translates
// the chosen segments of one translation file of a job batch by batch, reports
// every step in the run registry, saves the translation file after every step,
// and answers only when it has ended: with its final status, or with a message
// when it could not start or a save or status change failed. A failed or
// cancelled run answers its status, not an error.
//
// Each start blocks the calling thread (a pool thread) for the whole run.
// Only one live run may work on a translation file, and a run id that belongs
// to a live run cannot be reused until that run has ended.
namespace vesk_api {

// start_vesk_translation_run: lightning batch completions.
struct VeskTranslationRunStartRequest {
  std::string run_id;
  std::string job_id;
  std::string translation_file_id;
  std::vector<std::string> source_segment_ids;
  std::string base_url;
  std::string endpoint;
  std::string internal_token;
  std::string body_password;
  std::uint64_t timeout_ms = 0;
  std::optional<std::string> source_lang;
  std::string target_lang;
  std::uint64_t batch_size = 0;
};
constexpr auto record_table(std::type_identity<VeskTranslationRunStartRequest>) {
  namespace rf = kestrin_common::record_fields;
  return rf::table("VeskTranslationRunStartRequest",
                   rf::field("runId", &VeskTranslationRunStartRequest::run_id),
                   rf::field("jobId", &VeskTranslationRunStartRequest::job_id),
                   rf::field("translationFileId", &VeskTranslationRunStartRequest::translation_file_id),
                   rf::field("sourceSegmentIds", &VeskTranslationRunStartRequest::source_segment_ids),
                   rf::field("baseUrl", &VeskTranslationRunStartRequest::base_url),
                   rf::field("endpoint", &VeskTranslationRunStartRequest::endpoint),
                   rf::field("internalToken", &VeskTranslationRunStartRequest::internal_token),
                   rf::field("bodyPassword", &VeskTranslationRunStartRequest::body_password),
                   rf::field("timeoutMs", &VeskTranslationRunStartRequest::timeout_ms),
                   rf::field("sourceLang", &VeskTranslationRunStartRequest::source_lang),
                   rf::field("targetLang", &VeskTranslationRunStartRequest::target_lang),
                   rf::field("batchSize", &VeskTranslationRunStartRequest::batch_size));
}

// start_vesk_mobile_batch_chat_run: batch chat.
struct VeskMobileBatchChatRunStartRequest {
  std::string run_id;
  std::string job_id;
  std::string translation_file_id;
  std::vector<std::string> source_segment_ids;
  std::string base_url;
  std::uint64_t timeout_ms = 0;
  std::optional<std::string> source_lang;
  std::string target_lang;
  std::uint64_t batch_size = 0;  // 0: no bound of the caller's own
};
constexpr auto record_table(std::type_identity<VeskMobileBatchChatRunStartRequest>) {
  namespace rf = kestrin_common::record_fields;
  return rf::table("VeskMobileBatchChatRunStartRequest",
                   rf::field("runId", &VeskMobileBatchChatRunStartRequest::run_id),
                   rf::field("jobId", &VeskMobileBatchChatRunStartRequest::job_id),
                   rf::field("translationFileId", &VeskMobileBatchChatRunStartRequest::translation_file_id),
                   rf::field("sourceSegmentIds", &VeskMobileBatchChatRunStartRequest::source_segment_ids),
                   rf::field("baseUrl", &VeskMobileBatchChatRunStartRequest::base_url),
                   rf::field("timeoutMs", &VeskMobileBatchChatRunStartRequest::timeout_ms),
                   rf::field("sourceLang", &VeskMobileBatchChatRunStartRequest::source_lang),
                   rf::field("targetLang", &VeskMobileBatchChatRunStartRequest::target_lang),
                   rf::field("batchSize", &VeskMobileBatchChatRunStartRequest::batch_size));
}

// start_vesk_llama_cpp_chat_run: llama.cpp completion.
struct VeskLlamaCppChatRunStartRequest {
  std::string run_id;
  std::string job_id;
  std::string translation_file_id;
  std::vector<std::string> source_segment_ids;
  std::string base_url;
  std::uint64_t timeout_ms = 0;
  std::optional<std::string> source_lang;
  std::string target_lang;
  std::uint64_t batch_size = 0;  // 0: no bound of the caller's own
};
constexpr auto record_table(std::type_identity<VeskLlamaCppChatRunStartRequest>) {
  namespace rf = kestrin_common::record_fields;
  return rf::table("VeskLlamaCppChatRunStartRequest",
                   rf::field("runId", &VeskLlamaCppChatRunStartRequest::run_id),
                   rf::field("jobId", &VeskLlamaCppChatRunStartRequest::job_id),
                   rf::field("translationFileId", &VeskLlamaCppChatRunStartRequest::translation_file_id),
                   rf::field("sourceSegmentIds", &VeskLlamaCppChatRunStartRequest::source_segment_ids),
                   rf::field("baseUrl", &VeskLlamaCppChatRunStartRequest::base_url),
                   rf::field("timeoutMs", &VeskLlamaCppChatRunStartRequest::timeout_ms),
                   rf::field("sourceLang", &VeskLlamaCppChatRunStartRequest::source_lang),
                   rf::field("targetLang", &VeskLlamaCppChatRunStartRequest::target_lang),
                   rf::field("batchSize", &VeskLlamaCppChatRunStartRequest::batch_size));
}

std::expected<VeskTranslationRunStartRequest, std::string> from_command_arg(
    const nlohmann::json& value, std::type_identity<VeskTranslationRunStartRequest>);
std::expected<VeskMobileBatchChatRunStartRequest, std::string> from_command_arg(
    const nlohmann::json& value, std::type_identity<VeskMobileBatchChatRunStartRequest>);
std::expected<VeskLlamaCppChatRunStartRequest, std::string> from_command_arg(
    const nlohmann::json& value, std::type_identity<VeskLlamaCppChatRunStartRequest>);

std::expected<VeskTranslationRunStatus, std::string> start_vesk_translation_run(
    const VeskTranslationRunStartRequest& request, const kestrin_shell::AppHandle& app,
    VeskTranslationRunRegistry& registry);
std::expected<VeskTranslationRunStatus, std::string> start_vesk_mobile_batch_chat_run(
    const VeskMobileBatchChatRunStartRequest& request, const kestrin_shell::AppHandle& app,
    VeskTranslationRunRegistry& registry);
std::expected<VeskTranslationRunStatus, std::string> start_vesk_llama_cpp_chat_run(
    const VeskLlamaCppChatRunStartRequest& request, const kestrin_shell::AppHandle& app,
    VeskTranslationRunRegistry& registry);

// The batch cap of a batch-chat run: the largest supported size, bounded by the
// caller's size when that is above 0; never below 1.
std::size_t mobile_batch_chat_cap(const std::vector<std::uint32_t>& supported_sizes,
                                  std::uint64_t batch_size);
// The batch cap of a llama.cpp run: the caller's size when it is above 0 and
// within the server's parallel slots, else the slots; never below 1.
std::size_t llama_cpp_chat_cap(std::uint64_t batch_size, std::size_t parallel);

// The command `save_kestrin_translation_segments`: the interface's edits of a
// translation file, saved only while no run writes that file (see
// LiveRunClaim::acquire_for_save).
std::expected<kestrin_store::translation_files::KestrinTranslationFileBundle, std::string>
save_kestrin_translation_segments(const kestrin_store::path::JobsRoot& jobs,
                                  const std::string& job_id,
                                  const std::string& translation_file_id,
                                  const std::vector<TranslationSegment>& segments,
                                  VeskTranslationRunRegistry& registry);

}  // namespace vesk_api
