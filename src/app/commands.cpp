#include "app/commands.h"

#include <utility>

#include "app/command_sections.h"

namespace kestrin_app {

std::vector<bridge::Command> command_table() {
  namespace sections = command_sections;
  std::vector<bridge::Command> table;
  table.reserve(70);
  for (auto* section : {sections::job_commands, sections::pdf_commands,
                        sections::translation_engine_commands, sections::managed_runtime_commands,
                        sections::layout_engine_commands, sections::onboarding_commands}) {
    for (auto& entry : section()) table.push_back(std::move(entry));
  }
  return table;
}

}  // namespace kestrin_app
