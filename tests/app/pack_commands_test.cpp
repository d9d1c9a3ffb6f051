// The layout pack commands as the application offers them: no install while a
// PDF translation runs, and no translation admitted while an install runs.
#include "app/pack_commands.h"

#include <gtest/gtest.h>

#include <future>

#include "fakes/mirror_server.h"
#include "support/app_harness.h"

namespace kestrin_test {
namespace {

using kestrin_app::pack_commands::kPdfRunActiveMessage;
using Admission = kestrin_jobs::PdfTranslationCancelState::Admission;

TEST(PackCommands, AnInstallIsRefusedWhileAPdfRunIsLiveAndTheStatusSaysSo) {
  AppHarness harness;
  kestrin_jobs::PdfTranslationCancelState runs;
  managed_pdf2zh::Pdf2zhInstallRegistry registry;
  ASSERT_EQ(runs.try_begin_pdf_run(kestrin_jobs::pdf_run_key("job-1", "zh-CN"), "run-1"),
            Admission::Admitted);

  auto status = kestrin_app::pack_commands::get_pdf2zh_status(harness.app, runs);
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(status->pdf_run_active, true);

  managed_pdf2zh::install::Pdf2zhInstallOptions options;
  options.repair = true;
  const auto refused =
      kestrin_app::pack_commands::install_pdf2zh_pack(options, harness.app, registry, runs);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kestrin_common::Error(kestrin_common::ErrorCode::Busy,
                                                   std::string(kPdfRunActiveMessage)));
  // Refused before the installer: its progress never moved.
  EXPECT_EQ(registry.snapshot().phase, managed_pdf2zh::install::Pdf2zhInstallPhase::Idle);
  // The run goes on, still the live one.
  EXPECT_TRUE(runs.is_live(kestrin_jobs::pdf_run_key("job-1", "zh-CN")));

  runs.end_run();
  status = kestrin_app::pack_commands::get_pdf2zh_status(harness.app, runs);
  EXPECT_EQ(status->pdf_run_active, false);
}

TEST(PackCommands, NoPdfRunIsAdmittedWhileAnInstallRuns) {
  AppHarness harness;
  kestrin_jobs::PdfTranslationCancelState runs;
  managed_pdf2zh::Pdf2zhInstallRegistry registry;
  // A download that stalls keeps the install running until it is cancelled.
  MirrorServer server;
  server.serve("/pack.tar.gz", {.body = std::string(4096, 'x'), .stall_after = 1024});
  managed_pdf2zh::install::Pdf2zhInstallOptions options;
  options.repair = true;
  options.pack_url = server.url("/pack.tar.gz");
  options.pack_sha256 = std::string(64, '0');
  auto install = std::async(std::launch::async, [&] {
    return kestrin_app::pack_commands::install_pdf2zh_pack(options, harness.app, registry, runs);
  });
  // Wait until the download has begun.
  while (server.bytes_sent("/pack.tar.gz") < 1024) std::this_thread::yield();
  EXPECT_EQ(runs.try_begin_pdf_run(kestrin_jobs::pdf_run_key("job-1", "zh-CN"), "run-1"),
            Admission::Closed);
  managed_pdf2zh::cancel_pdf2zh_install(registry);
  server.release_stalls();
  EXPECT_FALSE(install.get().has_value());
  // Admission opens again once the install has ended.
  EXPECT_EQ(runs.try_begin_pdf_run(kestrin_jobs::pdf_run_key("job-1", "zh-CN"), "run-1"),
            Admission::Admitted);
  runs.end_run();
}

}  // namespace
}  // namespace kestrin_test
