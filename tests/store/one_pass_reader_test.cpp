// The one-pass reading of store files against the tree reader it stands in
// for: every fuzz corpus file, every stored record text and a table of texts
// that sit just beside valid ones are read as every kind of store file both
// ways. The answers must agree exactly: the same record, or the same refusal
// with the same message. And the one pass may only ever accept what the tree
// reader accepts, as the same record.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "store/model.h"

namespace {

namespace fs = std::filesystem;
namespace sj = kestrin_common::strict_json;
using namespace kestrin_store::model;

const fs::path kData(KESTRIN_TEST_DATA);

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads `text` as a T three ways and checks they agree; true when the one pass
// itself accepted it.
template <class T>
bool agrees(const std::string& text, const std::string& what) {
  const auto by_tree = sj::read_text_by_tree<T>(text);
  const auto read = sj::read_text<T>(text);
  const auto scanned = sj::scan_text<T>(text);
  EXPECT_EQ(read.has_value(), by_tree.has_value()) << what;
  if (read && by_tree) {
    EXPECT_TRUE(*read == *by_tree) << what;
  } else if (!read && !by_tree) {
    EXPECT_EQ(read.error(), by_tree.error()) << what;
  }
  if (scanned) {
    EXPECT_TRUE(by_tree.has_value()) << what << ": the one pass accepted what the tree refuses";
    if (by_tree) {
      EXPECT_TRUE(*scanned == *by_tree) << what;
    }
  }
  return scanned.has_value();
}

// Every kind of store file, and each record alone and as a list. Returns how
// many of them the one pass read.
int all_agree(const std::string& text, const std::string& what) {
  int scanned = 0;
  const auto both = [&]<class T>(std::type_identity<T>) {
    scanned += agrees<T>(text, what) ? 1 : 0;
    scanned += agrees<std::vector<T>>(text, what) ? 1 : 0;
  };
  both(std::type_identity<KestrinSourceFile>{});
  both(std::type_identity<KestrinJobSummary>{});
  both(std::type_identity<KestrinJobIndex>{});
  both(std::type_identity<TranslationHistoryEntry>{});
  both(std::type_identity<KestrinBlock>{});
  both(std::type_identity<Segment>{});
  both(std::type_identity<KestrinDocument>{});
  both(std::type_identity<KestrinTranslationFile>{});
  both(std::type_identity<TranslationSegment>{});
  both(std::type_identity<TranslationRevision>{});
  return scanned;
}

TEST(OnePassReader, AgreesOnEveryFuzzCorpusFile) {
  const fs::path corpus = kData / ".." / ".." / "fuzz" / "corpus" / "strict_json_fuzz";
  int files = 0;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    all_agree(read_file(entry.path()), entry.path().filename().string());
    ++files;
  }
  EXPECT_GT(files, 0);
}

// The stored record texts are what users' disks hold: each is read by the one
// pass itself as its own kind (bundles are written only), not by the fallback.
TEST(OnePassReader, ReadsEveryStoredRecordTextItself) {
  const std::string all = read_file(kData / "fixtures" / "records_written.txt");
  std::vector<std::pair<std::string, std::string>> sections;
  std::size_t at = 0;
  while (at < all.size()) {
    const std::size_t line_end = all.find('\n', at);
    std::string name = all.substr(at + 3, line_end - at - 3);
    std::size_t next = all.find("\n== ", line_end);
    if (next == std::string::npos) next = all.size();
    sections.emplace_back(std::move(name), all.substr(line_end + 1, next - line_end - 1));
    at = next + 1;
  }
  ASSERT_GT(sections.size(), 20u);
  for (const auto& [name, text] : sections) {
    const int scanned = all_agree(text, name);
    if (name.starts_with("KestrinJobBundle") || name.starts_with("KestrinTranslationFileBundle")) {
      continue;
    }
    EXPECT_GT(scanned, 0) << name << " was not read in one pass";
  }
}

// Texts one step from a valid list of segments: each must get the tree
// reader's answer, message and position included.
TEST(OnePassReader, AgreesBesideValidTexts) {
  const std::string segment =
      R"({"id": "s1", "blockId": "b1", "fileId": "f1", "order": 3, "sourceText": "Hello",)"
      R"( "translatedText": "你好", "sourceLang": "en", "targetLang": "zh-CN", "kind": "text",)"
      R"( "preserveWhitespace": false, "status": "done", "blockOrder": 1,)"
      R"( "segmentIndexInBlock": 0, "error": null, "translationHistory": [])";
  const auto with = [&](const std::string& extra) { return "[" + segment + extra + "}]"; };
  const auto replace = [&](const std::string& from, const std::string& to) {
    std::string text = with("");
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  std::string deep = "[";
  for (int i = 0; i < 130; ++i) deep += "[";
  deep += std::string(130, ']') + "]";

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"valid", with("")},
      {"valid in pretty form", to_file_json(std::vector<Segment>(2))},
      {"an unknown key of every kind",
       with(R"(, "x": {"a": [1, -2, 3.5e-3, true, null, "é\u00e9\ud83d\ude00"]}, "y": {"k": 1, "k": 2})")},
      {"a byte order mark", "\xEF\xBB\xBF" + with("")},
      {"trailing text", with("") + " x"},
      {"trailing comma in the list", "[" + segment + "},]"},
      {"trailing comma in the object", with(",")},
      {"missing comma", replace(R"(, "blockId")", R"( "blockId")")},
      {"a table key twice", with(R"(, "order": 4)")},
      {"a table key twice by its escape", with(R"(, "\u006frder": 4)")},
      {"a key by its escape", replace(R"("order")", R"("\u006frder")")},
      {"a missing required field", replace(R"("order": 3, )", "")},
      {"a missing list reads empty", replace(R"(, "translationHistory": [])", "")},
      {"null for a required string", replace(R"("kind": "text")", R"("kind": null)")},
      {"null for a list", replace(R"("translationHistory": [])", R"("translationHistory": null)")},
      {"a number as a string", replace(R"("kind": "text")", R"("kind": 5)")},
      {"negative order", replace(R"("order": 3)", R"("order": -3)")},
      {"negative zero", replace(R"("order": 3)", R"("order": -0)")},
      {"a float order", replace(R"("order": 3)", R"("order": 3.0)")},
      {"an exponent order", replace(R"("order": 3)", R"("order": 3e2)")},
      {"a leading zero", replace(R"("order": 3)", R"("order": 03)")},
      {"the largest u64", replace(R"("order": 3)", R"("order": 18446744073709551615)")},
      {"past u64", replace(R"("order": 3)", R"("order": 18446744073709551616)")},
      {"a u32 too large", replace(R"("blockOrder": 1)", R"("blockOrder": 4294967296)")},
      {"a number overflowing double", with(R"(, "x": 1e999)")},
      {"a long integer", with(R"(, "x": )" + std::string(400, '9'))},
      {"a lone high surrogate", replace("Hello", R"(\ud800)")},
      {"a lone low surrogate", replace("Hello", R"(\udc00)")},
      {"a high surrogate then no low one", replace("Hello", R"(\ud800\u0041)")},
      {"an escaped NUL", replace("Hello", R"(a\u0000b)")},
      {"every escape", replace("Hello", R"(\"\\\/\b\f\n\r\t\u00E9)")},
      {"an unknown escape", replace("Hello", R"(\x)")},
      {"a raw control character", replace("Hello", "a\tb")},
      {"a raw DEL", replace("Hello", "a\x7f" "b")},
      {"an overlong form", replace("Hello", "\xC0\xAF")},
      {"an encoded surrogate", replace("Hello", "\xED\xA0\x80")},
      {"past U+10FFFF", replace("Hello", "\xF4\x90\x80\x80")},
      {"four bytes", replace("Hello", "\xF0\x9F\x98\x80")},
      {"a cut sequence", replace("Hello", "\xE4\xBD")},
      {"a stray continuation byte", replace("Hello", "\x80")},
      {"true misspelt", replace("false", "fals")},
      {"true with more", replace("false", "falsey")},
      {"a string for a boolean", replace("false", R"("false")")},
      {"nesting at the limit", with(R"(, "x": )" + deep)},
      {"cut short", with("").substr(0, 40)},
      {"empty", ""},
      {"white space only", " \n"},
      {"an object for the list", "{" + segment.substr(1) + "}"},
  };
  for (const auto& [name, text] : cases) {
    all_agree(text, name);
  }
  // The plain cases are read by the one pass itself.
  EXPECT_TRUE(sj::scan_text<std::vector<Segment>>(with("")).has_value());
  EXPECT_TRUE(sj::scan_text<std::vector<Segment>>(
                  with(R"(, "x": {"a": [1, -2, 3.5e-3, true, null, "é"]}, "y": {"k": 1, "k": 2})"))
                  .has_value());
}

}  // namespace
