// The command table's section of onboarding and local data.
#include "app/command_sections.h"
#include "app/local_data_reset.h"
#include "app/onboarding.h"

namespace kestrin_app::command_sections {

// Each entry is kAsync, so its handler runs off the main thread. Only
// complete_onboarding_and_open_main takes an argument, read under the name "request". The page
// calls these by name, so renaming one breaks its callers.
std::vector<bridge::Command> onboarding_commands() {
  return {
      command("get_onboarding_decision", kAsync, {}, &onboarding::get_onboarding_decision),
      command("complete_onboarding_and_open_main", kAsync, {"request"},
              &onboarding::complete_onboarding_and_open_main),
      command("reopen_onboarding_window", kAsync, {}, &onboarding::reopen_onboarding_window),
      command("clear_kestrin_local_data", kAsync, {}, &local_data_reset::clear_kestrin_local_data),
  };
}

}  // namespace kestrin_app::command_sections
