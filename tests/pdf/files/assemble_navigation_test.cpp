// The source's navigation in the assembled PDF when it is hostile: a
// destination that names itself, an outline or name tree that loops, an
// outline of 60,000 items, a name tree 100,000 levels deep, a link whose
// action chain runs on. The assembly lives, every page is there, the rest of
// the navigation is kept, and the report says what was left out.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <qpdf/QPDF.hh>
#include <set>
#include <string>
#include <vector>

#include "pdf/page_assemble.h"
#include "pdf/page_state.h"
#include "support/pdf_fixtures.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrin_pdf;
using kestrin_test::TempDir;

// The object numbers in the callers' strings depend on the fixture's layout: pages one and two are
// objects 3 and 4, and the entries of `extra` follow from object 8 in order. Putting an entry in
// front shifts each later reference by one.
std::string two_page_pdf(const std::string& catalog_entries, const std::string& page_one_annots,
                         const std::vector<std::string>& extra = {}) {
  return kestrin_test::make_navigation_pdf(catalog_entries, page_one_annots, extra);
}

// The control link. It leads to page two, so whatever is wrong elsewhere, page one must still hold
// this link and it must still resolve to index 1.
constexpr const char* kGoodLink =
    "<< /Type /Annot /Subtype /Link /Rect [0 0 50 50] /Dest [4 0 R /Fit] >>";

// An outline of `items` items in one chain, all on page two.
std::string outline_chain_pdf(int items) {
  // Object 8 is the outline root and the items start at object 9, so the last is 8 + items: for
  // 2,000 items, /Last is 2008 0 R.
  std::vector<std::string> extra = {
      fmt::format("<< /Type /Outlines /First 9 0 R /Last {} 0 R /Count {} >>", 8 + items, items)};
  for (int i = 0; i < items; ++i) {
    const int self = 9 + i;
    std::string item = fmt::format("<< /Title (Item {}) /Parent 8 0 R /Dest [4 0 R /Fit]", i);
    // The first item gets no /Prev and the last no /Next, so the chain is well formed and ends.
    // Only its length can be held against it.
    if (i > 0) item += fmt::format(" /Prev {} 0 R", self - 1);
    if (i + 1 < items) item += fmt::format(" /Next {} 0 R", self + 1);
    extra.push_back(item + " >>");
  }
  return two_page_pdf("/Outlines 8 0 R", kGoodLink, extra);
}

// A name tree of destinations `levels` nodes deep, one leaf at the bottom.
std::string deep_name_tree_pdf(int levels) {
  std::vector<std::string> extra;
  // Node i is object 8 + i and points at 9 + i. For 20 levels the loop writes 19 nodes, objects 8
  // to 26, and the last of them points at the leaf, object 27.
  for (int i = 0; i + 1 < levels; ++i) extra.push_back(fmt::format("<< /Kids [{} 0 R] >>", 9 + i));
  extra.push_back("<< /Names [(deep) [4 0 R /Fit]] >>");
  return two_page_pdf("/Names << /Dests 8 0 R >>", kGoodLink, extra);
}

// A link whose action names the next action, `actions` long.
std::string long_action_chain_pdf(int actions) {
  std::vector<std::string> extra;
  for (int i = 0; i < actions; ++i) {
    std::string action = "<< /S /URI /URI (https://example.invalid/)";
    // Action i is object 8 + i, so its successor is 9 + i. The last action has no /Next: the chain
    // is long but finite, with no loop for a visited check to find.
    if (i + 1 < actions) action += fmt::format(" /Next {} 0 R", 9 + i);
    extra.push_back(action + " >>");
  }
  return two_page_pdf(
      "",
      std::string(kGoodLink) + " << /Type /Annot /Subtype /Link /Rect [50 0 100 50] /A 8 0 R >>",
      extra);
}

// What a reader follows in the output.
struct Navigation {
  // Titles and pages are filled in step, one entry each per item, in reading order: a parent, then
  // its children, then its next sibling.
  std::vector<std::string> outline_titles;
  std::vector<int> outline_pages;  // 0-based, -1 without a destination
  bool has_outline = false;
  std::set<std::string> dests_keys;      // the old /Dests dictionary
  std::set<std::string> name_tree_keys;  // the flat name tree
  std::vector<int> page_one_link_pages;  // 0-based, -1 unresolved
};

// Resolves an explicit destination only. A null, a name, a string, an empty array or a page
// outside this document gives -1.
int page_index(QPDF& doc, QPDFObjectHandle dest) {
  // Unwraps a single level. A dictionary whose /D is itself is still a dictionary afterwards and
  // falls through to -1, so the helper cannot loop on the input under test.
  if (dest.isDictionary()) dest = dest.getKey("/D");
  if (!dest.isArray() || dest.getArrayNItems() == 0) return -1;
  const auto pages = doc.getAllPages();
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // Compares object identity, not content: a destination that points at a copy of the page
    // instead of the page in the tree counts as unresolved.
    if (pages[i].isSameObjectAs(dest.getArrayItem(0))) return static_cast<int>(i);
  }
  return -1;
}

Navigation read_navigation(const fs::path& pdf) {
  QPDF doc;
  doc.processFile(pdf.c_str());
  Navigation out;
  QPDFObjectHandle root = doc.getRoot();
  QPDFObjectHandle outlines = root.getKey("/Outlines");
  out.has_outline = outlines.isDictionary();
  // The walk must end even if the assembler lets a loop through, so that the test fails on a
  // comparison instead of hanging.
  std::set<QPDFObjGen> seen;
  std::vector<QPDFObjectHandle> pending;
  if (out.has_outline) pending.push_back(outlines.getKey("/First"));
  while (!pending.empty()) {
    QPDFObjectHandle item = pending.back();
    pending.pop_back();
    // Missing /Next and /First keys come back as null objects, are pushed all the same and are
    // dropped here.
    if (!item.isDictionary() || !seen.insert(item.getObjGen()).second) continue;
    out.outline_titles.push_back(item.getKey("/Title").getUTF8Value());
    // Reads /Dest alone. An item that has only an /A action is recorded as -1.
    out.outline_pages.push_back(page_index(doc, item.getKey("/Dest")));
    // The stack is last in, first out, so /Next goes in before /First to have the children visited
    // first. Swapped, One, One.1, Loop would be read as One, Loop, One.1.
    pending.push_back(item.getKey("/Next"));
    pending.push_back(item.getKey("/First"));
  }
  // These keys are PDF names and keep their slash, as in "/Good", while the name tree below has
  // plain strings, as in "good".
  if (root.getKey("/Dests").isDictionary()) {
    for (const auto& key : root.getKey("/Dests").getKeys()) out.dests_keys.insert(key);
  }
  QPDFObjectHandle names = root.getKey("/Names");
  if (names.isDictionary() && names.getKey("/Dests").isDictionary()) {
    // Looks only at the root node's own /Names. A tree still split into /Kids would read as empty,
    // so the 20-level case passes only if its leaf entry was lifted to the root.
    QPDFObjectHandle flat = names.getKey("/Dests").getKey("/Names");
    // The array alternates key and destination. Testing i + 1 keeps a trailing key without a value
    // from being read past the end.
    for (int i = 0; flat.isArray() && i + 1 < flat.getArrayNItems(); i += 2) {
      out.name_tree_keys.insert(flat.getArrayItem(i).getStringValue());
      // The name tree entries that the cases expect to survive all lead to page two, index 1. A
      // new case with another target has to change this check.
      EXPECT_EQ(page_index(doc, flat.getArrayItem(i + 1)), 1);
    }
  }
  QPDFObjectHandle page_one = doc.getAllPages().at(0);
  QPDFObjectHandle annots = page_one.getKey("/Annots");
  // Each annotation still present adds an entry, so a link that was kept but lost its destination
  // would show up as an extra -1.
  for (int i = 0; annots.isArray() && i < annots.getArrayNItems(); ++i) {
    out.page_one_link_pages.push_back(page_index(doc, annots.getArrayItem(i).getKey("/Dest")));
  }
  return out;
}

std::string page_text(const fs::path& pdf, int page) {
  auto r = kestrin_test::run_tool("/usr/bin/pdftotext", {"-f", std::to_string(page), "-l",
                                                         std::to_string(page), pdf.string(), "-"});
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\f')) r.out.pop_back();
  return r.out;
}

// A case states only what differs from the defaults, which describe a clean report and the control
// link alone. Designated initializers must follow the declaration order, so moving a field breaks
// the cases below.
struct HostileCase {
  const char* name;
  std::string pdf;
  // What the report says.
  bool outline_left_out = false;
  bool named_destinations_left_out = false;
  std::size_t links_left_out = 0;
  // What the output keeps.
  std::vector<std::string> outline_titles = {};
  std::vector<int> outline_pages = {};
  std::set<std::string> dests_keys = {};
  std::set<std::string> name_tree_keys = {};
  std::vector<int> page_one_link_pages = {1};
};

std::vector<HostileCase> hostile_cases() {
  // Refers to itself only while it is object 8, which means it has to be the first entry of
  // `extra`.
  const std::string self_dest = "<< /D 8 0 R >>";  // object 8
  std::vector<HostileCase> cases;
  cases.push_back(
      {.name = "a link destination that names itself, directly and through its action",
       .pdf = two_page_pdf(
           "",
           std::string(kGoodLink) +
               " << /Type /Annot /Subtype /Link /Rect [50 0 100 50] /Dest 8 0 R >>"
               " << /Type /Annot /Subtype /Link /Rect [100 0 150 50] /A << /S /GoTo /D 8 0 R "
               ">> >>",
           {self_dest}),
       .links_left_out = 2});
  // One report flag covers both the old dictionary and the name tree. The loss is per entry: the
  // good name in each must survive beside the looping one.
  cases.push_back(
      {.name = "named destinations that name themselves",
       .pdf = two_page_pdf("/Dests << /Good [4 0 R /Fit] /Loop 8 0 R >> /Names << /Dests << "
                           "/Names [(good) [4 0 R /Fit] (loop) 8 0 R] >> >>",
                           kGoodLink, {self_dest}),
       .named_destinations_left_out = true,
       .dests_keys = {"/Good"},
       .name_tree_keys = {"good"}});
  // Item Two's /Next leads back to One. Both destinations are valid, yet the outline is expected
  // to go as a whole, not to be cut at the repeat.
  cases.push_back(
      {.name = "an outline whose items loop",
       .pdf = two_page_pdf("/Outlines 8 0 R /PageMode /UseOutlines", kGoodLink,
                           {"<< /Type /Outlines /First 9 0 R /Last 10 0 R /Count 2 >>",
                            "<< /Title (One) /Parent 8 0 R /Next 10 0 R /Dest [3 0 R /Fit] >>",
                            "<< /Title (Two) /Parent 8 0 R /Prev 9 0 R /Next 9 0 R /Dest [4 0 R "
                            "/Fit] >>"}),
       .outline_left_out = true});
  // Here `self_dest` takes object 8, so the outline root moves to 9. The flag is set although all
  // three titles stay: only the destination of Loop is lost, hence its -1.
  cases.push_back(
      {.name = "an outline item whose destination names itself",
       .pdf = two_page_pdf(
           "/Outlines 9 0 R", kGoodLink,
           {self_dest, "<< /Type /Outlines /First 10 0 R /Last 11 0 R /Count 3 >>",
            "<< /Title (One) /Parent 9 0 R /Next 11 0 R /First 12 0 R /Last 12 0 R /Count 1 "
            "/Dest [3 0 R /Fit] >>",
            "<< /Title (Loop) /Parent 9 0 R /Prev 10 0 R /A << /S /GoTo /D 8 0 R >> >>",
            "<< /Title (One.1) /Parent 10 0 R /Dest [4 0 R /Fit] >>"}),
       .outline_left_out = true,
       .outline_titles = {"One", "One.1", "Loop"},
       .outline_pages = {0, 1, -1}});
  cases.push_back({.name = "a name tree whose kids loop",
                   .pdf = two_page_pdf("/Names << /Dests 8 0 R >>", kGoodLink,
                                       {"<< /Kids [9 0 R] >>", "<< /Kids [8 0 R] >>"}),
                   .named_destinations_left_out = true});
  cases.push_back({.name = "a link whose action chain runs 1,000 actions long",
                   .pdf = long_action_chain_pdf(1000),
                   .links_left_out = 1});
  // Nothing loops here; size alone is the reason. The expected titles stay empty, so a shortened
  // outline would fail as well.
  cases.push_back({.name = "an outline of 60,000 items",
                   .pdf = outline_chain_pdf(60'000),
                   .outline_left_out = true});
  cases.push_back({.name = "a name tree 100,000 levels deep",
                   .pdf = deep_name_tree_pdf(100'000),
                   .named_destinations_left_out = true});
  // Within the bounds, everything is kept.
  HostileCase long_outline{.name = "an outline of 2,000 items", .pdf = outline_chain_pdf(2'000)};
  // The vectors are compared in order, so this also pins the sequence of the items, not just their
  // number.
  for (int i = 0; i < 2'000; ++i) {
    long_outline.outline_titles.push_back(fmt::format("Item {}", i));
    long_outline.outline_pages.push_back(1);
  }
  cases.push_back(std::move(long_outline));
  cases.push_back({.name = "a name tree 20 levels deep",
                   .pdf = deep_name_tree_pdf(20),
                   .name_tree_keys = {"deep"}});
  return cases;
}

// The cases share one test body, so a failed ASSERT ends the run for the cases after it, while a
// failed EXPECT lets them go on.
TEST(PdfAssemblyNavigation, HostileNavigationIsLeftOutAndReportedWhileThePagesSurvive) {
  for (const HostileCase& c : hostile_cases()) {
    SCOPED_TRACE(c.name);
    TempDir job;
    kestrin_test::write_file(job / "source.pdf", c.pdf);
    // No page is recorded as translated, so both pages must come from the source with their own
    // text.
    page_state::PdfPageTranslationState state;
    state.target_lang = "en";
    const fs::path out = job / "exports" / "translated.pdf";
    const auto report = page_assemble::assemble_pdf_with_page_translations(job / "source.pdf",
                                                                           job.path(), state, out);
    ASSERT_TRUE(report.has_value()) << report.error();
    EXPECT_EQ(report->outline_left_out, c.outline_left_out);
    EXPECT_EQ(report->named_destinations_left_out, c.named_destinations_left_out);
    EXPECT_EQ(report->links_left_out, c.links_left_out);

    // qpdf exits with 0 only if it has neither errors nor warnings, so a merely repairable output
    // fails too.
    const auto check = kestrin_test::run_tool("/usr/bin/qpdf", {"--check", out.string()});
    EXPECT_EQ(check.exit_code, 0) << check.out;
    EXPECT_EQ(page_text(out, 1), "Page one");
    EXPECT_EQ(page_text(out, 2), "Page two");
    const Navigation nav = read_navigation(out);
    // Ties the dictionary to the titles: an /Outlines entry left behind with no items in it is a
    // failure.
    EXPECT_EQ(nav.has_outline, !c.outline_titles.empty());
    EXPECT_EQ(nav.outline_titles, c.outline_titles);
    EXPECT_EQ(nav.outline_pages, c.outline_pages);
    EXPECT_EQ(nav.dests_keys, c.dests_keys);
    EXPECT_EQ(nav.name_tree_keys, c.name_tree_keys);
    EXPECT_EQ(nav.page_one_link_pages, c.page_one_link_pages);
  }
}

}  // namespace
