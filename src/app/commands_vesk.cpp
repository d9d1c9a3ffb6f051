// The command table's section of the translation engine: runs, probes and text translation.
#include <tuple>

#include "app/command_sections.h"
#include "vesk_api/run_registry.h"
#include "vesk_api/translation_protocols.h"

namespace kestrin_app::command_sections {

namespace {

// The given command of every translation protocol, in the protocols' order.
template <class CommandOf>
void add_per_protocol(std::vector<bridge::Command>& commands, CommandOf command_of) {
  std::apply([&](const auto&... protocol) { (commands.push_back(command_of(protocol)), ...); },
             vesk_api::kTranslationProtocols);
}

}  // namespace

std::vector<bridge::Command> translation_engine_commands() {
  std::vector<bridge::Command> commands;
  add_per_protocol(commands, [](const auto& protocol) {
    return command(protocol.run_command, kAsync, {"request"}, protocol.run);
  });
  commands.push_back(command("get_vesk_translation_run_status", kSync, {"runId"},
                             &vesk_api::get_vesk_translation_run_status));
  commands.push_back(command("cancel_vesk_translation_run", kSync, {"runId"},
                             &vesk_api::cancel_vesk_translation_run));
  // The probe and text commands always answer a result record.
  add_per_protocol(commands, [](const auto& protocol) {
    return command(protocol.probe_command, kAsync, {"request"}, protocol.probe);
  });
  add_per_protocol(commands, [](const auto& protocol) {
    return command(protocol.translate_command, kAsync, {"request"}, protocol.translate);
  });
  return commands;
}

}  // namespace kestrin_app::command_sections
