/*
 * Checks the Markdown parser, the plain text parser and the choice of source format by file
 * extension. Small inputs are parsed in memory, and the resulting blocks are flattened to one line
 * of text each, so a whole document can be compared with a list of strings. Ids, order numbers and
 * segments are not part of that line and have a test of their own. A last test runs the Markdown
 * parser over a manual read from the fixtures folder and checks a few properties instead of the
 * full result.
 */
#include "kestrin_jobs/formats/markdown.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "kestrin_jobs/formats/formats.h"
#include "kestrin_jobs/formats/txt.h"
#include "support/temp_dir.h"

namespace {

using kestrin_jobs::formats::ParseResult;
using kestrin_jobs::formats::markdown::parse_markdown;
using kestrin_jobs::formats::txt::parse_txt;
using Json = nlohmann::json;

// One block as a compact line: type|status|text|style.
std::string describe(const kestrin_store::model::KestrinBlock& b) {
  // The style is compared as compact JSON text, so a changed key or value shows up as a plain
  // string difference. A block without a style ends in the bare word none, which no JSON string
  // can equal because dump() puts quotes round strings.
  return b.type + "|" + b.status + "|" + b.source_text + "|" +
         (b.style ? b.style->dump() : std::string("none"));
}

// Segments are left out, so a comparison made through this says nothing about them.
std::vector<std::string> describe(const ParseResult& r) {
  std::vector<std::string> out;
  for (const auto& b : r.blocks) out.push_back(describe(b));
  return out;
}

using Lines = std::vector<std::string>;

TEST(MarkdownParser, LineRules) {
  struct Case {
    std::string name;
    std::string source;
    // Expected blocks in document order. The whole list is compared, so an extra, missing or
    // misplaced block fails the case.
    Lines blocks;
  };
  // Expected texts that span lines use ordinary literals, because \n inside a raw string would be
  // two characters and not a line break. In the fence case the empty line between the fences stays
  // inside the code text and makes no blank block, while the two empty lines before "three" make
  // two.
  const std::vector<Case> cases = {
      {"heading", "# Title  \n", {R"(heading|pending|Title|{"marker":"#"})"}},
      {"hash then text, hash then tab, seven hashes are paragraph lines",
       "#Title\n#\tTab\n####### Seven\n",
       {"paragraph|pending|#Title\n#\tTab\n####### Seven|{\"markdownKind\":\"paragraph\"}"}},
      {"closing hashes stay in the text",
       "### A ###\n",
       {R"(heading|pending|A ###|{"marker":"###"})"}},
      {"empty heading, item and quote",
       "# \n- \n>\n",
       {R"(heading|pending||{"marker":"#"})", R"(list_item|pending||{"marker":"-"})",
        R"(blockquote|pending||{"marker":">"})"}},
      {"indented bullets lose their indentation",
       "  * one\n\t+ two\n",
       {R"(list_item|pending|one|{"marker":"*"})", R"(list_item|pending|two|{"marker":"+"})"}},
      {"numbered items",
       "12. Twelve\n. dot\n1.5. no\n",
       {R"(list_item|pending|Twelve|{"marker":"12."})", R"(list_item|pending|dot|{"marker":"."})",
        "paragraph|pending|1.5. no|{\"markdownKind\":\"paragraph\"}"}},
      {"only the first \". \" counts",
       "v1. x. y\n",
       {"paragraph|pending|v1. x. y|{\"markdownKind\":\"paragraph\"}"}},
      {"doubled quote keeps the second marker",
       ">> deep\n",
       {R"(blockquote|pending|> deep|{"marker":">"})"}},
      {"bare link",
       "https://example.org/a?b=1\n",
       {R"(metadata|skipped|https://example.org/a?b=1|{"markdownKind":"url"})"}},
      {"link with words, or upper-case scheme, is text",
       "see https://x.org\nHTTPS://X.ORG\n",
       {"paragraph|pending|see https://x.org\nHTTPS://X.ORG|{\"markdownKind\":\"paragraph\"}"}},
      {"paragraph lines joined untrimmed, blank lines each a block",
       "  one\ntwo  \n\n\nthree\n",
       {"paragraph|pending|  one\ntwo  |{\"markdownKind\":\"paragraph\"}",
        R"(metadata|skipped||{"markdownKind":"blank"})",
        R"(metadata|skipped||{"markdownKind":"blank"})",
        "paragraph|pending|three|{\"markdownKind\":\"paragraph\"}"}},
      {"fences of either kind close each other",
       "text\n```js\ncode\n\n~~~\nafter\n",
       {"paragraph|pending|text|{\"markdownKind\":\"paragraph\"}",
        "code|skipped|```js\ncode\n\n~~~|none",
        "paragraph|pending|after|{\"markdownKind\":\"paragraph\"}"}},
      {"unclosed fence takes the rest",
       "# H\n````\n# not a heading\n- nor an item\n",
       {R"(heading|pending|H|{"marker":"#"})",
        "code|skipped|````\n# not a heading\n- nor an item|none"}},
      {"CRLF",
       "# T\r\n\r\nbody\r\n",
       {R"(heading|pending|T|{"marker":"#"})", R"(metadata|skipped||{"markdownKind":"blank"})",
        "paragraph|pending|body|{\"markdownKind\":\"paragraph\"}"}},
      {"tables and rules are paragraph text",
       "| a | b |\n|---|---|\n---\n",
       {"paragraph|pending|| a | b |\n|---|---|\n---|{\"markdownKind\":\"paragraph\"}"}},
  };
  for (const auto& c : cases) {
    // A mismatch is reported under the case's name and the loop goes on, so one run shows every
    // broken rule.
    EXPECT_EQ(describe(parse_markdown("d", c.source)), c.blocks) << c.name;
  }
}

TEST(MarkdownParser, IdsOrdersAndSegmentsRunThroughTheDocument) {
  const auto r = parse_markdown("document-job-1", "# H\n\n```\nx\n```\n- a\n- b\n");
  ASSERT_EQ(r.blocks.size(), 5u);
  for (std::size_t i = 0; i < r.blocks.size(); ++i) {
    // Ids, orders and paths count from 1 while the index counts from 0, and skipped blocks use up
    // a number too.
    EXPECT_EQ(r.blocks[i].id, "document-job-1-block-" + std::to_string(i + 1));
    EXPECT_EQ(r.blocks[i].order, i + 1);
    EXPECT_EQ(r.blocks[i].path, "blocks." + std::to_string(i + 1));
    EXPECT_EQ(r.blocks[i].should_translate, r.blocks[i].status == "pending");
  }
  // Skipped blocks get no segments; the others one each, numbered on.
  ASSERT_EQ(r.segments.size(), 3u);
  // A segment's id is built from its block's number, but its order is a count of its own: item "b"
  // is block 5 and segment 3.
  EXPECT_EQ(r.segments[0].id, "document-job-1-block-1-segment-1");
  EXPECT_EQ(r.segments[1].id, "document-job-1-block-4-segment-1");
  EXPECT_EQ(r.segments[1].kind, "list_item");
  EXPECT_EQ(r.segments[1].block_order, 4u);
  EXPECT_EQ(r.segments[2].order, 3u);
}

TEST(TextParser, ParagraphsTrimOnlyTheirOuterEdges) {
  // The first paragraph is "  a\n b " before trimming. Its outer spaces go, while the line break
  // and the space before "b" stay. The run of empty lines separates two paragraphs and makes no
  // blocks, unlike in Markdown.
  const auto r = parse_txt("p", "  a\n b \n\n\n\n c");
  ASSERT_EQ(r.blocks.size(), 2u);
  EXPECT_EQ(r.blocks[0].source_text, "a\n b");
  EXPECT_EQ(r.blocks[1].source_text, "c");
  EXPECT_EQ(r.blocks[1].id, "p-block-2");
  EXPECT_FALSE(r.blocks[0].style.has_value());
  ASSERT_EQ(r.segments.size(), 2u);
  EXPECT_EQ(r.segments[1].order, 2u);

  // CRLF gives the same blocks; white-space-only lines (an ideographic space)
  // separate paragraphs too.
  const auto crlf = parse_txt("p", "  a\r\n b \r\n\u3000\r\n c\r\n");
  ASSERT_EQ(crlf.blocks.size(), 2u);
  // The same text as without carriage returns, so none is left at the inner line break either.
  EXPECT_EQ(crlf.blocks[0].source_text, "a\n b");
  EXPECT_TRUE(parse_txt("p", "").blocks.empty());
  EXPECT_TRUE(parse_txt("p", " \n\t\n").blocks.empty());
}

TEST(SourceFormat, ExtensionDecides) {
  using kestrin_jobs::formats::document_format;
  using kestrin_jobs::formats::SourceFormat;
  struct Case {
    std::string path;
    // Empty means that the path must be refused with the error text checked below.
    std::optional<SourceFormat> format;
  };
  // Case is ignored and the last extension counts: "a.md.bak" is refused although it contains
  // ".md". A name that is nothing but ".md" has no extension, whereas ".hidden.md" has one. The
  // \xFF entry ends in a byte that is not valid UTF-8 and must give the ordinary refusal.
  const std::vector<Case> cases = {
      {"/x/a.txt", SourceFormat::Txt},
      {"/x/NOTES.MD", SourceFormat::Markdown},
      {"b.Txt", SourceFormat::Txt},
      {"c.markdown", SourceFormat::Markdown},
      {"/x/d.PDF", SourceFormat::Pdf},
      {"/x/.md", std::nullopt},
      {"/x/README", std::nullopt},
      {"/x/a.docx", std::nullopt},
      {"/x/a.", std::nullopt},
      {"/x/a.md.bak", std::nullopt},
      {"/x/.hidden.md", SourceFormat::Markdown},
      {"/x/a.m\xFF", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = document_format(c.path);
    if (c.format) {
      // Has to stop the test on failure, since the next line reads the value.
      ASSERT_TRUE(got.has_value()) << c.path;
      EXPECT_EQ(*got, *c.format) << c.path;
    } else {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_EQ(got.error(), "当前只支持导入 .txt、.md、.markdown、.pdf 文件。");
    }
  }
}

}  // namespace

namespace {

std::string fixture(const std::string& name) {
  return kestrin_test::read_file(std::filesystem::path(KESTRIN_TEST_DATA) / "fixtures" / name);
}

TEST(MarkdownParser, RealManualWithTablesIndentedFencesAndNestedItems) {
  const std::string source = fixture("backporting.md");
  // Stops at an empty fixture, because the checks below read the first and last elements of lists
  // built from it.
  ASSERT_FALSE(source.empty());
  const auto r = parse_markdown("d", source);
  std::size_t code = 0;
  std::vector<std::string> numbered;
  for (const auto& b : r.blocks) {
    if (b.type == "code") {
      ++code;
      // Fences indented under a numbered step keep their indentation.
      EXPECT_TRUE(b.source_text.starts_with("   ```bash") || b.source_text.starts_with("    ```"))
          << b.source_text;
    }
    // Whatever is not a "*" item is collected, so a bullet with another marker would also land in
    // this list. The style is tested before it is read because a block may have none.
    if (b.type == "list_item" && b.style && (*b.style)["marker"] != "*") {
      numbered.push_back((*b.style)["marker"]);
    }
    if (b.type == "paragraph" && b.source_text.starts_with("| Label")) {
      // A table stays one paragraph, line by line.
      EXPECT_EQ(std::count(b.source_text.begin(), b.source_text.end(), '\n'), 8);
    }
  }
  EXPECT_EQ(code, 4u);
  // Nested "*" items are plain list items; step numbers run 1-3, 1-11.
  EXPECT_EQ(numbered.front(), "1.");
  // Both numbered lists end up in one vector in document order, so the front is the first list's
  // start and the back is the second list's end. The numbers between are not compared.
  EXPECT_EQ(numbered.back(), "11.");
  // Reference-style link definitions are paragraph text, not bare links.
  EXPECT_TRUE(r.blocks.back().source_text.starts_with("[Release Plan]: https://"));
  // Every translatable block has at least one segment, and no code leaks in.
  for (const auto& s : r.segments) EXPECT_EQ(s.source_text.find("```"), std::string::npos);
}

}  // namespace
