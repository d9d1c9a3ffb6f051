// Page state and run state files of PDF jobs, and the PDF error sentences.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pdf/diagnostics.h"
#include "pdf/page_state.h"
#include "pdf/pdf_error.h"
#include "pdf/run_state.h"
#include "pdf/source_state.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrin_pdf;
using namespace kestrin_pdf::page_state;
using namespace kestrin_pdf::run_state;
using kestrin_test::read_file;
using kestrin_test::TempDir;
using kestrin_test::write_file;

// Each factory puts its fixed sentence before the detail and changes nothing in it: " x " keeps
// both spaces, and an empty detail leaves the sentence ending in its colon.
TEST(PdfError, UserMessagesKeepTheDetailUnchanged) {
  struct Case {
    PdfError error;
    std::string text;
  };
  const Case cases[] = {
      {PdfError::read(" x "), "无法读取 PDF 文件： x "},
      {PdfError::parse("bad"), "PDF 文件解析失败：bad"},
      {PdfError::encrypted(), "这份 PDF 加了密码，当前版本暂不支持加密 PDF 的翻译。"},
      {PdfError::no_extractable_text(),
       "这份 PDF 看起来是扫描件或纯图片，没有可提取的文字。Kestrin 当前版本暂不做 OCR。"},
      {PdfError::limit_exceeded("页数 501"), "PDF 超过当前版本的处理上限：页数 501"},
      {PdfError::runtime_not_ready("none"), "PDF 翻译运行时未就绪：none"},
      {PdfError::generation_failed(""), "PDF 译文生成失败："},
      {PdfError::cancelled(), "PDF 翻译已取消。"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.user_message(), c.text);
}

TEST(PdfPageState, LanguageDirectoryAndArtifactPaths) {
  // Codes that are their own name keep it; every other code gets a name of
  // its own after its readable form.
  EXPECT_EQ(pdf_page_language_dir(" zh-CN "), "zh-CN");
  // A double underscore counts as a name of its own and stays, although the readable form of
  // "a/:b" below folds two replaced characters into one underscore.
  EXPECT_EQ(pdf_page_language_dir("a__b"), "a__b");
  EXPECT_EQ(pdf_page_language_dir("zh_CN"), "zh_CN");
  const std::vector<std::pair<std::string, std::string>> shared_forms = {
      {"pt BR", "pt_BR"},    {"a/:b", "a_b"},       {"_x_", "x"},    {"中文", "unknown"},
      {"日本語", "unknown"}, {"한국어", "unknown"}, {"", "unknown"}, {"zh CN", "zh_CN"}};
  // The set starts with the plain name that the code "zh_CN" keeps, so "zh CN", whose readable
  // form is the same, also has to differ from it.
  std::set<std::string> names{"zh_CN"};
  for (const auto& [code, readable] : shared_forms) {
    // The readable form alone cannot tell codes apart: four of these eight codes reduce to
    // "unknown". The part after the tilde is what keeps their files and folders separate.
    const std::string name = pdf_page_language_dir(code);
    EXPECT_EQ(legacy_pdf_page_language_dir(code), readable) << code;
    EXPECT_TRUE(name.starts_with(readable + "~")) << code << " -> " << name;
    // The 17 extra bytes are the tilde and sixteen characters of suffix: "pt BR" has a readable
    // form of 5 bytes and so a name of 22.
    EXPECT_EQ(name.size(), readable.size() + 17) << name;
    // Trimming comes before the suffix is made. If it came after, a stray space around a code
    // would send its pages to a different folder.
    EXPECT_EQ(name, pdf_page_language_dir(" " + code + " ")) << "trimmed: " << code;
    EXPECT_TRUE(names.insert(name).second) << code << " shares " << name;
  }
  // The code is trimmed here as well, and the page number is filled with zeros to four digits.
  EXPECT_EQ(pdf_page_relative_path_for_lang(" en ", 7), "translated-pages/en/page-0007.pdf");
  // The legacy path has its own top folder and no suffix, so an empty code gives plain "unknown"
  // here, while the current name adds a tilde part to it.
  EXPECT_EQ(legacy_pdf_page_relative_path_for_lang("", 12), "pdf-pages/unknown/page-0012.pdf");
  // Four digits is a minimum width, not a limit: 12345 is written in full and does not lose a
  // digit.
  EXPECT_EQ(pdf_page_relative_path_for_lang("en", 12345), "translated-pages/en/page-12345.pdf");
}

// Two codes that once shared a name ("日本語" and "한국어" both "unknown")
// keep two states: one never starts afresh over the other's pages, and the
// state left under the shared name still belongs to its own code only.
TEST(PdfPageState, CodesThatOnceSharedANameKeepTheirOwnPages) {
  TempDir job;
  // The file name is the old shared one, so only the targetLang inside says whose pages these are.
  write_file(job / "pdf_pages.unknown.json",
             R"({"schemaVersion":2,"sourcePageCount":2,"targetLang":"日本語","pages":[
               {"pageNumber":1,"status":"translated","translatedPdfPath":"translated-pages/unknown/page-0001.pdf","updatedAt":"1"}]})");
  auto japanese = read_pdf_page_translation_state(job.path(), 2, "日本語");
  ASSERT_TRUE(japanese) << japanese.error();
  ASSERT_EQ(japanese->pages.size(), 1u) << "the earlier name is read for its own code";
  // The old shared name leads to a file of another language, and the answer is a fresh state, not
  // an error. A mismatch under a code's current name is refused instead, as the "EN" case in a
  // later test shows.
  auto korean = read_pdf_page_translation_state(job.path(), 2, "한국어");
  ASSERT_TRUE(korean) << korean.error();
  EXPECT_TRUE(korean->pages.empty()) << "another code's pages are never taken";
  // Korean gets page 2 while Japanese holds page 1, so a mix-up of the two states would show in
  // the page numbers read back.
  upsert_pdf_page_with_run(*korean, 2, "translated", pdf_page_relative_path_for_lang("한국어", 2),
                           std::nullopt, "run-pdf-2");
  // Both states are written before either is read again. If they still went to one file, the
  // Japanese write would replace the Korean one and the reads below would fail.
  ASSERT_TRUE(write_pdf_page_translation_state(job.path(), *korean));
  ASSERT_TRUE(write_pdf_page_translation_state(job.path(), *japanese));

  // The old shared file is still in the folder at this point, next to the two new ones, and must
  // not disturb either read.
  auto japanese_again = read_pdf_page_translation_state(job.path(), 2, "日本語");
  auto korean_again = read_pdf_page_translation_state(job.path(), 2, "한국어");
  ASSERT_TRUE(japanese_again && korean_again);
  ASSERT_EQ(japanese_again->pages.size(), 1u);
  EXPECT_EQ(japanese_again->pages[0].page_number, 1u);
  ASSERT_EQ(korean_again->pages.size(), 1u);
  EXPECT_EQ(korean_again->pages[0].page_number, 2u);
  EXPECT_TRUE(
      fs::is_regular_file(job / ("pdf_pages." + pdf_page_language_dir("日本語") + ".json")));
  EXPECT_TRUE(
      fs::is_regular_file(job / ("pdf_pages." + pdf_page_language_dir("한국어") + ".json")));

  // "zh_CN" keeps its file; "zh CN" no longer reads or writes it.
  TempDir other;
  write_file(other / "pdf_pages.zh_CN.json",
             R"({"schemaVersion":2,"sourcePageCount":1,"targetLang":"zh_CN","pages":[
               {"pageNumber":1,"status":"translated","translatedPdfPath":"translated-pages/zh_CN/page-0001.pdf","updatedAt":"1"}]})");
  // The bytes are kept from before the "zh CN" read and write, so that any touch on the other
  // code's file shows, even one that leaves its meaning unchanged.
  const std::string before = read_file(other / "pdf_pages.zh_CN.json");
  auto spaced = read_pdf_page_translation_state(other.path(), 1, "zh CN");
  ASSERT_TRUE(spaced);
  // The readable form of "zh CN" points to the file above, but the stored targetLang is "zh_CN",
  // so its page is not taken over.
  EXPECT_TRUE(spaced->pages.empty());
  ASSERT_TRUE(write_pdf_page_translation_state(other.path(), *spaced));
  EXPECT_EQ(read_file(other / "pdf_pages.zh_CN.json"), before);
  EXPECT_EQ(read_pdf_page_translation_state(other.path(), 1, "zh_CN")->pages.size(), 1u);
}

TEST(PdfPageState, PageSelectionGrammar) {
  struct Case {
    std::string text;
    // This is the page count of the document, the upper limit for every number in the text. A
    // count of 0 is refused even for the text "1".
    std::uint32_t count;
    std::vector<std::uint32_t> pages;
    // An empty error marks a text that must be accepted; otherwise the whole message has to match
    // and pages is not looked at.
    std::string error;
  };
  // Accepted pages come back sorted and without repeats: "3, 1-2,2" gives 3, then 1 and 2, then 2
  // again, and ends as 1, 2, 3. A range splits at its first hyphen, so "-3" complains of an empty
  // start and "1-2-3" of the end "2-3". 4294967296 is one more than 32 bits can hold and is
  // reported as not a number, not as out of range.
  const Case cases[] = {
      {"3, 1-2,2", 10, {1, 2, 3}, ""},
      {"+2", 10, {2}, ""},
      {" 9 - 10 ", 10, {9, 10}, ""},
      {"5-3", 10, {}, "页码范围 5-3 的起始页不能大于结束页。"},
      {"-3", 10, {}, "页码 `` 不是有效数字。"},
      {"1-2-3", 10, {}, "页码 `2-3` 不是有效数字。"},
      {"1,,2", 10, {}, "页码范围里有空项。"},
      {"1,", 10, {}, "页码范围里有空项。"},
      {"2 3", 10, {}, "页码 `2 3` 不是有效数字。"},
      {"11", 10, {}, "第 11 页超出范围，当前 PDF 共 10 页。"},
      {"0", 10, {}, "页码必须从 1 开始。"},
      {"+", 10, {}, "页码 `+` 不是有效数字。"},
      {"4294967296", 10, {}, "页码 `4294967296` 不是有效数字。"},
      {"   ", 10, {}, "请输入要翻译的页码。"},
      {"1", 0, {}, "PDF 没有可选择的页面。"},
  };
  for (const auto& c : cases) {
    const auto got = parse_pdf_page_selection(c.text, c.count);
    if (c.error.empty()) {
      // The assertion stops the test before the result is dereferenced, which is not allowed when
      // it holds an error.
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
      EXPECT_EQ(*got, c.pages) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error(), c.error) << c.text;
    }
  }
}

// The interface reads a page range text by its own, looser rules; this table,
// shared with its test, shows where the two agree and where they differ.
TEST(PdfPageState, PageSelectionSharedCases) {
  const auto cases = nlohmann::json::parse(
      read_file(fs::path(KESTRIN_TEST_DATA) / "page_range_cases.json"));
  // An empty table would let the loop below pass without checking anything.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const std::string text = c.at("text").get<std::string>();
    const auto got = parse_pdf_page_selection(text, c.at("pageCount").get<std::uint32_t>());
    // The form of this member tells the expected outcome: an object carries the error sentence,
    // and an array lists the accepted pages.
    const auto& want = c.at("backEnd");
    if (want.is_object()) {
      ASSERT_FALSE(got.has_value()) << text;
      EXPECT_EQ(got.error(), want.at("error").get<std::string>()) << text;
    } else {
      ASSERT_TRUE(got.has_value()) << text << ": " << got.error();
      EXPECT_EQ(*got, want.get<std::vector<std::uint32_t>>()) << text;
    }
  }
}

// Having no file is a normal start, not a failure: the reader builds an empty state from the
// caller's page count and language.
TEST(PdfPageState, NoFileGivesAFreshStateAndWritesNothing) {
  TempDir job;
  const auto state = read_pdf_page_translation_state(job.path(), 4, " en ");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->schema_version, 2u);
  EXPECT_EQ(state->source_page_count, 4u);
  // The language is stored as it was given, spaces included, although file and folder names are
  // made from the trimmed code.
  EXPECT_EQ(state->target_lang, " en ");
  EXPECT_TRUE(state->pages.empty());
  // Reading alone must not create a file; one appears with the first write.
  EXPECT_TRUE(fs::is_empty(job.path()));
}

TEST(PdfPageState, OlderFileNamesAreReadAndTheCurrentNameIsWritten) {
  for (const std::string old_name : {"pdf_page_translations.json", "pdf_page_translations.en.json"}) {
    TempDir job;
    // The stored page count is 1 while the record is for page 2. It survives because records are
    // checked against the count passed to the reader, here 3. The unknown futureKey does not make
    // the read fail.
    write_file(job / old_name, R"({"schemaVersion":2,"sourcePageCount":1,"targetLang":"en",
      "pages":[{"pageNumber":2,"status":"translated","translatedPdfPath":"translated-pages/en/page-0002.pdf",
      "updatedAt":"1","futureKey":[1,2]}]})");
    auto state = read_pdf_page_translation_state(job.path(), 3, "en");
    ASSERT_TRUE(state.has_value()) << state.error();
    ASSERT_EQ(state->pages.size(), 1u);
    // The caller's count replaces the stored one, so a state follows the document as it is now.
    EXPECT_EQ(state->source_page_count, 3u);
    EXPECT_EQ(state->pages[0].translated_pdf_path, "translated-pages/en/page-0002.pdf");
    ASSERT_TRUE(write_pdf_page_translation_state(job.path(), *state).has_value());
    EXPECT_TRUE(fs::is_regular_file(job / "pdf_pages.en.json"));
    EXPECT_TRUE(fs::is_regular_file(job / old_name)) << "older files are left alone";
    // Both the old and the current file exist now. The second read has to give the state just
    // written, so moving to the new name loses nothing.
    auto again = read_pdf_page_translation_state(job.path(), 3, "en");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *state);
  }
}

TEST(PdfPageState, CurrentFileWinsAndAnotherLanguageIsNeverReplaced) {
  TempDir job;
  write_file(job / "pdf_pages.en.json",
             R"({"schemaVersion":2,"sourcePageCount":1,"targetLang":"en","pages":[]})");
  // The older file is broken on purpose: if the reader opened it although the current name exists,
  // the read below would fail on its content.
  write_file(job / "pdf_page_translations.en.json", "not json");
  EXPECT_TRUE(read_pdf_page_translation_state(job.path(), 1, "en").has_value());
  // "EN" and "en" share no file name here, but a stored language that differs
  // from the asked one must never be taken as it, nor replaced by a fresh
  // state of the asked one.
  write_file(job / "pdf_pages.EN.json",
             R"({"schemaVersion":2,"sourcePageCount":1,"targetLang":"en","pages":[
               {"pageNumber":1,"status":"failed","updatedAt":"1"}]})");
  // The stored text is kept so that the refusal can be shown to leave the file as it was.
  const std::string stored = read_file(job / "pdf_pages.EN.json");
  const auto mismatched = read_pdf_page_translation_state(job.path(), 1, "EN");
  ASSERT_FALSE(mismatched.has_value());
  // The message names the language found in the file, "en", and the path, so a user can tell which
  // state stood in the way.
  EXPECT_EQ(mismatched.error(), "PDF 页译文状态文件属于另一个目标语言（en），已拒绝覆盖: " +
                                    (job / "pdf_pages.EN.json").string());
  EXPECT_EQ(read_file(job / "pdf_pages.EN.json"), stored);
}

TEST(PdfPageState, UnreadableFilesGiveTheStoreMessages) {
  TempDir job;
  // A repeated member is an error even when both values are equal; taking either one silently
  // could pick the wrong language for the whole file.
  write_file(job / "pdf_pages.en.json",
             R"({"schemaVersion":2,"sourcePageCount":1,"targetLang":"en","targetLang":"en","pages":[]})");
  auto dup = read_pdf_page_translation_state(job.path(), 1, "en");
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().starts_with("JSON 文件格式错误 ")) << dup.error();
  EXPECT_NE(dup.error().find("duplicate field `targetLang`"), std::string::npos);
  // The record has its page number and status but no updatedAt, which is required: a missing one
  // fails the whole read and does not get a default.
  write_file(job / "pdf_pages.en.json",
             R"({"schemaVersion":2,"sourcePageCount":1,"targetLang":"en","pages":[{"pageNumber":1,"status":"pending"}]})");
  auto missing = read_pdf_page_translation_state(job.path(), 1, "en");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("missing field `updatedAt`"), std::string::npos);
}

// Here the read itself deletes: finding schema version 1 removes the state files and the artifacts
// of that language, then returns an empty state.
TEST(PdfPageState, VersionOneIsDiscardedWithItsArtifacts) {
  TempDir job;
  write_file(job / "translated-pages/en/page-0001.pdf", "x");
  // The French page is the control: clearing English must stay inside the English folders.
  write_file(job / "translated-pages/fr/page-0001.pdf", "x");
  write_file(job / "pdf-pages/en/page-0001.pdf", "x");
  write_file(job / "pdf2zh-output/a/b.pdf", "x");
  // The same old content goes under each of the three names the reader knows, so discarding just
  // the one it met first would leave the others behind.
  const std::string v1 = R"({"schemaVersion":1,"sourcePageCount":1,"targetLang":"en","pages":[]})";
  write_file(job / "pdf_pages.en.json", v1);
  write_file(job / "pdf_page_translations.en.json", v1);
  write_file(job / "pdf_page_translations.json", v1);
  auto state = read_pdf_page_translation_state(job.path(), 1, "en");
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->pages.empty());
  // The folder pdf2zh-output goes as a whole, since its path does not say which language it
  // belongs to; the other two folders are removed for "en" only.
  for (const char* gone : {"translated-pages/en", "pdf-pages/en", "pdf2zh-output", "pdf_pages.en.json",
                           "pdf_page_translations.en.json", "pdf_page_translations.json"}) {
    EXPECT_FALSE(fs::exists(job / gone)) << gone;
  }
  EXPECT_TRUE(fs::exists(job / "translated-pages/fr/page-0001.pdf"));
}

TEST(PdfPageState, ReadingNormalisesEntries) {
  TempDir job;
  // Page 1 has the kind no_text with zero source units and counts as done. Page 2 has no_text as
  // its status but three units, page 3 has a status that is not known, and page 4 points into the
  // earliest artifact layout. These three go back to pending. The stored version 3 is not refused
  // but read as 2.
  write_file(job / "pdf_pages.en.json", R"({"schemaVersion":3,"sourcePageCount":9,"targetLang":"en","pages":[
    {"pageNumber":1,"status":"pending","resultKind":"no_text","translatedPdfPath":"x.pdf","sourceUnitCount":0,"artifactVersion":"5","updatedAt":"1"},
    {"pageNumber":2,"status":"no_text","translatedPdfPath":"x.pdf","sourceUnitCount":3,"artifactVersion":"6","lastRunId":"run-pdf-1","error":"e","updatedAt":"1"},
    {"pageNumber":3,"status":"queued","translatedPdfPath":"x.pdf","artifactVersion":"7","updatedAt":"1"},
    {"pageNumber":4,"status":"translated","translatedPdfPath":"pdf-pages/page-0004.pdf","updatedAt":"1"},
    {"pageNumber":20,"status":"failed","error":"boom","updatedAt":"1"}]})");
  auto state = read_pdf_page_translation_state(job.path(), 5, "en");
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(state->schema_version, 2u);
  ASSERT_EQ(state->pages.size(), 4u) << "page 20 of a 5-page document is dropped";
  const auto& p1 = state->pages[0];
  EXPECT_EQ(p1.status, "translated");
  EXPECT_EQ(p1.result_kind, "no_text");
  // A page without text has no translated file, so the path stored with it is dropped.
  EXPECT_FALSE(p1.translated_pdf_path);
  EXPECT_EQ(p1.source_unit_count, 0u);
  EXPECT_EQ(p1.artifact_version, "5");
  // Going back to pending also removes the path, the counters and the error, so nothing from an
  // earlier result can be taken for a current one.
  for (const auto* p : {&state->pages[1], &state->pages[2], &state->pages[3]}) {
    EXPECT_EQ(p->status, "pending");
    EXPECT_FALSE(p->translated_pdf_path);
    EXPECT_FALSE(p->source_unit_count);
    EXPECT_FALSE(p->error);
  }
  // The artifact version and the run id do survive the reset; only the fields that describe a
  // result are cleared.
  EXPECT_EQ(state->pages[1].artifact_version, "6");
  EXPECT_EQ(state->pages[1].last_run_id, "run-pdf-1");

  // The earliest artifact layout held Chinese pages only.
  for (const auto& [lang, kept] : std::vector<std::pair<std::string, bool>>{
           {"zh", true}, {"ZH-tw", true}, {"en", false}, {"zhx", false}}) {
    TempDir other;
    // The file name is built with the same function the reader uses, so each language finds its
    // file under its current name.
    write_file(other / ("pdf_pages." + pdf_page_language_dir(lang) + ".json"),
               R"({"schemaVersion":2,"sourcePageCount":1,"targetLang":")" + lang +
                   R"(","pages":[{"pageNumber":1,"status":"translated","translatedPdfPath":"pdf-pages/page-0001.pdf","updatedAt":"1"}]})");
    auto read = read_pdf_page_translation_state(other.path(), 1, lang);
    ASSERT_TRUE(read.has_value());
    // The language must be "zh", or "zh" followed by a hyphen and more, in either letter case:
    // "ZH-tw" keeps its page, while "zhx" merely begins with the same letters and loses it.
    EXPECT_EQ(read->pages[0].status, kept ? "translated" : "pending") << lang;
  }
}

// A damaged state: records of pages the document lacks (0, past the count)
// and second records of a page are dropped on reading, in file order
// otherwise, and go from the file with its next write; a file past the size
// bound is refused with a message naming it, and left as it is.
TEST(PdfPageState, DamagedStatesAreBoundedOnReading) {
  TempDir job;
  std::string records;
  // With a count of 4 the list holds two pages that do not exist, 0 and 200000, and repeats 3 and
  // 1.
  for (int page : {3, 0, 1, 4, 3, 200000, 1}) {
    records +=
        fmt::format(R"({}{{"pageNumber":{},"status":"failed","error":"{}","updatedAt":"1"}})",
                    records.empty() ? "" : ",", page, page);
  }
  write_file(
      job / "pdf_pages.en.json",
      R"({"schemaVersion":2,"sourcePageCount":4,"targetLang":"en","pages":[)" + records + "]}");
  auto state = read_pdf_page_translation_state(job.path(), 4, "en");
  ASSERT_TRUE(state.has_value()) << state.error();
  std::vector<std::uint32_t> numbers;
  for (const auto& page : state->pages) numbers.push_back(page.page_number);
  // From 3, 0, 1, 4, 3, 200000, 1 the reader keeps 3, 1 and 4. It does not sort, so the file order
  // stays visible.
  EXPECT_EQ(numbers, (std::vector<std::uint32_t>{3, 1, 4}));
  EXPECT_EQ(state->pages[0].error, "3") << "the first record of a page is the one kept";
  ASSERT_TRUE(write_pdf_page_translation_state(job.path(), *state));
  auto again = read_pdf_page_translation_state(job.path(), 4, "en");
  ASSERT_TRUE(again.has_value());
  // The write stores just what the cleaned state holds, so the dropped records do not come back
  // with the next read.
  EXPECT_EQ(*again, *state);
  EXPECT_EQ(read_file(job / "pdf_pages.en.json").find("200000"), std::string::npos);

  // Past the bound, the file is not read at all (here it is mostly a hole).
  const fs::path file = job / "pdf_pages.en.json";
  // Growing a file this way fills it with zero bytes, which would not parse as JSON. The size
  // message below therefore shows that the size check comes before parsing.
  fs::resize_file(file, kMaxPageStateBytes + 1);
  const auto refused = read_pdf_page_translation_state(job.path(), 4, "en");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            fmt::format("PDF 页面状态文件过大（{} 字节，上限 {} 字节），已拒绝读取：{}",
                        kMaxPageStateBytes + 1, kMaxPageStateBytes, file.string()));
  // The refused file keeps its size: it is neither cut down nor replaced by a fresh state.
  EXPECT_EQ(fs::file_size(file), kMaxPageStateBytes + 1);
  // At the bound it is read as usual.
  write_file(file, R"({"schemaVersion":2,"sourcePageCount":4,"targetLang":"en","pages":[]})");
  std::string at_bound = read_file(file);
  // Spaces after the closing brace are valid JSON, so the padding brings the file to exactly the
  // bound without changing its meaning.
  at_bound.resize(kMaxPageStateBytes, ' ');
  write_file(file, at_bound);
  const auto read_at_bound = read_pdf_page_translation_state(job.path(), 4, "en");
  EXPECT_TRUE(read_at_bound.has_value()) << read_at_bound.error();
}

TEST(PdfPageState, WrittenFormLeavesOutAbsentCountersAndWritesNulls) {
  TempDir job;
  PdfPageTranslationState state;
  state.target_lang = "zh-CN";
  state.source_page_count = 3;
  // Page 3 is recorded before page 1 so that the order checked at the end comes from the upsert,
  // not from the order of the calls.
  upsert_pdf_page_with_run(state, 3, "translated", "translated-pages/zh-CN/page-0003.pdf",
                           std::nullopt, "run-pdf-9");
  // "translating" describes work in progress, so the upsert records it as pending. After a crash,
  // such a word in the file would claim work that nobody is doing.
  upsert_pdf_page_with_run(state, 1, "translating", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(write_pdf_page_translation_state(job.path(), state).has_value());
  EXPECT_EQ(state.pages[0].status, "pending");
  const std::string text = read_file(job / "pdf_pages.zh-CN.json");
  // Absent values are stored in two ways: the path, error and run id are written as null, while
  // counters and byte counts that were not set are left out entirely.
  EXPECT_NE(text.find("\"translatedPdfPath\": null"), std::string::npos);
  EXPECT_NE(text.find("\"lastRunId\": \"run-pdf-9\""), std::string::npos);
  EXPECT_EQ(text.find("sourceUnitCount"), std::string::npos);
  EXPECT_EQ(text.find("artifactBytes"), std::string::npos);
  // Nobody set a compression here; recording page 3 with a path is what gives it "fast".
  EXPECT_NE(text.find("\"artifactCompression\": \"fast\""), std::string::npos);
  EXPECT_LT(text.find("\"pageNumber\": 1"), text.find("\"pageNumber\": 3"));

  // A live word is never stored, while the caller's entry keeps it.
  state.pages[0].status = "translating";
  ASSERT_TRUE(write_pdf_page_translation_state(job.path(), state).has_value());
  EXPECT_EQ(state.pages[0].status, "translating");
  // Reading gives pending although the state in memory still says "translating", so the write
  // changed the word in what it stored and not in the caller's state.
  auto back = read_pdf_page_translation_state(job.path(), 3, "zh-CN");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->pages[0].status, "pending");
}

// The page state and run state files as this application has always written
// them (a file written by a run, one page of each kind): read and written
// again they keep every byte, so other versions and the snapshot's readers
// see the same members, the same nulls and the same left-out counters.
TEST(PdfStateFiles, StoredFormsKeepTheirBytes) {
  // The text fixes the indent of two spaces, the order of members, unescaped Chinese and no
  // newline at the end. Page 2 has every counter. Page 3 has unit counts but no character counts
  // and no compression, and page 5 has no counters and no resultKind.
  const std::string pages = R"({
  "schemaVersion": 2,
  "sourcePageCount": 36,
  "targetLang": "zh-CN",
  "pages": [
    {
      "pageNumber": 2,
      "status": "translated",
      "resultKind": "translated",
      "translatedPdfPath": "translated-pages/zh-CN/page-0002.pdf",
      "sourceUnitCount": 2,
      "translatedUnitCount": 2,
      "fallbackUnitCount": 0,
      "sourceChars": 602,
      "translatedChars": 631,
      "artifactVersion": "1797536318840",
      "artifactCompression": "fast",
      "artifactBytes": 41775,
      "error": null,
      "updatedAt": "1797536318840",
      "lastRunId": "run-pdf-1797536316624"
    },
    {
      "pageNumber": 3,
      "status": "translated",
      "resultKind": "no_text",
      "translatedPdfPath": null,
      "sourceUnitCount": 0,
      "translatedUnitCount": 0,
      "fallbackUnitCount": 0,
      "artifactVersion": null,
      "error": null,
      "updatedAt": "1797536319318",
      "lastRunId": "run-pdf-1797536316624"
    },
    {
      "pageNumber": 5,
      "status": "failed",
      "translatedPdfPath": null,
      "artifactVersion": null,
      "error": "模型服务没有回应。",
      "updatedAt": "1797536319792",
      "lastRunId": null
    }
  ]
})";
  // Filled lists take one line for each number, while empty lists stay as [] on the line of their
  // name; both forms are part of the stored bytes.
  const std::string run = R"({
  "schemaVersion": 1,
  "runId": "run-pdf-1797536316624",
  "jobId": "job-1797536311180-libtasn1",
  "targetLang": "zh-CN",
  "state": "completed",
  "mode": "continue",
  "requestedPages": [
    2,
    3,
    4
  ],
  "completedPages": [
    2,
    3,
    4
  ],
  "failedPages": [],
  "currentChunk": [],
  "ownerSessionId": "session-9993-1797536305975",
  "leaseUpdatedAt": "1797536319837",
  "cancelRequested": false,
  "startedAt": "1797536316636",
  "updatedAt": "1797536320018",
  "lastError": null
})";
  namespace sj = kestrin_common::strict_json;
  // The first half goes through the JSON layer alone, so a difference here comes from the member
  // definitions and not from file names or the cleaning done on reading.
  auto state = sj::read_text<PdfPageTranslationState>(pages);
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(sj::write_text(*state, sj::Form::Pretty), pages);
  auto record = sj::read_text<PdfTranslationRun>(run);
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ(sj::write_text(*record, sj::Form::Pretty), run);

  // And through the files themselves.
  TempDir job;
  // The file name comes from the target language inside the record; the caller passes only the job
  // folder.
  ASSERT_TRUE(write_pdf_page_translation_state(job.path(), *state).has_value());
  EXPECT_EQ(read_file(job / "pdf_pages.zh-CN.json"), pages);
  ASSERT_TRUE(write_pdf_run_state(job.path(), *record).has_value());
  EXPECT_EQ(read_file(job / "pdf_run.zh-CN.json"), run);
}

TEST(PdfPageState, UpsertAndSettersFollowTheRecordingRules) {
  PdfPageTranslationState state;
  state.target_lang = "en";
  // Pages are recorded as 1, 3, 2, 4, so the loop below shows that an upsert puts a new page in
  // its place by number.
  upsert_pdf_page_with_run(state, 1, "translated", "a.pdf", std::nullopt, "r1");
  upsert_pdf_page_with_run(state, 3, "failed", std::nullopt, "boom", "r1");
  upsert_pdf_page_with_run(state, 2, "translated", "b.pdf", std::nullopt, "r1");
  upsert_pdf_page_with_run(state, 4, "no_text", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_EQ(state.pages.size(), 4u);
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(state.pages[i].page_number, i + 1);
  // "no_text" is a kind of result, not a status a page can be recorded with, so the upsert falls
  // back to pending and sets no kind.
  EXPECT_EQ(state.pages[3].status, "pending");
  EXPECT_FALSE(state.pages[3].result_kind);
  EXPECT_EQ(state.pages[2].result_kind, "failed");

  // The result setters change a page that has already been recorded, so they have to come after
  // the upsert for that page; here the 4 ends up in translated_unit_count.
  set_pdf_page_result_metadata(state, 1, "partial", 5, 4, 1, 100, 90);
  set_pdf_page_artifact_metadata(state, 1, "compressed", 1234, std::nullopt);
  EXPECT_EQ(state.pages[0].translated_unit_count, 4u);
  EXPECT_EQ(state.pages[0].artifact_bytes, 1234u);
  set_pdf_page_result_metadata(state, 99, "partial", 1, 1, 1, 1, 1);  // no such page: no change

  // Re-recording as failed clears counters and the artifact.
  upsert_pdf_page_with_run(state, 1, "failed", std::nullopt, "again", "r2");
  // The old counts of 5, 4 and 1 belonged to the earlier artifact. Kept next to a failure, they
  // would describe a file the page no longer has.
  EXPECT_FALSE(state.pages[0].source_unit_count);
  EXPECT_FALSE(state.pages[0].artifact_version);
  EXPECT_FALSE(state.pages[0].artifact_bytes);
  EXPECT_EQ(state.pages[0].last_run_id, "r2");
  // Re-recording with a path keeps the byte count until the caller sets it.
  set_pdf_page_artifact_metadata(state, 2, "compressed", 77, std::nullopt);
  // An upsert with a path sets the compression back to "fast" but leaves the 77 bytes of the
  // earlier file. A caller that records a new artifact must set its metadata after this call, not
  // before it.
  upsert_pdf_page_with_run(state, 2, "translated", "c.pdf", std::nullopt, std::nullopt);
  EXPECT_EQ(state.pages[1].artifact_compression, "fast");
  EXPECT_EQ(state.pages[1].artifact_bytes, 77u);
}

TEST(PdfPageState, SummaryCountsEachPageOfTheDocumentOnce) {
  PdfPageTranslationState state;
  // The count comes from the document, not from the records, so four recorded pages still add up
  // to nothing while it is 0.
  state.source_page_count = 0;
  for (std::uint32_t p = 1; p <= 3; ++p) {
    upsert_pdf_page_with_run(state, p, "translated", "x", std::nullopt, std::nullopt);
  }
  upsert_pdf_page_with_run(state, 4, "failed", std::nullopt, "e", std::nullopt);
  // A document without pages has nothing to count.
  EXPECT_EQ(pdf_page_status_summary(state).status, "untranslated");
  state.source_page_count = 4;
  auto summary = pdf_page_status_summary(state);
  // One failed page outweighs three translated ones in the overall status, while the two counts
  // stay separate.
  EXPECT_EQ(summary.status, "failed");
  EXPECT_EQ(summary.translated, 3u);
  EXPECT_EQ(summary.failed, 1u);
  // Page 4 lies past the end of a three-page source; page 0 and a second
  // record of page 2 (only the first record of a page counts) change nothing.
  state.source_page_count = 3;
  // The copies are appended to the list directly, because an upsert would update the existing
  // record of a page and could not produce a repeat.
  state.pages.push_back(state.pages[0]);
  state.pages.back().page_number = 0;
  state.pages.push_back(state.pages[1]);
  state.pages.back().status = "failed";
  // Page 4 held the only failure that counted. With it outside the three pages, the status changes
  // to translated, and the failed second record of page 2 does not change it back.
  summary = pdf_page_status_summary(state);
  EXPECT_EQ(summary.status, "translated");
  EXPECT_EQ(summary.translated, 3u);
  EXPECT_EQ(summary.failed, 0u);
}

TEST(PdfRunState, NewRecordRoundTripsAndDefaultsApply) {
  TempDir job;
  // The new record starts in the state "running", with one clock reading shared by its start,
  // update and lease times, as the checks below show.
  auto run = PdfTranslationRun::create("run-pdf-1", "job-1", "zh-CN", "continue", {1, 2},
                                       "session-1-1");
  ASSERT_TRUE(write_pdf_run_state(job.path(), run).has_value());
  ASSERT_TRUE(fs::is_regular_file(job / "pdf_run.zh-CN.json"));
  const std::string text = read_file(job / "pdf_run.zh-CN.json");
  EXPECT_NE(text.find("\"lastError\": null"), std::string::npos);
  auto back = read_pdf_run_state(job.path(), "zh-CN");
  // There are two levels: the outer result tells whether reading worked, the inner one whether
  // there is a record at all. Both have to hold before the double dereference.
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ(**back, run);
  EXPECT_EQ(run.state, "running");
  EXPECT_EQ(run.lease_updated_at, run.started_at);
  EXPECT_EQ(run.updated_at, run.started_at);

  auto empty_lang = run;
  empty_lang.target_lang = "";
  ASSERT_TRUE(write_pdf_run_state(job.path(), empty_lang).has_value());
  // Run files take their names from the same function as page folders, so an empty language gets
  // "unknown" with its suffix here too.
  EXPECT_TRUE(fs::is_regular_file(job / ("pdf_run." + pdf_page_language_dir("") + ".json")));

  // The page lists, cancelRequested and lastError are left out; they get empty lists, false and no
  // error, so a shorter record can still be read.
  write_file(job / "pdf_run.en.json", R"({"schemaVersion":1,"runId":"r","jobId":"j","targetLang":"en",
    "state":"paused","mode":"continue","ownerSessionId":"s","leaseUpdatedAt":"1","startedAt":"1","updatedAt":"1"})");
  auto minimal = read_pdf_run_state(job.path(), "en");
  ASSERT_TRUE(minimal.has_value() && minimal->has_value()) << minimal.error();
  EXPECT_TRUE((*minimal)->completed_pages.empty());
  EXPECT_FALSE((*minimal)->cancel_requested);
  EXPECT_FALSE((*minimal)->last_error);

  // The first record lacks its owner, the second has a null among its page numbers, and the third
  // gives null for cancelRequested. Leaving that member out is fine, as shown above, but null is
  // not the same as leaving it out.
  for (const char* broken :
       {R"({"schemaVersion":1,"runId":"r","jobId":"j","targetLang":"en","state":"paused","mode":"m","leaseUpdatedAt":"1","startedAt":"1","updatedAt":"1"})",
        R"({"schemaVersion":1,"runId":"r","jobId":"j","targetLang":"en","state":"paused","mode":"m","ownerSessionId":"s","leaseUpdatedAt":"1","startedAt":"1","updatedAt":"1","completedPages":[1,null]})",
        R"({"schemaVersion":1,"runId":"r","jobId":"j","targetLang":"en","state":"paused","mode":"m","ownerSessionId":"s","leaseUpdatedAt":"1","startedAt":"1","updatedAt":"1","cancelRequested":null})"}) {
    write_file(job / "pdf_run.en.json", broken);
    auto read = read_pdf_run_state(job.path(), "en");
    ASSERT_FALSE(read.has_value()) << broken;
    EXPECT_TRUE(read.error().starts_with("JSON 文件格式错误 "));
  }
}

TEST(PdfRunState, StaleRunsAreRecoveredOnlyWhenLiveAndForeign) {
  TempDir job;
  // Without a run file the call succeeds and holds nothing; the star opens the outer result and
  // the check is on the inner one.
  EXPECT_FALSE(*recover_stale_run(job.path(), "en", "me"));
  EXPECT_TRUE(fs::is_empty(job.path()));

  struct Case {
    std::string state;
    std::string owner;
    bool recovered;
  };
  // A run is recovered when it is live, running or pausing, and belongs to another session.
  // "pausing" with the owner "me" is still being worked on here, and "failed" is over whoever
  // owned it.
  for (const auto& c : {Case{"running", "other", true}, Case{"pausing", "other", true},
                        Case{"pausing", "me", false}, Case{"failed", "other", false}}) {
    auto run = PdfTranslationRun::create("r", "j", "en", "continue", {1, 2, 3}, c.owner);
    run.state = c.state;
    // The chunk and the cancel flag are what an interrupted run leaves behind. They are filled so
    // that clearing them can be seen.
    run.current_chunk = {2, 3};
    run.cancel_requested = true;
    run.completed_pages = {1};
    ASSERT_TRUE(write_pdf_run_state(job.path(), run).has_value());
    const std::string before = read_file(job / "pdf_run.en.json");
    auto got = recover_stale_run(job.path(), "en", "me");
    ASSERT_TRUE(got.has_value() && got->has_value());
    if (c.recovered) {
      EXPECT_EQ((*got)->state, "paused");
      EXPECT_FALSE((*got)->cancel_requested);
      EXPECT_TRUE((*got)->current_chunk.empty());
      EXPECT_EQ((*got)->last_error, kStaleRunMessage);
      // Finished pages survive recovery, so a run that continues does not have to translate page 1
      // again.
      EXPECT_EQ((*got)->completed_pages, std::vector<std::uint32_t>{1});
      auto stored = read_pdf_run_state(job.path(), "en");
      // The recovered record is also written back, so a later read sees "paused" and not a run
      // that looks alive.
      EXPECT_EQ(**stored, **got);
    } else {
      EXPECT_EQ(**got, run);
      // Comparing the bytes shows that a run which needs no recovery keeps its file as it was,
      // with no new time stamp.
      EXPECT_EQ(read_file(job / "pdf_run.en.json"), before);
    }
  }
}

TEST(PdfRunState, AppendUniquePageAndStateStamps) {
  std::vector<std::uint32_t> pages = {2, 7};
  append_unique_page(pages, 5);
  // The new page goes to its place in the order, and a page already in the list, like 7 below,
  // changes nothing.
  EXPECT_EQ(pages, (std::vector<std::uint32_t>{2, 5, 7}));
  append_unique_page(pages, 7);
  EXPECT_EQ(pages, (std::vector<std::uint32_t>{2, 5, 7}));
  std::vector<std::uint32_t> unsorted = {9, 1};
  append_unique_page(unsorted, 4);
  // The list does not have to be sorted beforehand: 9, 1 with 4 added comes out as 1, 4, 9.
  EXPECT_EQ(unsorted, (std::vector<std::uint32_t>{1, 4, 9}));

  auto run = PdfTranslationRun::create("r", "j", "en", "continue", {}, "s");
  // A value no clock would give now lets the test see whether the lease was stamped, without
  // waiting for time to pass.
  run.lease_updated_at = "0";
  run.set_state("completed");
  // Changing the state does not renew the lease, so a session that wants to show it is still alive
  // must call touch_lease as well.
  EXPECT_EQ(run.lease_updated_at, "0");
  EXPECT_NE(run.updated_at, "0");
  run.touch_lease();
  // Touching the lease sets both times from one reading, so they are equal.
  EXPECT_EQ(run.lease_updated_at, run.updated_at);
  // A pausing run still has work to finish and counts as live; once paused it is at rest, so
  // recovery leaves it alone.
  EXPECT_TRUE(PdfTranslationRun::is_live_state("pausing"));
  EXPECT_FALSE(PdfTranslationRun::is_live_state("paused"));
}

TEST(PdfSourceState, FingerprintTimesAndOptionalPath) {
  TempDir dir;
  write_file(dir / "empty.pdf", "");
  // Neither an empty file nor a page count of 0 is refused: this step records the file's bytes and
  // does not judge whether they form a PDF.
  auto empty = source_state::build_pdf_source_metadata(dir / "empty.pdf", 0, "empty.pdf",
                                                       std::nullopt, std::nullopt);
  ASSERT_TRUE(empty.has_value()) << empty.error();
  // The fingerprint is the prefix "sha256:" and 64 small hex digits; this is the known SHA-256 of
  // no bytes at all, and the one further down is that of "abc".
  EXPECT_EQ(empty->source_fingerprint,
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // With no import time given, both times come from one clock reading.
  EXPECT_EQ(empty->imported_at, empty->updated_at);
  EXPECT_EQ(empty->schema_version, 1u);

  write_file(dir / "abc.pdf", "abc");
  auto kept = source_state::build_pdf_source_metadata(dir / "abc.pdf", 7, "abc.pdf", "/from/abc.pdf",
                                                      std::string("42"));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->source_fingerprint,
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A given import time is kept while the update time is new, so building the metadata again does
  // not lose when the file first came in.
  EXPECT_EQ(kept->imported_at, "42");
  EXPECT_NE(kept->updated_at, "42");

  // Absent original path is written as null and read back as absent.
  TempDir job;
  // A job without a metadata file gives a successful result that holds nothing, and the read
  // creates no file.
  EXPECT_FALSE(*source_state::read_pdf_source_metadata(job.path()));
  EXPECT_TRUE(fs::is_empty(job.path()));
  ASSERT_TRUE(source_state::write_pdf_source_metadata(job.path(), *empty).has_value());
  EXPECT_NE(read_file(job / "pdf_source.json").find("\"originalPath\": null"), std::string::npos);
  EXPECT_EQ(**source_state::read_pdf_source_metadata(job.path()), *empty);
  // The record lacks importedAt, which is required; the read fails and names the member.
  write_file(job / "pdf_source.json", R"({"schemaVersion":1,"pageCount":1,"sourceFingerprint":"x",
    "filename":"a.pdf","updatedAt":"1"})");
  auto missing = source_state::read_pdf_source_metadata(job.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("missing field `importedAt`"), std::string::npos);

  auto absent = source_state::build_pdf_source_metadata(dir / "none.pdf", 1, "none.pdf",
                                                        std::nullopt, std::nullopt);
  // The message carries the path and the system's own reason, here that the file does not exist.
  EXPECT_EQ(absent.error(), "无法读取 PDF 指纹 " + (dir / "none.pdf").string() +
                                ": No such file or directory");
  fs::create_directories(dir / "folder.pdf");
  auto folder = source_state::build_pdf_source_metadata(dir / "folder.pdf", 1, "folder.pdf",
                                                        std::nullopt, std::nullopt);
  ASSERT_FALSE(folder.has_value());
  // The folder exists, so it gets past the step that failed for none.pdf and is refused with the
  // sentence for computing the fingerprint.
  EXPECT_TRUE(folder.error().starts_with("无法计算 PDF 指纹 ")) << folder.error();
}

TEST(PdfDiagnostics, TimelineLinesAreCompactAndLeaveOutAbsentFields) {
  TempDir job;
  // The job folder is never made by the timeline: a deleted job stays deleted.
  diagnostics::append_timeline_event(
      job / "gone-job", diagnostics::PdfTimelineEvent::create("job-1", "import", "x"));
  EXPECT_FALSE(fs::exists(job / "gone-job"));
  // The caller has to make the job folder; the diagnostics folder inside it is made by the append.
  fs::create_directories(job / "new-job");
  diagnostics::append_timeline_event(
      job / "new-job", diagnostics::PdfTimelineEvent::create("job-1", "import", "import.completed")
                           .with_duration_ms(5)
                           .with_details({{"b", 1}, {"a", nullptr}}));
  diagnostics::append_timeline_event(
      job / "new-job",
      diagnostics::PdfTimelineEvent::create("job-1", "artifact-compression", "page.started")
          .with_target_lang("en")
          .with_page_number(3));
  const std::string text = read_file(job / "new-job" / "diagnostics" / "pdf-timeline.jsonl");
  const auto first_end = text.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  // Only the first line is taken. Its time stamp differs with each run, so the checks below
  // compare the text before and after it.
  const std::string first = text.substr(0, first_end);
  EXPECT_TRUE(first.starts_with(R"({"schemaVersion":1,"timestampMs":")")) << first;
  // The details were given as b, then a, and are written in key order; the null inside them is
  // kept, although event members that were not set are left out.
  EXPECT_TRUE(first.ends_with(
      R"(","jobId":"job-1","phase":"import","event":"import.completed","durationMs":5,"details":{"a":null,"b":1}})"))
      << first;
  // The line closes right after pageNumber, so the unset duration and details leave no trace, not
  // even a null.
  EXPECT_NE(text.find(R"("event":"page.started","targetLang":"en","pageNumber":3})"),
            std::string::npos)
      << text;
  // Each event ends with its own newline, so the next append starts on a fresh line.
  EXPECT_TRUE(text.ends_with("\n"));
}

// Names of the entries of a folder.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  // The file name turns into a std::string by itself, which works where paths hold plain char
  // text, as on Linux.
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename());
  return out;
}

// Links planted in a PDF job (its diagnostics folder, its trace file, the job
// folder itself) never take a write of the job outside it.
TEST(PdfJobWrites, NoWriteGoesThroughALink) {
  TempDir root;
  const fs::path outside = root / "outside";
  // The outside file has the name of the trace file, so an event appended through a linked
  // diagnostics folder would land in it and change its content.
  write_file(outside / "pdf-timeline.jsonl", "theirs\n");
  // Both checks are needed: the list of names catches a new file such as a profile, and the
  // content catches an event added to the existing one.
  const auto untouched = [&] {
    EXPECT_EQ(names_in(outside), std::set<std::string>{"pdf-timeline.jsonl"});
    EXPECT_EQ(read_file(outside / "pdf-timeline.jsonl"), "theirs\n");
  };
  // The two diagnostics writers run together because one appends to a file and the other writes
  // its own. Neither result is looked at; what counts is that the outside folder stays the same.
  const auto trace_and_profile = [&](const fs::path& job) {
    diagnostics::append_timeline_event(
        job, diagnostics::PdfTimelineEvent::create("job", "translation", "run.started"));
    diagnostics::write_profile(
        job, diagnostics::new_profile("run-pdf-1", "job", "en", "zh-CN", "1", 1, "1"));
  };

  // The diagnostics folder is a link.
  const fs::path linked_folder = root / "jobs" / "job-a";
  fs::create_directories(linked_folder);
  // The first argument is the target and the second is the link that gets made, so the job's
  // diagnostics folder leads to the outside folder.
  fs::create_directory_symlink(outside, linked_folder / "diagnostics");
  trace_and_profile(linked_folder);
  untouched();

  // The trace file is a link.
  const fs::path linked_file = root / "jobs" / "job-b";
  // The folder is real this time and only the file inside it is a link, so checking folders alone
  // would not be enough.
  fs::create_directories(linked_file / "diagnostics");
  fs::create_symlink(outside / "pdf-timeline.jsonl",
                     linked_file / "diagnostics" / "pdf-timeline.jsonl");
  trace_and_profile(linked_file);
  untouched();

  // The job folder is a link: no state file is written through it.
  const fs::path linked_job = root / "jobs" / "job-c";
  // The link stands for the whole job folder, so a path that looks ordinary below it would still
  // end up outside.
  fs::create_directory_symlink(outside, linked_job);
  PdfPageTranslationState state;
  state.target_lang = "zh-CN";
  state.source_page_count = 1;
  const auto page_written = write_pdf_page_translation_state(linked_job, state);
  ASSERT_FALSE(page_written);
  // State writes report the refusal with a message, unlike the diagnostics calls above, because a
  // caller must know that its page results were not stored.
  EXPECT_TRUE(page_written.error().starts_with("项目路径包含符号链接，已拒绝写入: "))
      << page_written.error();
  const auto run = PdfTranslationRun::create("run-pdf-1", "job-c", "zh-CN", "continue", {1}, "s");
  EXPECT_FALSE(write_pdf_run_state(linked_job, run));
  trace_and_profile(linked_job);
  // The last check covers all four writes tried through job-c: page state, run state, timeline
  // event and profile.
  untouched();
}

}  // namespace
