#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <tuple>

#include "shell/app_handle.h"
#include "vesk_api/lightning_commands.h"
#include "vesk_api/llama_cpp_chat_commands.h"
#include "vesk_api/mobile_batch_chat_commands.h"
#include "vesk_api/run_registry.h"
#include "vesk_api/translation_runs.h"

// The model-server protocols a translation can go through, one declaration
// each: the names of its three commands and the functions behind them. The
// command table registers every protocol's commands from here (each takes one
// argument, "request", and is asynchronous), so a further protocol is one entry
// below, its three request records (request_fields.h) and its client.
namespace vesk_api {

template <class RunRequestT, class ProbeRequestT, class ProbeResultT, class TranslateRequestT,
          class TranslateResultT>
struct TranslationProtocol {
  using RunRequest = RunRequestT;
  using ProbeRequest = ProbeRequestT;
  using ProbeResult = ProbeResultT;
  using TranslateRequest = TranslateRequestT;
  using TranslateResult = TranslateResultT;

  // Starts a run over a translation file and answers when it has ended.
  std::string_view run_command;
  // Checks that the server answers usable translations.
  std::string_view probe_command;
  // Translates the given texts in one go, without a job or a run.
  std::string_view translate_command;

  std::expected<VeskTranslationRunStatus, std::string> (*run)(const RunRequest&,
                                                              const kestrin_shell::AppHandle&,
                                                              VeskTranslationRunRegistry&);
  ProbeResult (*probe)(const ProbeRequest&);
  TranslateResult (*translate)(const TranslateRequest&);
};

// Lightning batch completions.
inline constexpr TranslationProtocol kLightningProtocol{
    .run_command = "start_vesk_translation_run",
    .probe_command = "probe_vesk_translation_api",
    .translate_command = "translate_vesk_texts_with_api",
    .run = &start_vesk_translation_run,
    .probe = &probe_vesk_translation_api,
    .translate = &translate_vesk_texts_with_api,
};

// Batch chat.
inline constexpr TranslationProtocol kMobileBatchChatProtocol{
    .run_command = "start_vesk_mobile_batch_chat_run",
    .probe_command = "probe_vesk_mobile_batch_chat",
    .translate_command = "translate_vesk_mobile_batch_chat_texts",
    .run = &start_vesk_mobile_batch_chat_run,
    .probe = &probe_vesk_mobile_batch_chat,
    .translate = &translate_vesk_mobile_batch_chat_texts,
};

// llama.cpp completion.
inline constexpr TranslationProtocol kLlamaCppChatProtocol{
    .run_command = "start_vesk_llama_cpp_chat_run",
    .probe_command = "probe_vesk_llama_cpp_chat",
    .translate_command = "translate_vesk_llama_cpp_chat_texts",
    .run = &start_vesk_llama_cpp_chat_run,
    .probe = &probe_vesk_llama_cpp_chat,
    .translate = &translate_vesk_llama_cpp_chat_texts,
};

// Every protocol, in the order the command table lists their commands.
inline constexpr std::tuple kTranslationProtocols{kLightningProtocol, kMobileBatchChatProtocol,
                                                  kLlamaCppChatProtocol};

}  // namespace vesk_api
