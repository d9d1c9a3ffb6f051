// The command table's section of the managed model runtime: install, start, stop and
// diagnose.
#include "app/command_sections.h"
#include "managed_vesk/diagnostics.h"
#include "managed_vesk/hardware.h"
#include "managed_vesk/install.h"
#include "managed_vesk/lifecycle.h"
#include "managed_vesk/status.h"
#include "vesk_api/mobile_batch_chat_commands.h"

namespace kestrin_app::command_sections {

// Gives the 12 runtime rows as a new vector. Three are kSync: the install plan, the hardware
// support and the logs summary. The status query is kAsync like start, stop and probe, so it
// should not be taken for a plain read on account of its name.
std::vector<bridge::Command> managed_runtime_commands() {
  // Cancelling an install and reading its progress take no keys, so a caller cannot name a profile
  // there, while start, stop and the probes take profileId. Starting is the one row whose handler
  // is in vesk_api, hence the include from that module beside the managed_vesk headers.
  return {
      command("get_managed_vesk_runtime_status", kAsync, {"profileId"},
              &managed_vesk::get_managed_vesk_runtime_status),
      command("get_managed_vesk_install_plan", kSync, {"profileId"},
              &managed_vesk::get_managed_vesk_install_plan),
      command("get_managed_vesk_hardware_support", kSync, {},
              &managed_vesk::get_managed_vesk_hardware_support),
      command("install_managed_vesk_runtime", kAsync, {"options"},
              &managed_vesk::install_managed_vesk_runtime),
      command("cancel_managed_vesk_install", kAsync, {},
              &managed_vesk::cancel_managed_vesk_install),
      command("get_managed_vesk_install_progress", kAsync, {},
              &managed_vesk::get_managed_vesk_install_progress),
      command("start_managed_vesk_runtime", kAsync, {"profileId"},
              &vesk_api::start_managed_vesk_runtime),
      command("stop_managed_vesk_runtime", kAsync, {"profileId"},
              &managed_vesk::stop_managed_vesk_runtime),
      command("probe_managed_vesk_runtime", kAsync, {"profileId"},
              &managed_vesk::probe_managed_vesk_runtime),
      command("diagnose_managed_vesk_connectivity", kAsync, {"profileId"},
              &managed_vesk::diagnose_managed_vesk_connectivity),
      command("repair_managed_vesk_connectivity", kAsync, {"profileId"},
              &managed_vesk::repair_managed_vesk_connectivity),
      command("get_managed_vesk_runtime_logs_summary", kSync, {"profileId"},
              &managed_vesk::get_managed_vesk_runtime_logs_summary),
  };
}

}  // namespace kestrin_app::command_sections
