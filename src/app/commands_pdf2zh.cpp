// The command table's section of the PDF layout engine: its pack and its worker.
#include "app/command_sections.h"
#include "app/pack_commands.h"
#include "managed_pdf2zh/install.h"
#include "managed_pdf2zh/status.h"
#include "managed_pdf2zh/worker.h"

namespace kestrin_app::command_sections {

// The status reads marked kSync run on the main thread and hold up the window while they work, so
// they must stay quick. The install, its cancel and progress, and the prewarm are kAsync and leave
// that thread free. Pack status and install go through pack_commands, the rest straight to
// managed_pdf2zh.
std::vector<bridge::Command> layout_engine_commands() {
  return {
      command("get_pdf2zh_status", kSync, {}, &pack_commands::get_pdf2zh_status),
      command("install_pdf2zh_pack", kAsync, {"options"}, &pack_commands::install_pdf2zh_pack),
      command("cancel_pdf2zh_install", kAsync, {}, &managed_pdf2zh::cancel_pdf2zh_install),
      command("get_pdf2zh_install_progress", kAsync, {},
              &managed_pdf2zh::get_pdf2zh_install_progress),
      command("prewarm_pdf2zh_worker", kAsync, {}, &managed_pdf2zh::worker::prewarm_pdf2zh_worker),
      command("get_pdf2zh_worker_status", kSync, {},
              &managed_pdf2zh::worker::get_pdf2zh_worker_status),
      command("get_pdf2zh_prepare_cache_status", kSync, {},
              &managed_pdf2zh::worker::get_pdf2zh_prepare_cache_status),
  };
}

}  // namespace kestrin_app::command_sections
