// The PDF road of a document import: checked, copied and recorded as a job
// with its metadata and an import trace; refused PDFs leave nothing behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pdf/source_state.h"
#include "kestrin_jobs/import.h"
#include "store/store.h"
#include "support/headless_driver.h"
#include "support/pdf_fixtures.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using kestrin_test::PdfSpec;
using kestrin_test::TempDir;

// Members are built in declaration order: the resource variable is set before any import runs, and
// dir_ must stay above root_, which is derived from it.
class PdfImport : public ::testing::Test {
 protected:
  kestrin_test::ScopedEnv resources_{"KESTRIN_RESOURCE_DIR",
                                     std::string(KESTRIN_TEST_RESOURCE_DIR)};
  TempDir dir_;
  fs::path root_ = dir_ / "jobs";
  // Inputs are written under dir_ but beside root_, so whatever appears in root_ came from an
  // import. The folder has to exist because fs::is_empty throws on a missing path.
  void SetUp() override { fs::create_directories(root_); }
};

TEST_F(PdfImport, BecomesAJobWithItsCopyMetadataAndTrace) {
  const auto pdf = kestrin_test::write_pdf(dir_ / "in" / "Report 2024.pdf",
                                           PdfSpec{.page_texts = {"one", "two", "three"}});
  const auto bundle = kestrin_jobs::import::import_kestrin_document_from_path(root_, pdf.string());
  ASSERT_TRUE(bundle.has_value()) << bundle.error();
  EXPECT_EQ(bundle->job.format, "pdf");
  EXPECT_EQ(bundle->job.filename, "Report 2024.pdf");
  EXPECT_EQ(bundle->job.source_path, pdf.string());
  EXPECT_EQ(bundle->job.status, "ready");
  // ASSERT stops the test here, since the next line reads element 0 and would be out of bounds on
  // an empty list.
  ASSERT_EQ(bundle->job.source_files.size(), 1u);
  EXPECT_EQ(bundle->job.source_files[0].format, "pdf");
  EXPECT_TRUE(bundle->document.blocks.empty());
  EXPECT_TRUE(bundle->segments.empty());
  EXPECT_EQ(bundle->document.id, "document-" + bundle->job.id);

  const fs::path job = root_ / bundle->job.id;
  EXPECT_EQ(kestrin_test::read_file(job / "source.pdf"), kestrin_test::read_file(pdf));
  const auto metadata = kestrin_pdf::source_state::read_pdf_source_metadata(job);
  // The outer value says that the read succeeded, the inner one that a record was there; both are
  // needed before the double dereference below.
  ASSERT_TRUE(metadata.has_value() && metadata->has_value());
  EXPECT_EQ((*metadata)->page_count, 3u);
  EXPECT_EQ((*metadata)->filename, "Report 2024.pdf");
  EXPECT_EQ((*metadata)->imported_at, bundle->job.created_at);
  // The fingerprint is the seven characters of "sha256:" followed by 64 hex digits, 71 in all.
  EXPECT_EQ((*metadata)->source_fingerprint.size(), 7u + 64u);

  std::ifstream timeline(job / "diagnostics" / "pdf-timeline.jsonl");
  std::string line;
  // One line is read, so the completed import has to be the first event in the timeline.
  ASSERT_TRUE(std::getline(timeline, line));
  const Json event = Json::parse(line);
  EXPECT_EQ(event["phase"], "import");
  EXPECT_EQ(event["event"], "import.completed");
  EXPECT_EQ(event["jobId"], bundle->job.id);
  EXPECT_EQ(event["details"]["pageCount"], 3);
  EXPECT_EQ(event["details"]["fileBytes"], fs::file_size(pdf));
  EXPECT_EQ(event["details"]["sourceFilename"], "Report 2024.pdf");
  EXPECT_TRUE(event["durationMs"].is_number_unsigned());

  // Loading through the store checks what was written to disk, not just the bundle the import
  // handed back.
  const auto loaded = kestrin_store::store::load_job_bundle(root_, bundle->job.id);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->document.format, "pdf");
}

TEST_F(PdfImport, RefusedPdfsLeaveNoJob) {
  // 501 pages is one more than the limit of 500 that the expected message names.
  std::vector<std::string> many(501, "p");
  const auto too_many = kestrin_test::write_pdf(dir_ / "many.pdf", PdfSpec{.page_texts = many});
  const auto plain = kestrin_test::write_pdf(dir_ / "plain.pdf", PdfSpec{});
  const fs::path locked = dir_ / "locked.pdf";
  // qpdf takes the user password, the owner password and the key length, and "--" closes the
  // encryption options. It exits with 3 on mere warnings, so those fail the setup too.
  ASSERT_EQ(kestrin_test::run_tool("/usr/bin/qpdf", {"--encrypt", "u", "o", "256", "--",
                                                     plain.string(), locked.string()})
                .exit_code,
            0);
  kestrin_test::write_file(dir_ / "empty.pdf", kestrin_test::make_empty_page_tree_pdf());
  struct Case {
    fs::path path;
    std::string message;
  };
  const Case cases[] = {
      {too_many, "PDF 超过当前版本的处理上限：页数 501，当前上限是 500 页。"},
      {locked, "这份 PDF 加了密码，当前版本暂不支持加密 PDF 的翻译。"},
      {dir_ / "empty.pdf", "PDF 文件解析失败：文档里没有任何页面。"},
  };
  for (const auto& c : cases) {
    const auto got =
        kestrin_jobs::import::import_kestrin_document_from_path(root_, c.path.string());
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().message, c.message);
  }
  // Checked once after the loop, this covers all three refusals: neither a job folder nor an index
  // may be left in root_.
  EXPECT_TRUE(fs::is_empty(root_));
}

// A PDF another producer wrote (object and cross-reference streams, compressed
// content) goes through the real application: it imports, lists and loads.
TEST(PdfImportEndToEnd, ARealPdfImportsListsAndLoadsOverHeadless) {
  TempDir home;
  const auto plain = kestrin_test::write_pdf(
      home / "plain.pdf", PdfSpec{.page_texts = {"Alpha page", "Beta page"}, .outlines = true});
  const fs::path real = home / "docs" / "real.pdf";
  fs::create_directories(real.parent_path());
  ASSERT_EQ(kestrin_test::run_tool("/usr/bin/qpdf",
                                   {"--object-streams=generate", "--compress-streams=y",
                                    plain.string(), real.string()})
                .exit_code,
            0);

  kestrin_test::HeadlessDriver app(home.path());
  const Json probe = app.call("probe_pdf_runtime", Json::object());
  // The key is asserted first because operator[] on a const Json object must not be used with a
  // key that is absent.
  ASSERT_TRUE(probe.contains("ok")) << probe.dump();
  EXPECT_EQ(probe["ok"]["pdfium_lib_loaded"], true) << probe.dump();
  EXPECT_TRUE(probe["ok"]["error"].is_null());

  const Json imported = app.call("import_kestrin_document_from_path", {{"path", real.string()}});
  ASSERT_TRUE(imported.contains("ok")) << imported.dump();
  const std::string job_id = imported["ok"]["job"]["id"];
  EXPECT_EQ(imported["ok"]["job"]["format"], "pdf");

  const Json listed = app.call("list_kestrin_jobs", Json::object());
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  ASSERT_EQ(listed["ok"].size(), 1u);
  EXPECT_EQ(listed["ok"][0]["id"], job_id);

  const Json loaded = app.call("load_kestrin_job", {{"jobId", job_id}});
  ASSERT_TRUE(loaded.contains("ok")) << loaded.dump();
  EXPECT_EQ(loaded["ok"]["document"]["format"], "pdf");
  EXPECT_EQ(loaded["ok"]["job"]["sourceFiles"][0]["filename"], "real.pdf");

  const Json refused = app.call("import_kestrin_document_from_path",
                                {{"path", (home / "docs").string() + "/missing.pdf"}});
  ASSERT_TRUE(refused.contains("err")) << refused.dump();
}

}  // namespace

namespace {

// The file to import is replaced by a much larger one right after the import
// first opens it: what becomes the job must be the file that was checked.
// The swap is made while the system holds that first open back (a permission
// event), so every later open by name finds the replacement.
TEST_F(PdfImport, AFileReplacedWhileTheImportRunsIsNotWhatGetsIn) {
  // One page against 600: the replacement differs in bytes and in page count, and it is over the
  // 500-page limit, so checking it instead would refuse the import.
  const auto small = kestrin_test::write_pdf(dir_ / "in" / "doc.pdf", PdfSpec{});
  std::vector<std::string> many(600, "p");
  const auto large = kestrin_test::write_pdf(dir_ / "large.pdf", PdfSpec{.page_texts = many});
  // Read before the watch is set: afterwards this open would itself wait for an answer that no
  // thread is there to give, and after the swap the name leads to the large file.
  const std::string original = kestrin_test::read_file(small);

  // Permission events need a content-class group and elevated rights, so where the call fails the
  // test is skipped instead of failed.
  const int watch = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
  if (watch < 0) GTEST_SKIP() << "no permission events here: " << std::strerror(errno);
  // The mark sits on the small file's inode, not on its name. The file renamed over it carries no
  // mark, so later opens by name go through although the thread reads just once.
  ASSERT_EQ(::fanotify_mark(watch, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, small.c_str()), 0);
  std::thread swapper([&] {
    alignas(fanotify_event_metadata) char buffer[4096];
    ssize_t got = ::read(watch, buffer, sizeof buffer);
    if (got <= 0) return;
    // The rename comes before the answer: the importing thread is still blocked in its open, which
    // already refers to the old inode, and cannot go on until FAN_ALLOW is written.
    fs::rename(large, small);
    for (auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
         FAN_EVENT_OK(event, got); event = FAN_EVENT_NEXT(event, got)) {
      fanotify_response answer{event->fd, FAN_ALLOW};
      // The opener stays blocked until this answer arrives. The event also brought its own open
      // descriptor, which the loop has to close.
      [[maybe_unused]] auto n = ::write(watch, &answer, sizeof answer);
      ::close(event->fd);
    }
  });

  const auto bundle = kestrin_jobs::import::import_kestrin_document_from_path(root_, small.string());
  // The thread uses the watch descriptor, so it is joined before that is closed.
  swapper.join();
  ::close(watch);
  ASSERT_TRUE(bundle.has_value()) << bundle.error();
  EXPECT_EQ(kestrin_test::read_file(root_ / bundle->job.id / "source.pdf"), original);
  const auto metadata = kestrin_pdf::source_state::read_pdf_source_metadata(
      root_ / bundle->job.id);
  ASSERT_TRUE(metadata && *metadata);
  EXPECT_EQ((*metadata)->page_count, 1u);
}

}  // namespace
