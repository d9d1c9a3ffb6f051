// The code of every failure the interface tells apart, as the real
// `kestrin --headless` answers it: `{"id":…,"err":"<message>","code":"<code>"}`,
// the message as before. Status records the interface reads carry the code of
// what keeps them from being ready.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/headless_driver.h"
#include "support/temp_dir.h"

namespace {

using kestrin_test::HeadlessDriver;
using kestrin_test::TempDir;
using nlohmann::json;
namespace fs = std::filesystem;

// Each test gets a temporary home of its own and one headless process started in it. home_ is
// declared before kestrin_, and members are destroyed in reverse order, so the driver goes first,
// while its directory is still there.
class ErrorCodesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Written before the driver is made, so that the application finds onboarding already
    // completed when it starts. This order is also why the driver is held by pointer: it can only
    // be built here, once the file exists.
    kestrin_test::write_file(home_.path() / "xdg-data/com.kestrin.desktop/onboarding.json",
                             R"({"completed":true,"completedAt":null,"skippedLocalInstall":true})");
    kestrin_ = std::make_unique<HeadlessDriver>(home_.path());
  }

  HeadlessDriver& kestrin() { return *kestrin_; }
  const fs::path& home() const { return home_.path(); }

 private:
  TempDir home_;
  std::unique_ptr<HeadlessDriver> kestrin_;
};

// One row of the table below: `what` only labels a failure, `command` and `args` are sent as they
// are, and `code` is compared in every row.
struct Refusal {
  const char* what;
  std::string command;
  json args;
  const char* code;
  const char* message;  // nullptr: any message
};

TEST_F(ErrorCodesE2E, EveryRefusalTheInterfaceTellsApartCarriesItsCode) {
  // A job to refuse things about: the welcome document, a text job.
  const json welcome = kestrin().call("create_welcome_document");
  ASSERT_TRUE(welcome.contains("ok")) << welcome;
  const std::string job_id = welcome["ok"]["job"]["id"];
  // A text file one byte over the import limit.
  const fs::path big = home() / "big.txt";
  // 5 * 1024 * 1024 is 5,242,880, so the file holds 5,242,881 letters of one byte each: the
  // smallest size that has to be refused.
  kestrin_test::write_file(big, std::string(5 * 1024 * 1024 + 1, 'a'));

  // The rows run in order against one process and one job. The run without a target language sends
  // a single blank instead of leaving the key out, so it is the value that is refused. The same
  // missing job is "not-found" when loaded but "internal" when its pages are counted: the code
  // belongs to the command as well as to the cause.
  const std::vector<Refusal> refusals = {
      {"an unknown command", "no_such_command", json::object(), "not-found",
       "command no_such_command not found"},
      {"an argument of the wrong type",
       "load_kestrin_job",
       {{"jobId", 5}},
       "invalid-input",
       nullptr},
      {"a missing argument", "load_kestrin_job", json::object(), "invalid-input", nullptr},
      {"a job that does not exist",
       "load_kestrin_job",
       {{"jobId", "job-404-gone"}},
       "not-found",
       "项目不存在。"},
      {"a window on a file the job does not have",
       "load_kestrin_job",
       {{"jobId", job_id}, {"window", {{"fileId", "file-404"}, {"blocks", 1}}}},
       "not-found",
       "当前文件不存在。"},
      {"a save over a newer revision",
       "save_kestrin_segments",
       {{"jobId", job_id}, {"segments", json::array()}, {"baseRevision", "0"}},
       "conflict",
       "项目已在别处保存过新的修改，当前内容已过期。请重新加载项目后再保存。"},
      {"a file over the import limit",
       "import_kestrin_document_from_path",
       {{"path", big.string()}},
       "limit-exceeded",
       "文件超过 5 MB，当前原型暂不导入超大文件。"},
      {"an import of a folder as a file",
       "import_kestrin_document_from_path",
       {{"path", (home() / "folder.txt").string()}},
       "invalid-input",
       nullptr},
      {"a start of a runtime that is not installed", "start_managed_vesk_runtime", json::object(),
       "runtime-not-ready", nullptr},
      {"a PDF run without a target language",
       "translate_kestrin_pdf_pages",
       {{"jobId", job_id},
        {"pageSelection", "1"},
        {"targetLang", " "},
        {"veskBaseUrl", "http://127.0.0.1:9"}},
       "invalid-input",
       "请选择目标语言。"},
      {"a PDF run on a text job",
       "translate_kestrin_pdf_pages",
       {{"jobId", job_id},
        {"pageSelection", "1"},
        {"targetLang", "zh-CN"},
        {"veskBaseUrl", "http://127.0.0.1:9"}},
       "invalid-input",
       nullptr},
      {"a page count of a job that does not exist",
       "count_kestrin_pdf_pages",
       {{"jobId", "job-404-gone"}, {"kind", "source"}},
       "internal",
       nullptr},
  };
  // The table holds this path only as text, so the folder need not exist until the loop runs. Its
  // name ends like a text file's, which leaves being a folder as what sets it apart.
  fs::create_directories(home() / "folder.txt");
  for (const auto& r : refusals) {
    const json answer = kestrin().call(r.command, r.args);
    // An answer without "err" ends the test at that row, while a wrong code or message is noted
    // and the next row still runs.
    ASSERT_TRUE(answer.contains("err")) << r.what << ": " << answer;
    // An answer without the key reads as "", which matches no row, so a missing code fails as a
    // mismatch.
    EXPECT_EQ(answer.value("code", ""), r.code) << r.what << ": " << answer;
    if (r.message != nullptr) {
      EXPECT_EQ(answer["err"], r.message) << r.what;
    }
  }
}

TEST_F(ErrorCodesE2E, APackThatIsNotInstalledSaysSoByCodeInBothStatuses) {
  const json status = kestrin().call("get_pdf2zh_status");
  ASSERT_TRUE(status.contains("ok")) << status;
  EXPECT_EQ(status["ok"]["state"], "not-installed");
  EXPECT_EQ(status["ok"]["code"], "pack-missing") << status;

  // The worker cannot start without the pack; its status says why by code.
  const json warmed = kestrin().call("prewarm_pdf2zh_worker");
  // Either outcome will do. What counts is that the attempt has been answered before the worker's
  // status is asked for.
  ASSERT_TRUE(warmed.contains("ok") || warmed.contains("err")) << warmed;
  const json worker = kestrin().call("get_pdf2zh_worker_status");
  ASSERT_TRUE(worker.contains("ok")) << worker;
  EXPECT_EQ(worker["ok"]["state"], "not-installed") << worker;
  EXPECT_EQ(worker["ok"]["code"], "pack-missing") << worker;
}

// The line is valid JSON with a readable id, and only "cmd" has the wrong type. The refusal can
// therefore be addressed to request 900.
TEST_F(ErrorCodesE2E, ARefusedRequestLineIsInvalidInput) {
  kestrin().send_line(R"({"id":900,"cmd":7})");
  const auto answer = kestrin().wait_answer(900);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->value("code", ""), "invalid-input") << *answer;
}

}  // namespace
