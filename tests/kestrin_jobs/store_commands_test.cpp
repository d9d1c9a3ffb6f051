// The four store commands through the real command table.
#include <gtest/gtest.h>

#include <memory>

#include "app/bridge.h"
#include "app/commands.h"
#include "app/headless_shell.h"
#include "pdf/source_state.h"
#include "support/app_harness.h"
#include "vesk_api/run_registry.h"
#include "support/pdf_fixtures.h"
#include "support/scoped_env.h"
#include "store/store_fixture.h"

namespace {

using namespace kestrin_store_test;
namespace shell = kestrin_shell;
using nlohmann::json;

// Runs commands by name through the application's own command table, against a job store in the
// harness's app. The bridge and root members are initialised after the base class, which root
// needs because it is resolved from app.
struct CommandHarness : kestrin_test::AppHarness {
  // The save of translation segments looks at the runs, as the application's
  // registered state.
  CommandHarness() : AppHarness(1) {
    (void)states.manage(std::make_shared<vesk_api::VeskTranslationRunRegistry>());
  }
  kestrin_app::bridge::Bridge bridge{kestrin_app::command_table()};
  fs::path root = *kestrin_store::path::jobs_root(app);

  // The arguments travel as JSON, so decoding errors come back in the result just as domain errors
  // do.
  shell::InvokeResult call(std::string_view name, json args) {
    const auto* cmd = bridge.find(name);
    EXPECT_NE(cmd, nullptr) << name;
    return kestrin_app::bridge::run_guarded(*cmd, app, shell::InvokePayload(std::move(args)));
  }

  // Stores the smallest job the commands can work on: one file, one block and one segment that
  // already has a finished translation. It writes straight to the store, so the commands under
  // test have no part in the setup. A failed ASSERT here returns only from put_job, not from the
  // calling test.
  void put_job() {
    KestrinJobBundle bundle;
    bundle.job = summary("job-1-a");
    bundle.document =
        document("job-1-a", {source_file("file-1")}, {block("b1", "file-1", "Hello")});
    bundle.segments = {segment("b1-segment-1", "b1", "file-1", "Hello", "done", "你好")};
    ASSERT_TRUE(kestrin_store::store::write_job_bundle_sources_in(root, bundle, {}));
  }
};

// The error text is evaluated only when the expectation fails, so a successful result is not asked
// for its error. std::get throws if the result holds something other than JSON text.
json ok_json(const shell::InvokeResult& result) {
  EXPECT_TRUE(result) << result.error();
  return json::parse(std::get<shell::JsonText>(*result).text);
}

TEST(StoreCommands, EnsureSaveLoadRoundTrip) {
  CommandHarness h;
  h.put_job();
  // The file id joins "tr-", the source file id and the language in lower case, so "file-1" and
  // "zh-CN" give "tr-file-1-zh-cn". The later calls rely on that id.
  const auto ensured = ok_json(h.call("ensure_kestrin_translation_file",
                                      {{"jobId", "job-1-a"}, {"sourceFileId", "file-1"},
                                       {"targetLang", "zh-CN"}}));
  EXPECT_EQ(ensured["translationFile"]["id"], "tr-file-1-zh-cn");
  ASSERT_EQ(ensured["segments"].size(), 1u);

  // error and translationHistory are left out on purpose: the saved form below must fill them in
  // as null and an empty list.
  const json segments = json::array({{{"sourceSegmentId", "b1-segment-1"},
                                      {"translatedText", "你好"},
                                      {"targetLang", "zh-CN"},
                                      {"status", "done"},
                                      {"extra", 1}}});
  const auto saved = h.call("save_kestrin_translation_segments",
                            {{"jobId", "job-1-a"}, {"translationFileId", "tr-file-1-zh-cn"},
                             {"segments", segments}});
  const std::string text = std::get<shell::JsonText>(*saved).text;
  // The compact form of the bundle, every key present, the unknown key gone.
  EXPECT_NE(text.find(R"("segments":[{"sourceSegmentId":"b1-segment-1","translatedText":"你好","targetLang":"zh-CN","status":"done","error":null,"translationHistory":[]}])"),
            std::string::npos)
      << text;
  // The only segment is "done", which makes the whole file "translated".
  EXPECT_EQ(ok_json(saved)["translationFile"]["status"], "translated");

  // A separate load shows that the save reached the store and was not merely echoed in its reply.
  const auto loaded = ok_json(h.call("load_kestrin_translation_file",
                                     {{"jobId", "job-1-a"}, {"translationFileId", "tr-file-1-zh-cn"}}));
  EXPECT_EQ(loaded["segments"][0]["translatedText"], "你好");
}

TEST(StoreCommands, ArgumentAndDomainErrors) {
  CommandHarness h;
  h.put_job();
  // No translation file "tr-x" exists, yet the error is about the arguments: they are decoded
  // before the store is consulted.
  const auto bad_segment = h.call("save_kestrin_translation_segments",
                                  {{"jobId", "job-1-a"}, {"translationFileId", "tr-x"},
                                   {"segments", json::array({{{"sourceSegmentId", "s"}}})}});
  ASSERT_FALSE(bad_segment);
  EXPECT_EQ(bad_segment.error().message,
            "invalid args `segments` for command `save_kestrin_translation_segments`: "
            "missing field `targetLang`");
  EXPECT_EQ(bad_segment.error().code, kestrin_common::ErrorCode::InvalidInput);
  // An empty segment list is a valid argument, so this call gets as far as looking for the file.
  const auto unknown = h.call("save_kestrin_translation_segments",
                              {{"jobId", "job-1-a"}, {"translationFileId", "tr-x"},
                               {"segments", json::array()}});
  EXPECT_EQ(unknown.error().message, "译文文件不存在，无法保存。");
  // The reason differs from an accepted one only by its capital letter, so the match is
  // case-sensitive. It is also tested before the job is looked up, since the job does not exist
  // either.
  const auto reason = h.call("create_kestrin_translation_revision",
                             {{"jobId", "no-such-job"}, {"fileId", "file-1"}, {"reason", "Language-change"}});
  EXPECT_EQ(reason.error().message, "历史版本原因不支持。");
}

TEST(StoreCommands, CreateRevisionReturnsTheBundle) {
  CommandHarness h;
  h.put_job();
  const auto bundle = ok_json(h.call("create_kestrin_translation_revision",
                                     {{"jobId", "job-1-a"}, {"fileId", "file-1"},
                                      {"reason", "language-change"}, {"scopeBlockIds", nullptr}}));
  EXPECT_EQ(bundle["schemaVersion"], 1);
  ASSERT_EQ(bundle["translationRevisions"].size(), 1u);
  const auto& r = bundle["translationRevisions"][0];
  EXPECT_EQ(r["reason"], "language-change");
  EXPECT_TRUE(r["scopeBlockIds"].is_null());
  // The revision keeps a snapshot of the translations, keyed by segment id.
  EXPECT_EQ(r["segmentTranslations"], json({{"b1-segment-1", "你好"}}));
  EXPECT_EQ(bundle["job"]["id"], "job-1-a");

  // An empty scope is not the same as null and has to survive as an empty list. The new revision
  // comes second, so revisions are kept oldest first.
  const auto scoped = ok_json(h.call("create_kestrin_translation_revision",
                                     {{"jobId", "job-1-a"}, {"fileId", "file-1"},
                                      {"reason", "selection-retranslation"},
                                      {"scopeBlockIds", json::array()}}));
  EXPECT_EQ(scoped["translationRevisions"][1]["scopeBlockIds"], json::array());
}

TEST(StoreCommands, SingleSourceIsCachedAsMarkdownOrText) {
  // One harness serves all the rows, so the index should list three jobs at the end.
  CommandHarness h;
  const struct {
    const char* format;
    // Only "markdown" gets the .md name; "rst" shows that other text formats fall back to .txt.
    const char* cached;
  } cases[] = {{"markdown", "source.md"}, {"txt", "source.txt"}, {"rst", "source.txt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const std::string id = std::string("job-1-") + c.format;
    KestrinJobBundle bundle;
    bundle.job = summary(id);
    bundle.document = document(id, {source_file("file-1", c.format)}, {});
    bundle.document.format = c.format;
    ASSERT_TRUE(kestrin_store::store::write_job_bundle(h.app, bundle, "# Title\n"));
    EXPECT_EQ(kestrin_test::read_file(h.root / id / c.cached), "# Title\n");
  }
  EXPECT_EQ(kestrin_store::store::read_index(h.root)->jobs.size(), 3u);
}

TEST(StoreCommands, PdfBundleWriteClearsStaleStateCopiesAndRecordsThePdf) {
  // Declared before the harness so that the setting outlasts it: locals are destroyed in reverse
  // order.
  kestrin_test::ScopedEnv resources("KESTRIN_RESOURCE_DIR", std::string(KESTRIN_TEST_RESOURCE_DIR));
  CommandHarness h;
  const fs::path pdf = kestrin_test::write_pdf(h.dir / "in.pdf",
                                               kestrin_test::PdfSpec{.page_texts = {"a", "b"}});
  KestrinJobBundle bundle;
  bundle.job = summary("job-2-pdf");
  bundle.job.format = "pdf";
  // Without a source path on the job, the metadata must record no original path instead of the
  // path of the input PDF.
  bundle.job.source_path = std::nullopt;
  bundle.document = document("job-2-pdf", {source_file("file-1", "pdf")}, {});
  const fs::path dir = h.root / "job-2-pdf";
  // These leftovers are put in the job folder before the bundle is written, in two languages,
  // because the cleanup has to go by name pattern and not by the job's own language.
  kestrin_test::write_file(dir / "pdf_run.zh-CN.json", "{}");
  kestrin_test::write_file(dir / "pdf_page_translations.en.json", "{}");
  kestrin_test::write_file(dir / "translated-pages" / "en" / "page-0001.pdf", "x");
  kestrin_test::write_file(dir / "diagnostics" / "pdf-timeline.jsonl", "{}\n");
  // A folder that merely bears the name of a run file. The cleanup must leave it, although it does
  // remove the translated-pages folder with its contents.
  fs::create_directories(dir / "pdf_run.fr.json");
  kestrin_test::write_file(dir / "exports" / "translated.pdf", "old");

  const auto written = kestrin_store::store::write_job_bundle_pdf(
      h.app, bundle, pdf, kestrin_pdf::source_state::bundle_pdf_describer(bundle));
  ASSERT_TRUE(written.has_value()) << written.error();
  for (const char* gone : {"pdf_run.zh-CN.json", "pdf_page_translations.en.json",
                           "translated-pages", "exports/translated.pdf"}) {
    EXPECT_FALSE(fs::exists(dir / gone)) << gone;
  }
  EXPECT_TRUE(fs::is_directory(dir / "pdf_run.fr.json"));
  EXPECT_TRUE(fs::exists(dir / "diagnostics" / "pdf-timeline.jsonl"));
  EXPECT_EQ(kestrin_test::read_file(dir / "source.pdf"), kestrin_test::read_file(pdf));
  const auto metadata = kestrin_pdf::source_state::read_pdf_source_metadata(dir);
  ASSERT_TRUE(metadata.has_value() && metadata->has_value());
  // The count comes from the PDF itself, which was written with the two page texts "a" and "b".
  EXPECT_EQ((*metadata)->page_count, 2u);
  EXPECT_EQ((*metadata)->original_path, std::nullopt);
  EXPECT_EQ((*metadata)->imported_at, bundle.job.created_at);
  EXPECT_EQ(kestrin_store::store::read_index(h.root)->jobs.size(), 1u);
  EXPECT_EQ(*kestrin_store::store::cached_pdf_source_path(h.app, "job-2-pdf"), dir / "source.pdf");
  // The output path is worked out from the id alone, so it is given even for a job that does not
  // exist.
  EXPECT_EQ(*kestrin_store::store::translated_pdf_output_path(h.app, "job-9-none"),
            h.root / "job-9-none" / "exports" / "translated.pdf");
}

// Shows the order of the write: the PDF is copied first, then opened to be described, and the
// index is changed only after that. A failure in the middle therefore leaves source.pdf behind,
// but no metadata and no listed job.
TEST(StoreCommands, PdfBundleOfAPdfThatCannotBeOpenedIsNotListed) {
  kestrin_test::ScopedEnv resources("KESTRIN_RESOURCE_DIR", std::string(KESTRIN_TEST_RESOURCE_DIR));
  CommandHarness h;
  const fs::path pdf = h.dir / "in.pdf";
  // The header looks like a PDF but no objects follow, so the failure comes from opening it.
  kestrin_test::write_file(pdf, "%PDF-1.4\nnothing else\n");
  KestrinJobBundle bundle;
  bundle.job = summary("job-3-pdf");
  bundle.document = document("job-3-pdf", {source_file("file-1", "pdf")}, {});
  const auto written = kestrin_store::store::write_job_bundle_pdf(
      h.app, bundle, pdf, kestrin_pdf::source_state::bundle_pdf_describer(bundle));
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().starts_with("PDF 文件解析失败：打开 PDF 失败: ")) << written.error();
  EXPECT_TRUE(fs::exists(h.root / "job-3-pdf" / "source.pdf"));
  EXPECT_FALSE(fs::exists(h.root / "job-3-pdf" / "pdf_source.json"));
  EXPECT_TRUE(kestrin_store::store::read_index(h.root)->jobs.empty());
}

}  // namespace
