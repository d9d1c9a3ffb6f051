// A stand-in application for the kill test of forced runs: translates pages of
// a job again, forced, with the lightning protocol, and kills itself with
// SIGKILL just before the given step of its file writes (every step of every
// atomic write and page install counts, from 1). Prints the number of steps it
// went through when it was not killed.
//
//   forced_run_driver <data dir> <job id> <pages> <base url> <kill at step, 0: never>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "app/headless_shell.h"
#include "common/atomic_file.h"
#include "common/thread_pool.h"
#include "kestrin_jobs/pdf_cancel_state.h"
#include "kestrin_jobs/pdf_run.h"
#include "managed_pdf2zh/worker_state.h"
#include "shell/app_handle.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr,
                 "usage: forced_run_driver <data dir> <job id> <pages> <base url> <step>\n");
    return 2;
  }
  const long kill_at = std::stol(argv[5]);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  kestrin_app::HeadlessShell::Options options;
  options.output_fd = null_fd;
  options.data_dir_override = std::filesystem::path(argv[1]);
  kestrin_app::HeadlessShell shell(options);
  kestrin_shell::StateRegistry states;
  kestrin_common::ThreadPool pool(2);
  kestrin_shell::AppHandle app(shell, states, pool);
  (void)states.manage(std::make_shared<managed_pdf2zh::WorkerState>());
  kestrin_jobs::PdfTranslationCancelState runs;

  std::atomic<long> steps{0};
  kestrin_common::atomic_file::set_fault_hook(
      [&](kestrin_common::atomic_file::Step, const std::filesystem::path&) {
        if (++steps == kill_at) ::kill(::getpid(), SIGKILL);
        return 0;
      });

  kestrin_jobs::TranslatePdfPagesRequest request;
  request.job_id = argv[2];
  request.page_selection = argv[3];
  request.target_lang = "zh-CN";
  request.vesk_base_url = argv[4];
  request.provider_id = std::string(kestrin_jobs::kLightningProviderId);
  request.timeout_ms = 60000;
  request.force = true;
  const auto done = kestrin_jobs::translate_kestrin_pdf_pages(app, request, runs);
  kestrin_common::atomic_file::set_fault_hook({});
  managed_pdf2zh::shutdown_worker(app);
  std::printf("%ld\n", steps.load());
  if (!done) std::fprintf(stderr, "%s\n", done.error().message.c_str());
  return done ? 0 : 1;
}
