// The repair of PDF jobs: a table of damaged job folders, each with the
// repair's answer and the files on disk afterwards; the languages a live run
// or a compression pass owns; the listing and loading hooks.
#include "kestrin_jobs/pdf_repair.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "kestrin_jobs/import.h"
#include "kestrin_jobs/jobs.h"
#include "kestrin_jobs/pdf_artifact_repair.h"
#include "pdf/page_artifact_compression.h"
#include "pdf/page_state.h"
#include "pdf/run_state.h"
#include "pdf/source_state.h"
#include "store/store.h"
#include "support/app_harness.h"
#include "support/pdf_fixtures.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace page_state = kestrin_pdf::page_state;
namespace run_state = kestrin_pdf::run_state;
namespace source_state = kestrin_pdf::source_state;
namespace compression = kestrin_pdf::page_artifact_compression;
using Json = nlohmann::json;
using kestrin_jobs::PdfRepairResult;
using kestrin_jobs::PdfTranslationCancelState;
using kestrin_test::PdfSpec;
using kestrin_test::read_file;
using kestrin_test::write_file;
using page_state::PdfPageTranslationState;

// Both texts are compared word for word: this one with the lastError of a stale run record,
// kRebuilt with a warning in the repair's answer.
constexpr const char* kStaleRun = "上次翻译在应用退出时中断，已恢复为可继续状态。";
constexpr const char* kRebuilt = "document.json 缺失，已从索引和 source.pdf 重建 PDF 文档记录。";

// symlink_status does not follow links, so a link counts as present even when its target is gone.
// A missing parent folder also gives not_found, and the error_code overload keeps the check from
// throwing.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// Json::parse throws on text that is not whole JSON, so a record left half written ends the test
// instead of passing as an empty value.
Json read_json(const fs::path& p) { return Json::parse(read_file(p)); }

// The members are public because the table rows reach them through a PdfRepair&. A test body is in
// a derived class and could not use protected members through a reference to the base.
class PdfRepair : public ::testing::Test {
 public:
  kestrin_test::ScopedEnv resources_{"KESTRIN_RESOURCE_DIR",
                                     std::string(KESTRIN_TEST_RESOURCE_DIR)};
  kestrin_test::AppHarness h_;
  // SetUp registers this same object with the app and repair() passes it on directly, so a run
  // begun in a test is known on both roads.
  std::shared_ptr<PdfTranslationCancelState> runs_ = std::make_shared<PdfTranslationCancelState>();
  kestrin_test::TempDir inputs_;
  // A folder outside the jobs root. Links and absolute paths in the damaged jobs point here, and
  // the repair must leave its files as they are.
  kestrin_test::TempDir outside_;
  // Carries the old fingerprint from the damage step to the check of the row that replaces
  // source.pdf, as the two are separate lambdas.
  Json fingerprint_before;

  void SetUp() override { ASSERT_TRUE(h_.states.manage(runs_));
    fs::create_directories(h_.jobs_root()); }

  // A PDF job of `pages` pages, imported as a user would; its target is `lang`.
  std::string import_pdf(std::uint32_t pages = 3, const std::string& lang = "en") {
    std::vector<std::string> texts;
    for (std::uint32_t i = 1; i <= pages; ++i) texts.push_back("page " + std::to_string(i));
    // The counter is static so that repeated imports within one test get doc1.pdf, doc2.pdf and so
    // on instead of writing over one input.
    static int counter = 0;
    const auto pdf = kestrin_test::write_pdf(
        inputs_ / ("doc" + std::to_string(++counter) + ".pdf"), PdfSpec{.page_texts = texts});
    auto bundle = kestrin_jobs::import::import_kestrin_document_from_path(h_.jobs_root(),
                                                                          pdf.string());
    // EXPECT is used because gtest's ASSERT macros return without a value and cannot stand in a
    // function that returns one.
    EXPECT_TRUE(bundle) << bundle.error();
    // The import picks the target language itself; it is changed afterwards, and only when the
    // test wants another one. "file-1" is the id of the job's single file.
    if (lang != bundle->job.target_lang) {
      auto changed = kestrin_jobs::jobs::update_kestrin_job_file_languages(
          h_.jobs_root(), bundle->job.id, "file-1", std::nullopt, lang);
      EXPECT_TRUE(changed) << changed.error();
    }
    return bundle->job.id;
  }

  fs::path dir(const std::string& job_id) const { return h_.jobs_root() / job_id; }

  std::expected<PdfRepairResult, std::string> repair(const std::string& job_id) {
    // No run key is passed, so the repair acts as an outsider that owns none of the live runs. The
    // live-run test passes the key to show the other case.
    return kestrin_jobs::repair_pdf_job_inner(h_.app, *runs_, job_id);
  }

  PdfPageTranslationState state(const std::string& job_id, const std::string& lang = "en") {
    // The 3 is the source page count handed to the reader and matches the default of import_pdf.
    auto s = page_state::read_pdf_page_translation_state(dir(job_id), 3, lang);
    EXPECT_TRUE(s) << s.error();
    return *s;
  }
  void save(const std::string& job_id, const PdfPageTranslationState& s) {
    ASSERT_TRUE(page_state::write_pdf_page_translation_state(dir(job_id), s));
  }
  // A translated page whose record points at `recorded`.
  void record_translated(const std::string& job_id, std::uint32_t page,
                         std::optional<std::string> recorded, const std::string& lang = "en") {
    // The whole state is read, changed and written back, so records of other pages survive. The
    // run id is fixed because a row later checks that it outlives the repair.
    auto s = state(job_id, lang);
    page_state::upsert_pdf_page_with_run(s, page, "translated", std::move(recorded), std::nullopt,
                                         "run-pdf-1");
    save(job_id, s);
  }
  fs::path artifact(const std::string& job_id, const std::string& relative,
                    const std::string& text = "translated") {
    // Writes a whole, readable PDF but no record of it; record_translated is the other half.
    // Keeping them apart lets a row build a file without a record, or a record without its file.
    return kestrin_test::write_pdf(dir(job_id) / relative, PdfSpec{.page_texts = {text}});
  }
};

// The pointer leads into s.pages, so the state must outlive it; that is why the rows keep the
// state in a local first. It is null when the page has no record.
const page_state::PdfPageTranslation* page_of(const PdfPageTranslationState& s, std::uint32_t n) {
  for (const auto& p : s.pages) {
    if (p.page_number == n) return &p;
  }
  return nullptr;
}

// One damaged job folder per row: what is done to a freshly imported job, the
// repair's answer, what is on disk afterwards, and whether a second repair
// still finds something to do.
struct Row {
  const char* what;
  // Runs after a first repair has settled the import, so the page state and the translation file
  // of "en" already exist when the damage is done.
  std::function<void(PdfRepair&, const std::string& job, const fs::path& dir)> damage;
  // Expected of the first repair after the damage. Some rows expect false although files change,
  // because the answer does not count every rewrite as a repair.
  bool repaired;
  bool recoverable;
  // Compared as a whole list, so an extra warning or another order fails the row.
  std::vector<std::string> warnings;
  std::function<void(PdfRepair&, const std::string& job, const fs::path& dir)> check;
  // Rows that leave this out require the second repair to find nothing, which shows that the first
  // one finished its work.
  bool repaired_again = false;
};

// The rows share one fixture but each gets its own imported job, so the damage of one cannot reach
// the next.
TEST_F(PdfRepair, DamagedJobFolders) {
  const std::vector<Row> rows = {
      {"nothing damaged", [](auto&, auto&, auto&) {}, false, true, {},
       [](auto&, auto&, const fs::path& d) {
         // These files come from the settling repair before the damage step, which is why this row
         // still expects repaired to be false.
         EXPECT_TRUE(present(d / "pdf_pages.en.json"));
         const auto files = kestrin_store::store::read_translation_files(d);
         ASSERT_TRUE(files);
         ASSERT_EQ(files->size(), 1u);
         EXPECT_EQ((*files)[0].id, "tr-file-1-en");
         // For a PDF the segment count is its page count: import_pdf() makes three pages, so
         // three.
         EXPECT_EQ((*files)[0].segment_count, 3u);
       }},
      {"missing source.pdf",
       [](auto&, auto&, const fs::path& d) {
         // document.json is removed as well because it could otherwise be rebuilt, as the next row
         // shows. That it stays missing proves that the repair stops once source.pdf is gone.
         fs::remove(d / "source.pdf");
         fs::remove(d / "document.json");
       },
       false, false, {"项目缓存里找不到 source.pdf，无法自动恢复 PDF 内容。"},
       [](auto&, auto&, const fs::path& d) {
         // Nothing is written for a job that cannot be recovered.
         EXPECT_FALSE(present(d / "document.json"));
       }},
      {"missing document.json",
       [](auto&, auto&, const fs::path& d) { fs::remove(d / "document.json"); }, true, true,
       {kRebuilt},
       [](auto&, const std::string& job, const fs::path& d) {
         // The rebuilt record must carry the same derived id as the import gave it, the language
         // set in the index, and no blocks, since a PDF job has none.
         const Json doc = read_json(d / "document.json");
         EXPECT_EQ(doc["id"], "document-" + job);
         EXPECT_EQ(doc["format"], "pdf");
         EXPECT_EQ(doc["targetLang"], "en");
         EXPECT_EQ(doc["blocks"], Json::array());
         EXPECT_EQ(doc["extractionStatus"], "done");
         ASSERT_EQ(doc["files"].size(), 1u);
         EXPECT_EQ(doc["files"][0]["id"], "file-1");
         EXPECT_EQ(doc["files"][0]["format"], "pdf");
         EXPECT_EQ(doc["files"][0]["translationStatus"], "untranslated");
       }},
      {"missing segments.json",
       [](auto&, auto&, const fs::path& d) { fs::remove(d / "segments.json"); }, true, true, {},
       [](auto&, auto&, const fs::path& d) {
         // The list is rebuilt empty, as the import leaves it for a PDF. Unlike document.json,
         // this adds no warning.
         EXPECT_EQ(read_json(d / "segments.json"), Json::array());
       }},
      {"pdf_source.json of another file",
       [](auto&, auto&, const fs::path& d) {
         // The record still parses and has the right shape, but its fingerprint and its nine pages
         // do not fit the three-page file. Only a comparison with source.pdf can show that.
         Json meta = read_json(d / "pdf_source.json");
         meta["sourceFingerprint"] = "sha256:" + std::string(64, '0');
         meta["pageCount"] = 9;
         write_file(d / "pdf_source.json", meta.dump());
       },
       true, true, {},
       [](auto&, auto&, const fs::path& d) {
         const Json meta = read_json(d / "pdf_source.json");
         EXPECT_EQ(meta["pageCount"], 3);
         EXPECT_NE(meta["sourceFingerprint"], "sha256:" + std::string(64, '0'));
       }},
      {"pdf_source.json differing only in its times",
       [](auto&, auto&, const fs::path& d) {
         // Times alone do not make the record wrong. The check finds updatedAt still "1", so the
         // file was not even rewritten.
         Json meta = read_json(d / "pdf_source.json");
         meta["updatedAt"] = "1";
         meta["importedAt"] = "2";
         write_file(d / "pdf_source.json", meta.dump());
       },
       false, true, {},
       [](auto&, auto&, const fs::path& d) {
         EXPECT_EQ(read_json(d / "pdf_source.json")["updatedAt"], "1");
       }},
      {"pdf_source.json that no longer reads",
       [](auto&, auto&, const fs::path& d) { write_file(d / "pdf_source.json", "{\"schemaVer"); },
       true, true, {},
       [](auto&, auto&, const fs::path& d) {
         // A record cut off in the middle of a key is treated like a wrong one: it is made again
         // from source.pdf, with no warning.
         EXPECT_EQ(read_json(d / "pdf_source.json")["pageCount"], 3);
       }},
      {"recorded paths that are not the page's: source.pdf, ../x, absolute, a link",
       [](PdfRepair& t, const std::string& job, const fs::path& d) {
         // "../x" from the job folder leads to this file in the jobs root. Since it exists and
         // starts like a PDF, the path has to be refused for where it points, not because nothing
         // is there.
         write_file(d.parent_path() / "x", "%PDF-1.7\n%%EOF\n");
         const fs::path outside_pdf = t.outside_ / "page.pdf";
         kestrin_test::write_pdf(outside_pdf, PdfSpec{});
         auto s = t.state(job);
         // The first three records name a file that is not the page's, one inside the job, one
         // above it and one given by an absolute path. The fourth has the right name, but that
         // name is a link.
         page_state::upsert_pdf_page_with_run(s, 1, "translated", "source.pdf", std::nullopt,
                                              std::nullopt);
         page_state::upsert_pdf_page_with_run(s, 2, "translated", "../x", std::nullopt,
                                              std::nullopt);
         page_state::upsert_pdf_page_with_run(s, 3, "translated",
                                              (t.outside_ / "page.pdf").string(), std::nullopt,
                                              std::nullopt);
         // The state now claims four pages while source.pdf has three, so the repair has to take
         // the page count from the document and not from the state.
         s.source_page_count = 4;
         page_state::upsert_pdf_page_with_run(s, 4, "translated",
                                              "translated-pages/en/page-0004.pdf", std::nullopt,
                                              std::nullopt);
         t.save(job, s);
         fs::create_directories(d / "translated-pages/en");
         fs::create_symlink(outside_pdf, d / "translated-pages/en/page-0004.pdf");
       },
       true, true, {},
       [](PdfRepair& t, const std::string& job, const fs::path& d) {
         const auto s = t.state(job);
         // A refused path is also cleared from the record, so nothing that reads the state later
         // can follow it.
         for (std::uint32_t n : {1u, 2u, 3u}) {
           ASSERT_TRUE(page_of(s, n)) << n;
           EXPECT_EQ(page_of(s, n)->status, "pending") << n;
           EXPECT_FALSE(page_of(s, n)->translated_pdf_path) << n;
         }
         // The document has 3 pages: the record of page 4 is dropped.
         EXPECT_FALSE(page_of(s, 4));
         // Nothing they named was copied, moved or deleted.
         EXPECT_TRUE(present(d / "source.pdf"));
         EXPECT_TRUE(present(d.parent_path() / "x"));
         EXPECT_TRUE(present(t.outside_ / "page.pdf"));
         EXPECT_TRUE(fs::is_symlink(d / "translated-pages/en/page-0004.pdf"));
         // Had the path of page 1 been followed, source.pdf would have been copied to this place
         // as if it were the translation.
         EXPECT_FALSE(present(d / "translated-pages/en/page-0001.pdf"));
       }},
      {"a recorded path to source.pdf while the page's own file exists",
       [](PdfRepair& t, const std::string& job, auto&) {
         // The file stands at the page's own name and only the record is wrong, so the translation
         // is kept and the path corrected instead of the page going back to pending.
         t.artifact(job, "translated-pages/en/page-0002.pdf");
         t.record_translated(job, 2, "source.pdf");
       },
       true, true, {},
       [](PdfRepair& t, const std::string& job, const fs::path& d) {
         const auto st = t.state(job);
         const auto* p = page_of(st, 2);
         ASSERT_TRUE(p);
         EXPECT_EQ(p->status, "translated");
         EXPECT_EQ(p->translated_pdf_path, "translated-pages/en/page-0002.pdf");
         // The size is taken from the page's own file, not from the source.pdf that the record
         // named.
         EXPECT_EQ(p->artifact_bytes, fs::file_size(d / "translated-pages/en/page-0002.pdf"));
       }},
      {"a current file cut short with a whole legacy copy",
       [](PdfRepair& t, const std::string& job, const fs::path& d) {
         t.artifact(job, "pdf-pages/en/page-0002.pdf", "legacy");
         // The text has a valid PDF header but ends inside an object, so looking at the first
         // bytes would not be enough to find it broken.
         write_file(d / "translated-pages/en/page-0002.pdf", "%PDF-1.7\n1 0 obj\n<<");
         t.record_translated(job, 2, "translated-pages/en/page-0002.pdf");
       },
       true, true, {},
       [](PdfRepair& t, const std::string& job, const fs::path& d) {
         // The whole legacy copy takes the place of the broken file. Both are read here, so the
         // legacy file has to be still there.
         EXPECT_EQ(read_file(d / "translated-pages/en/page-0002.pdf"),
                   read_file(d / "pdf-pages/en/page-0002.pdf"));
         const auto st = t.state(job);
         const auto* p = page_of(st, 2);
         ASSERT_TRUE(p);
         EXPECT_EQ(p->status, "translated");
         EXPECT_EQ(p->artifact_bytes, fs::file_size(d / "pdf-pages/en/page-0002.pdf"));
       }},
      {"a current file cut short and nothing else",
       [](PdfRepair& t, const std::string& job, const fs::path& d) {
         write_file(d / "translated-pages/en/page-0002.pdf", "%PDF-1.7\n1 0 obj\n<<");
         t.record_translated(job, 2, "translated-pages/en/page-0002.pdf");
       },
       true, true, {},
       [](PdfRepair& t, const std::string& job, auto&) {
         const auto st = t.state(job);
         const auto* p = page_of(st, 2);
         ASSERT_TRUE(p);
         EXPECT_EQ(p->status, "pending");
         // The page goes back to pending because no whole copy is left, yet the id of the run that
         // last worked on it is kept.
         EXPECT_EQ(p->last_run_id, "run-pdf-1");
       }},
      {"a current file cut short in place after a repair found it whole",
       [](PdfRepair& t, const std::string& job, const fs::path& d) {
         t.artifact(job, "translated-pages/en/page-0001.pdf");
         t.record_translated(job, 1, "translated-pages/en/page-0001.pdf");
         // This repair sees a whole file and records it as good. The cut afterwards keeps the name
         // and changes only the content, so the next repair must look at the file again.
         ASSERT_TRUE(t.repair(job));
         fs::resize_file(d / "translated-pages/en/page-0001.pdf", 40);
       },
       true, true, {},
       [](PdfRepair& t, const std::string& job, auto&) {
         const auto st = t.state(job);
         const auto* p = page_of(st, 1);
         ASSERT_TRUE(p);
         EXPECT_EQ(p->status, "pending");
       }},
      {"source.pdf replaced by another document",
       [](PdfRepair& t, const std::string& /*job*/, const fs::path& d) {
         t.fingerprint_before = read_json(d / "pdf_source.json")["sourceFingerprint"];
         // The new document has two pages instead of three, so a changed fingerprint and a changed
         // page count can both be seen.
         kestrin_test::write_pdf(d / "source.pdf", PdfSpec{.page_texts = {"new 1", "new 2"}});
       },
       true, true, {},
       [](PdfRepair& t, auto&, const fs::path& d) {
         const Json meta = read_json(d / "pdf_source.json");
         EXPECT_EQ(meta["pageCount"], 2);
         EXPECT_NE(meta["sourceFingerprint"], t.fingerprint_before);
         // The page state follows the new count too; left at 3, it would describe a page that the
         // document no longer has.
         EXPECT_EQ(read_json(d / "pdf_pages.en.json")["sourcePageCount"], 2);
       }},
      {"a legacy per-language artifact",
       [](PdfRepair& t, const std::string& job, auto&) {
         t.artifact(job, "pdf-pages/en/page-0003.pdf");
         t.record_translated(job, 3, "pdf-pages/en/page-0003.pdf");
       },
       true, true, {},
       [](PdfRepair& t, const std::string& job, const fs::path& d) {
         // The artifact is copied, not moved: the legacy file is still readable. The record then
         // names the current place and gains an artifact version.
         EXPECT_EQ(read_file(d / "translated-pages/en/page-0003.pdf"),
                   read_file(d / "pdf-pages/en/page-0003.pdf"));
         const auto st = t.state(job);
         const auto* p = page_of(st, 3);
         ASSERT_TRUE(p);
         EXPECT_EQ(p->translated_pdf_path, "translated-pages/en/page-0003.pdf");
         EXPECT_TRUE(p->artifact_version);
       }},
      {"a version-1 state",
       [](PdfRepair& t, const std::string& job, const fs::path& d) {
         t.artifact(job, "translated-pages/en/page-0001.pdf");
         t.record_translated(job, 1, "translated-pages/en/page-0001.pdf");
         // Only the version number is lowered; the record and its file are otherwise in order, so
         // what follows is due to the version alone.
         Json s = read_json(d / "pdf_pages.en.json");
         s["schemaVersion"] = 1;
         write_file(d / "pdf_pages.en.json", s.dump());
       },
       false, true, {},
       [](auto&, auto&, const fs::path& d) {
         const Json s = read_json(d / "pdf_pages.en.json");
         // A version-1 state is not converted: it is written again as version 2 without pages, and
         // the page's file is deleted. The row expects repaired to be false for this.
         EXPECT_EQ(s["schemaVersion"], 2);
         EXPECT_EQ(s["pages"], Json::array());
         EXPECT_FALSE(present(d / "translated-pages/en/page-0001.pdf"));
       }},
      {"oldest-layout artifacts of Chinese pages, read for en",
       [](PdfRepair& t, const std::string& job, const fs::path& d) {
         // The oldest layout has no language in the path, so nothing in the name says that the
         // text is Chinese while the state claims "en".
         t.artifact(job, "pdf-pages/page-0001.pdf", "中文");
         // With the current state file gone, the repair has to fall back on the older
         // pdf_page_translations.en.json written below.
         fs::remove(d / "pdf_pages.en.json");
         Json s = {{"schemaVersion", 2},
                   {"sourcePageCount", 3},
                   {"targetLang", "en"},
                   {"pages",
                    {{{"pageNumber", 1},
                      {"status", "translated"},
                      {"translatedPdfPath", "pdf-pages/page-0001.pdf"},
                      {"updatedAt", "1"}}}}};
         write_file(d / "pdf_page_translations.en.json", s.dump());
       },
       false, true, {},
       [](PdfRepair& t, const std::string& job, const fs::path& d) {
         const auto st = t.state(job);
         const auto* p = page_of(st, 1);
         ASSERT_TRUE(p);
         EXPECT_EQ(p->status, "pending");
         // The Chinese page is not taken over as an English translation, and the old file stays
         // where it was.
         EXPECT_FALSE(present(d / "translated-pages/en/page-0001.pdf"));
         EXPECT_TRUE(present(d / "pdf-pages/page-0001.pdf"));
       }},
      {"oldest-layout artifacts read for zh-CN",
       [](PdfRepair& t, const std::string& job, const fs::path& d) {
         // The same old file as in the row before, now claimed by a zh-CN state, is accepted. The
         // pair shows that files without a language in their path are taken over for zh-CN but not
         // for "en".
         t.artifact(job, "pdf-pages/page-0001.pdf", "中文");
         Json s = {{"schemaVersion", 2},
                   {"sourcePageCount", 3},
                   {"targetLang", "zh-CN"},
                   {"pages",
                    {{{"pageNumber", 1},
                      {"status", "translated"},
                      {"translatedPdfPath", "pdf-pages/page-0001.pdf"},
                      {"updatedAt", "1"}}}}};
         write_file(d / "pdf_page_translations.zh-CN.json", s.dump());
       },
       true, true, {},
       [](PdfRepair& t, const std::string& job, const fs::path& d) {
         const auto st = t.state(job, "zh-CN");
         const auto* p = page_of(st, 1);
         ASSERT_TRUE(p);
         EXPECT_EQ(p->status, "translated");
         EXPECT_EQ(p->translated_pdf_path, "translated-pages/zh-CN/page-0001.pdf");
         EXPECT_EQ(read_file(d / "translated-pages/zh-CN/page-0001.pdf"),
                   read_file(d / "pdf-pages/page-0001.pdf"));
         // What was read from the older file name is saved under the current one.
         EXPECT_TRUE(present(d / "pdf_pages.zh-CN.json"));
       }},
      {"stray page files: page-0000, page-+3, page-0009 (past the end), page-3",
       [](PdfRepair& t, const std::string& job, auto&) {
         // No page has a record here. 0 is below the first page and 9 past the last of three,
         // while "+3" and "3" are not the four-digit form, so page-0002.pdf alone is left to
         // adopt.
         for (const char* name : {"page-0000.pdf", "page-+3.pdf", "page-0009.pdf", "page-3.pdf",
                                  "page-0002.pdf"}) {
           t.artifact(job, std::string("translated-pages/en/") + name);
         }
       },
       true, true, {},
       [](PdfRepair& t, const std::string& job, const fs::path& d) {
         // Only the file at a page's own name is adopted; the others stay.
         const auto s = t.state(job);
         ASSERT_EQ(s.pages.size(), 1u);
         EXPECT_EQ(s.pages[0].page_number, 2u);
         EXPECT_EQ(s.pages[0].status, "translated");
         EXPECT_EQ(s.pages[0].artifact_bytes,
                   fs::file_size(d / "translated-pages/en/page-0002.pdf"));
         for (const char* name : {"page-0000.pdf", "page-+3.pdf", "page-0009.pdf", "page-3.pdf"}) {
           EXPECT_TRUE(present(d / "translated-pages/en" / name)) << name;
         }
       }},
      {"leftover run folders",
       [](auto&, auto&, const fs::path& d) {
         // A run folder and a loose file, neither belonging to a live run. Both go, and the check
         // wants .tmp itself gone once it is empty.
         write_file(d / ".tmp/pdf-runs/run-pdf-1/chunk-1/page-0001.pdf", "x");
         write_file(d / ".tmp/pdf-runs/stray.txt", "x");
       },
       true, true, {},
       [](auto&, auto&, const fs::path& d) { EXPECT_FALSE(present(d / ".tmp")); }},
      {"a linked run folder is not the job's",
       [](PdfRepair& t, auto&, const fs::path& d) {
         // Here .tmp/pdf-runs is a link to a folder outside the job. Cleaning up through it would
         // delete files there, so the link is left and nothing counts as repaired.
         write_file(t.outside_ / "runs/run-pdf-9/keep.txt", "x");
         fs::create_directories(d / ".tmp");
         fs::create_directory_symlink(t.outside_ / "runs", d / ".tmp/pdf-runs");
       },
       false, true, {},
       [](PdfRepair& t, auto&, auto&) {
         EXPECT_TRUE(present(t.outside_ / "runs/run-pdf-9/keep.txt"));
       }},
      {"a running run of another session",
       [](auto&, const std::string& job, const fs::path& d) {
         // The owner "session-1-1" is not the session of this process and no live run is
         // registered, so nobody is left who could finish the run.
         auto run = run_state::PdfTranslationRun::create("run-pdf-7", job, "en", "continue",
                                                         {1, 2, 3}, "session-1-1");
         run.current_chunk = {1, 2};
         ASSERT_TRUE(run_state::write_pdf_run_state(d, run));
         write_file(d / ".tmp/pdf-runs/run-pdf-7/chunk/x", "x");
       },
       true, true, {},
       [](auto&, auto&, const fs::path& d) {
         const Json run = read_json(d / "pdf_run.en.json");
         // The run becomes paused with a message saying why, and its chunk {1, 2} is emptied
         // because no worker is on those pages any more. Its scratch folder goes as well.
         EXPECT_EQ(run["state"], "paused");
         EXPECT_EQ(run["lastError"], kStaleRun);
         EXPECT_EQ(run["cancelRequested"], false);
         EXPECT_EQ(run["currentChunk"], Json::array());
         EXPECT_FALSE(present(d / ".tmp/pdf-runs/run-pdf-7"));
       },
       /*repaired_again=*/true},
      {"a translated page without text carrying artifact data",
       [](PdfRepair& t, const std::string& job, auto&) {
         auto s = t.state(job);
         page_state::upsert_pdf_page_with_run(s, 1, "translated",
                                              "translated-pages/en/page-0001.pdf", std::nullopt,
                                              std::nullopt);
         // A page with no text has no translated file. The kind is set on a record that still
         // names one, and that file is never created, so the path is what the repair has to
         // remove.
         s.pages[0].result_kind = "no_text";
         t.save(job, s);
       },
       true, true, {},
       [](PdfRepair& t, const std::string& job, auto&) {
         const auto st = t.state(job);
         const auto* p = page_of(st, 1);
         ASSERT_TRUE(p);
         // The status must stay translated: a page of the usual kind whose file is missing would
         // go back to pending.
         EXPECT_EQ(p->status, "translated");
         EXPECT_FALSE(p->translated_pdf_path);
         EXPECT_FALSE(p->artifact_version);
       }},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string job = import_pdf();
    // A first repair settles what the import leaves for later (the page
    // state and the translation file of the job's language).
    ASSERT_TRUE(repair(job));
    // The damage comes after the settling repair, so that a reported repair can only be due to
    // this row.
    row.damage(*this, job, dir(job));
    const auto first = repair(job);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->job_id, job);
    EXPECT_EQ(first->repaired, row.repaired);
    EXPECT_EQ(first->recoverable, row.recoverable);
    EXPECT_EQ(first->warnings, row.warnings);
    row.check(*this, job, dir(job));
    const auto second = repair(job);
    ASSERT_TRUE(second) << second.error();
    // Only the row with a stale run expects the second repair to report work again.
    EXPECT_EQ(second->repaired, row.repaired_again);
    // For a recoverable job the warnings must be gone the second time. A job that cannot be
    // recovered may repeat them, since its cause is still there.
    EXPECT_TRUE(second->warnings.empty() || !row.recoverable);
  }
}

// A missing folder or index entry is an ordinary answer with recoverable set to false, so a caller
// can show it. An unsafe id is an error, as no job can be looked up for it.
TEST_F(PdfRepair, JobsItCannotRepair) {
  const std::string job = import_pdf();
  fs::remove_all(dir(job));
  EXPECT_EQ(*repair(job), (PdfRepairResult{job, false, false, {"项目目录不存在，只能从列表移除。"}}));
  // The opposite of the case above: here the folder exists and the index has no entry for it.
  fs::create_directories(dir("job-lost"));
  EXPECT_EQ(*repair("job-lost"), (PdfRepairResult{"job-lost", false, false, {"项目索引不存在。"}}));
  EXPECT_EQ(repair("../x").error(), "项目 id 不安全。");

  // A Markdown job passes untouched.
  write_file(inputs_ / "notes.md", "# Title\n\nSome text.\n");
  auto md = kestrin_jobs::import::import_kestrin_document_from_path(
      h_.jobs_root(), (inputs_ / "notes.md").string());
  ASSERT_TRUE(md);
  // The index is compared byte for byte, so even a rewrite that only changed a time would show.
  const std::string index_before = read_file(h_.jobs_root() / "index.json");
  EXPECT_EQ(*repair(md->job.id), (PdfRepairResult{md->job.id, false, true, {}}));
  EXPECT_EQ(read_file(h_.jobs_root() / "index.json"), index_before);
  EXPECT_FALSE(present(dir(md->job.id) / "pdf_pages.en.json"));
}

TEST_F(PdfRepair, LanguagesComeFromTheRecordsAndThePageStateFileNames) {
  const std::string job = import_pdf(3, "zh-CN");
  const fs::path d = dir(job);
  // One name in the current form, one in the older form, two without a language and one whose
  // language cannot be used. The two without a language add nothing to the list expected below.
  for (const char* name : {"pdf_pages.fr.json", "pdf_page_translations.de.json",
                           "pdf_page_translations.json", "pdf_pages..json", "pdf_pages.%%.json"}) {
    write_file(d / name, "{}");
  }
  auto summary = kestrin_store::store::read_index(h_.jobs_root());
  ASSERT_TRUE(summary);
  // The job's own language comes first, then those found in file names in sorted order. The same
  // language can therefore appear twice, and callers must cope with that.
  const auto langs = kestrin_jobs::pdf_target_langs_for_repair(d, summary->jobs.front());
  // "%%" has no directory name and stands for the job's own language.
  EXPECT_EQ(langs, (std::vector<std::string>{"zh-CN", "de", "fr", "zh-CN"}));
}

// The ownership rule: the language of a live run of this process is only read.
TEST_F(PdfRepair, LeavesTheLanguageOfALiveRunAloneAndKeepsItsScratchFolder) {
  const std::string job = import_pdf();
  ASSERT_TRUE(repair(job));
  const fs::path d = dir(job);
  // en: a page whose artifact is gone, and a run record of another session;
  // de: the same, repaired as usual.
  for (const std::string lang : {"en", "de"}) {
    // Both languages get a page marked translated whose file was never written, so a repair that
    // acts on a language must show it by turning page 1 to pending.
    auto s = state(job, lang);
    page_state::upsert_pdf_page_with_run(s, 1, "translated",
                                         page_state::pdf_page_relative_path_for_lang(lang, 1),
                                         std::nullopt, std::nullopt);
    save(job, s);
    ASSERT_TRUE(run_state::write_pdf_run_state(
        d, run_state::PdfTranslationRun::create("run-pdf-old-" + lang, job, lang, "continue", {1},
                                                "session-1-1")));
  }
  // Kept because the first repair below still treats "en" as free and changes both files. The
  // copies put the damage back later and serve as the expected bytes.
  const std::string en_state = read_file(d / "pdf_pages.en.json");
  const std::string en_run = read_file(d / "pdf_run.en.json");
  // The live run is in French, a language with no page state yet.
  ASSERT_EQ(runs_->try_begin_pdf_run(kestrin_jobs::pdf_run_key(job, "fr"), "run-pdf-live"),
            PdfTranslationCancelState::Admission::Admitted);
  // The scratch folder is matched to the live run by its id: the folder of run-pdf-live has to
  // stay, that of run-pdf-old has to go in the same pass.
  write_file(d / ".tmp/pdf-runs/run-pdf-live/chunk-1/x", "x");
  write_file(d / ".tmp/pdf-runs/run-pdf-old/x", "x");
  auto first = repair(job);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(present(d / ".tmp/pdf-runs/run-pdf-live/chunk-1/x"));
  EXPECT_FALSE(present(d / ".tmp/pdf-runs/run-pdf-old"));
  // The repair must not create records for the live run's language either, since the run will
  // write its own.
  EXPECT_FALSE(present(d / "pdf_pages.fr.json"));
  EXPECT_FALSE(present(d / "pdf_run.fr.json"));
  EXPECT_EQ(page_of(state(job, "de"), 1)->status, "pending");
  EXPECT_EQ(read_json(d / "pdf_run.de.json")["state"], "paused");
  // The French run has to end before the English one asks to be admitted.
  runs_->end_run();

  // Now en is live: its page state and run record stay as they are.
  ASSERT_EQ(runs_->try_begin_pdf_run(kestrin_jobs::pdf_run_key(job, "en"), "run-pdf-live-en"),
            PdfTranslationCancelState::Admission::Admitted);
  // The earlier repair has already mended "en", so the damaged files are written back; otherwise
  // unchanged files would prove nothing.
  write_file(d / "pdf_run.en.json", en_run);
  write_file(d / "pdf_pages.en.json", en_state);
  ASSERT_TRUE(repair(job));
  EXPECT_EQ(read_file(d / "pdf_pages.en.json"), en_state);
  EXPECT_EQ(read_file(d / "pdf_run.en.json"), en_run);
  // The run itself may repair its own language.
  ASSERT_TRUE(kestrin_jobs::repair_pdf_job_inner(h_.app, *runs_, job,
                                                 kestrin_jobs::pdf_run_key(job, "en")));
  // With its own key passed in, the run gets the normal repair: the same damage that was left
  // alone a moment ago is now mended.
  EXPECT_EQ(page_of(state(job, "en"), 1)->status, "pending");
  EXPECT_EQ(read_json(d / "pdf_run.en.json")["state"], "paused");
  runs_->end_run();
}

// A compression pass swaps a page's file through a backup; a repair in the
// middle of it must not take the missing file for a lost translation.
TEST_F(PdfRepair, LeavesALanguageAloneWhileItsCompressionRuns) {
  const std::string job = import_pdf();
  const fs::path d = dir(job);
  artifact(job, "translated-pages/en/page-0001.pdf");
  record_translated(job, 1, "translated-pages/en/page-0001.pdf");
  // Settles the state while the file is still whole, so that the record is in order before the
  // swap begins.
  ASSERT_TRUE(repair(job));
  // Mid-swap: the artifact is in its backup, the compressed copy is written.
  fs::rename(d / "translated-pages/en/page-0001.pdf",
             d / "translated-pages/en/.page-0001.pdf.123.precompress.bak");
  write_file(d / "translated-pages/en/.page-0001.pdf.123.compressing.tmp.pdf", "%PDF-");
  // The key joins job and language, the same pair that the repair has to look up before it touches
  // the page files.
  const std::string key = compression::compression_key(job, "en");
  ASSERT_TRUE(compression::try_register_compression_task(key));
  ASSERT_TRUE(repair(job));
  // The page's file is missing at this moment, and without the registered task the page would lose
  // its translation. Backup and half-written copy must stay too, as the pass still needs them.
  EXPECT_EQ(page_of(state(job), 1)->status, "translated");
  EXPECT_TRUE(present(d / "translated-pages/en/.page-0001.pdf.123.precompress.bak"));
  EXPECT_TRUE(present(d / "translated-pages/en/.page-0001.pdf.123.compressing.tmp.pdf"));
  // From here on nobody owns the leftover files, which is the state a crashed pass leaves behind.
  compression::unregister_compression_task(key);

  // Once the pass is gone (a crash in the middle), the backup is restored.
  const auto after = repair(job);
  // The backup goes back to the page's name, so the page stays translated, and the unfinished
  // compressed copy is removed.
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->repaired);
  EXPECT_EQ(page_of(state(job), 1)->status, "translated");
  EXPECT_TRUE(present(d / "translated-pages/en/page-0001.pdf"));
  EXPECT_FALSE(present(d / "translated-pages/en/.page-0001.pdf.123.compressing.tmp.pdf"));
}

// A deletion moves the job folder away while the repair works on it: the
// repair's next write fails rather than making the folder again.
TEST_F(PdfRepair, NeverBringsBackAJobFolderDeletedMeanwhile) {
  // Each case gives the repair a reason to write into the job folder, once a job record and once a
  // page file; with nothing to write, the hook would never fire on the folder.
  struct Case {
    const char* what;
    std::function<void(PdfRepair&, const std::string&, const fs::path&)> prepare;
  };
  const std::vector<Case> cases = {
      {"a record to rebuild", [](auto&, auto&, const fs::path& d) { fs::remove(d / "segments.json"); }},
      {"a page file to copy from an older layout",
       [](PdfRepair& t, const std::string& job, auto&) {
         t.artifact(job, "pdf-pages/en/page-0001.pdf");
         t.record_translated(job, 1, "pdf-pages/en/page-0001.pdf");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string job = import_pdf();
    ASSERT_TRUE(repair(job));
    const fs::path d = dir(job);
    c.prepare(*this, job, d);
    bool deleted = false;
    // The hook runs inside the atomic write and deletes the folder at the first step that targets
    // it, the worst moment for the repair. It returns 0 each time; the failure expected below is
    // that of the write itself.
    kestrin_common::atomic_file::set_fault_hook(
        [&](kestrin_common::atomic_file::Step, const fs::path& target) {
          // The added "/" limits the match to files inside this folder. Without it, job "a-1"
          // would also match "a-10", and a write to the index in the jobs root must not trigger
          // the deletion.
          if (!deleted && target.native().starts_with(d.native() + "/")) {
            fs::remove_all(d);
            deleted = true;
          }
          return 0;
        });
    const auto repaired = repair(job);
    // The hook refers to locals of this loop, so it is removed before they go out of scope and
    // before the next case imports its job.
    kestrin_common::atomic_file::set_fault_hook({});
    // Shows that the hook did fire; otherwise the checks after it would say nothing about a
    // deletion in the middle.
    EXPECT_TRUE(deleted);
    EXPECT_FALSE(repaired) << "the write into the vanished folder fails";
    EXPECT_FALSE(present(d));
  }
}

TEST_F(PdfRepair, ClearingDeletesOnlyThePagesOwnFiles) {
  const std::string job = import_pdf(3, "zh-CN");
  const fs::path d = dir(job);
  // Page 2 has a file in each of the three layouts, and page 3 has one that must survive a
  // clearing of its neighbour.
  for (const char* rel : {"translated-pages/zh-CN/page-0002.pdf", "pdf-pages/zh-CN/page-0002.pdf",
                          "pdf-pages/page-0002.pdf", "translated-pages/zh-CN/page-0003.pdf"}) {
    artifact(job, rel);
  }
  write_file(d / "translated-pages/zh-CN/.page-0002.pdf.1.compressing.tmp.pdf", "x");
  write_file(d / "translated-pages/zh-CN/.page-0003.pdf.1.precompress.bak", "x");
  auto s = state(job, "zh-CN");
  // The record names source.pdf on purpose: clearing has to work out the page's file names itself,
  // since deleting the recorded path would destroy the document.
  page_state::upsert_pdf_page_with_run(s, 2, "translated", "source.pdf", std::nullopt, "run-a");
  // Fills the result fields, so that the checks below can tell cleared values from values that
  // were never set.
  page_state::set_pdf_page_result_metadata(s, 2, "translated", 4, 4, 0, 10, 12);
  kestrin_jobs::clear_pdf_page_artifacts(d, s, "zh-CN", 2);
  kestrin_jobs::clear_pdf_page_artifacts(d, s, "zh-CN", 1);  // no record, no file

  EXPECT_FALSE(present(d / "translated-pages/zh-CN/page-0002.pdf"));
  EXPECT_FALSE(present(d / "pdf-pages/zh-CN/page-0002.pdf"));
  EXPECT_FALSE(present(d / "translated-pages/zh-CN/.page-0002.pdf.1.compressing.tmp.pdf"));
  // Never: the language-less history, the stored path, another page's files.
  EXPECT_TRUE(present(d / "pdf-pages/page-0002.pdf"));
  EXPECT_TRUE(present(d / "source.pdf"));
  EXPECT_TRUE(present(d / "translated-pages/zh-CN/page-0003.pdf"));
  EXPECT_TRUE(present(d / "translated-pages/zh-CN/.page-0003.pdf.1.precompress.bak"));

  // Clearing page 1, which had no record, adds a pending one, so there are two. It comes first
  // although it was cleared second, because records stand in page order.
  ASSERT_EQ(s.pages.size(), 2u);
  for (const auto& p : s.pages) {
    EXPECT_EQ(p.status, "pending");
    EXPECT_FALSE(p.result_kind);
    EXPECT_FALSE(p.translated_pdf_path);
    EXPECT_FALSE(p.source_chars);
    EXPECT_FALSE(p.last_run_id);
  }
  EXPECT_EQ(s.pages[0].page_number, 1u);
}

TEST_F(PdfRepair, ListingAndLoadingRepairPdfJobs) {
  const std::string job = import_pdf();
  fs::remove(dir(job) / "segments.json");
  // The hook is built from the app, where SetUp registered runs_, and is passed to listing and
  // loading alike. Both can then repair a job before they answer.
  const auto hook = kestrin_jobs::PdfRepairHook::from_app(h_.app);
  auto listed = kestrin_jobs::jobs::list_kestrin_jobs(h_.jobs_root(), hook);
  ASSERT_TRUE(listed) << listed.error();
  // Nothing called the repair directly, so the file can only be back because the listing did it.
  EXPECT_TRUE(present(dir(job) / "segments.json"));

  fs::remove(dir(job) / "document.json");
  auto loaded = kestrin_jobs::jobs::load_kestrin_job(h_.jobs_root(), job, hook);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->document.id, "document-" + job);

  // A failed repair does not fail the listing or the load.
  fs::remove(dir(job) / "source.pdf");
  // document.json and segments.json were restored by the calls above, so only source.pdf is
  // missing and the records can still be listed and loaded.
  EXPECT_TRUE(kestrin_jobs::jobs::list_kestrin_jobs(h_.jobs_root(), hook));
  EXPECT_TRUE(kestrin_jobs::jobs::load_kestrin_job(h_.jobs_root(), job, hook));
}

}  // namespace
