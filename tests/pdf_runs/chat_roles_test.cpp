// The chat roles of a batch-chat run over several page windows: the server
// is given them once per run, before the run's first batch, not once per
// window; a run that follows gives them again.
#include <gtest/gtest.h>

#include <string>

#include "pdf_run_fixture.h"

namespace {

using namespace kestrin_test;

// The roles and the batches the server received, in arrival order: "R" for
// the roles, "C" for a batch.
std::string roles_and_batches(const FakeModelServer& server) {
  std::string trail;
  for (const auto& entry : server.requests()) {
    const std::string path = entry["path"];
    if (path == "/v1/chat/roles") trail += 'R';
    if (path == "/v1/batch/chat") trail += 'C';
  }
  return trail;
}

TEST(PdfRunChatRoles, GivenOncePerRunBeforeItsFirstBatch) {
  PdfRunApp app;
  const std::string job = app.import_pdf(kManual);
  FakeModelServer server;

  // Three windows, on as many workers as the machine gives the run.
  auto first = app.call("translate_kestrin_pdf_pages", translate_args(job, "1-25", server), 300s);
  ASSERT_TRUE(first.contains("ok")) << first;
  const std::string after_first = roles_and_batches(server);
  EXPECT_EQ(after_first.find('R'), 0u) << after_first;
  EXPECT_EQ(after_first.rfind('R'), 0u) << after_first;
  ASSERT_GE(after_first.size(), 4u) << "every window sent batches";
  const Json run = read_json_file(app.job_dir(job) / "pdf_run.zh-CN.json");
  EXPECT_EQ(run["completedPages"].size(), 25u) << run;

  // The next run gives them again at its start, though this process gave the
  // server the same pair before: the server may have been restarted since.
  auto again = app.call("translate_kestrin_pdf_pages",
                        translate_args(job, "3-14", server, /*force=*/true), 300s);
  ASSERT_TRUE(again.contains("ok")) << again;
  const std::string trail = roles_and_batches(server);
  ASSERT_GT(trail.size(), after_first.size() + 1);
  EXPECT_EQ(trail.substr(0, after_first.size() + 1), after_first + "R") << trail;
  EXPECT_EQ(trail.find('R', after_first.size() + 1), std::string::npos) << trail;

  const Json rerun = read_json_file(app.job_dir(job) / "pdf_run.zh-CN.json");
  EXPECT_EQ(rerun["completedPages"].size(), 12u) << rerun;
}

}  // namespace
