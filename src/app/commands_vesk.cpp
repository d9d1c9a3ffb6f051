// The command table's section of the translation engine: runs, probes and text translation.
#include "app/command_sections.h"
#include "vesk_api/lightning_commands.h"
#include "vesk_api/llama_cpp_chat_commands.h"
#include "vesk_api/mobile_batch_chat_commands.h"
#include "vesk_api/run_registry.h"
#include "vesk_api/translation_runs.h"

namespace kestrin_app::command_sections {

std::vector<bridge::Command> translation_engine_commands() {
  return {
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
      command("probe_vesk_llama_cpp_chat", kAsync, {"request"},
              &vesk_api::probe_vesk_llama_cpp_chat),
      command("translate_vesk_texts_with_api", kAsync, {"request"},
              &vesk_api::translate_vesk_texts_with_api),
      command("translate_vesk_mobile_batch_chat_texts", kAsync, {"request"},
              &vesk_api::translate_vesk_mobile_batch_chat_texts),
      command("translate_vesk_llama_cpp_chat_texts", kAsync, {"request"},
              &vesk_api::translate_vesk_llama_cpp_chat_texts),
  };
}

}  // namespace kestrin_app::command_sections
