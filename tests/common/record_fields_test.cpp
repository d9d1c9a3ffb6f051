/*
 * Checks JSON reading and writing driven by declared field tables. A record type has a constexpr
 * record_table overload that pairs keys with members and may give a policy for missing values, and
 * an enum has an enum_words overload that pairs values with words. The tests write records to
 * text, read them back, and compare refusals with exact messages. Texts also go through scan_text,
 * which gives a value or nothing, and its answer must match that of read_text whenever reading
 * succeeds.
 */
#include "common/record_fields.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace rf = kestrin_common::record_fields;
namespace sj = kestrin_common::strict_json;

struct Item {
  std::string name;
  // Lets the tests compare whole records, nested ones included, with EXPECT_EQ.
  bool operator==(const Item&) const = default;
};

struct Entry {
  std::string id;
  std::optional<std::string> note;
  // Differs on purpose from the default of 3 in the table, so a test can tell which of the two a
  // missing key takes.
  std::uint64_t count = 0;
  std::string kind;
  std::vector<Item> items;
  std::optional<Item> extra;
  bool operator==(const Entry&) const = default;
};

// The argument carries only a type. Argument-dependent lookup finds the overload through the
// namespace of Item, so it has to be declared beside the type.
constexpr auto record_table(std::type_identity<Item>) {
  return rf::table("Item", rf::field("name", &Item::name));
}

// Handed to the table as a function and called for the default, since a constexpr table can hold a
// function pointer without owning a string.
std::string default_kind() { return "plain"; }

// The declared form: reader and writer come from the table alone.
constexpr auto record_table(std::type_identity<Entry>) {
  // With no policy, a plain member such as id is required, while an optional one such as note
  // reads as empty when its key is missing. The order of the fields fixes both the order of the
  // written keys and which error is reported first.
  return rf::table("Entry", rf::field("id", &Entry::id), rf::field("note", &Entry::note),
                   rf::field("count", &Entry::count, rf::or_default(std::uint64_t{3})),
                   rf::field("kind", &Entry::kind, rf::or_default(default_kind)),
                   rf::field("items", &Entry::items, rf::or_empty),
                   rf::field("extra", &Entry::extra));
}
constexpr auto kEntryFields = record_table(std::type_identity<Entry>{});

TEST(RecordFields, KeysInTableOrderAndEveryKeyWritten) {
  const auto keys = kEntryFields.keys();
  EXPECT_EQ(std::vector<std::string_view>(keys.begin(), keys.end()),
            (std::vector<std::string_view>{"id", "note", "count", "kind", "items", "extra"}));
  // Both optionals are empty and count is 0, yet their keys are still written: an empty optional
  // becomes null, and a value is not dropped for being zero.
  Entry entry{"e1", std::nullopt, 0, "plain", {{"a"}}, std::nullopt};
  EXPECT_EQ(sj::write_text(entry, sj::Form::Compact),
            R"({"id":"e1","note":null,"count":0,"kind":"plain","items":[{"name":"a"}],)"
            R"("extra":null})");
  entry.extra = Item{"x"};
  // Goes through the indented form, so the round trip covers whitespace and a nested record as
  // well.
  const auto back = sj::read_text<Entry>(sj::write_text(entry, sj::Form::Pretty));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, entry);
}

TEST(RecordFields, MissingMembersReadByTheirPolicy) {
  // count, kind and items are absent and come back as 3, "plain" and an empty list. The unknown
  // key "other" is ignored.
  const auto read = sj::read_text<Entry>(R"({"id":"e","note":null,"extra":null,"other":1})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, (Entry{"e", std::nullopt, 3, "plain", {}, std::nullopt}));
  // The one pass reads it itself, defaults included.
  EXPECT_EQ(sj::scan_text<Entry>(R"({"id":"e","note":null,"extra":null,"other":1})"), *read);

  struct Case {
    const char* text;
    const char* message;
  };
  // A default covers an absent key but not an explicit null, so "count":null is refused. Columns
  // count from 1 and point at the last character read: in that text null fills columns 19 to 22,
  // so the error says 22. A missing field is reported at the closing brace of its object, and a
  // duplicate at the end of the second key.
  const Case cases[] = {
      {R"({})", "missing field `id` at line 1 column 2"},
      {R"({"id":"e","count":null})", "invalid type: null, expected u64 at line 1 column 22"},
      {R"({"id":"e","kind":null})", "invalid type: null, expected a string at line 1 column 21"},
      {R"({"id":"e","items":[{}]})", "missing field `name` at line 1 column 21"},
      {R"({"id":"e","extra":5})", "invalid type: integer `5`, expected struct Item at line 1 column 19"},
      // The first failing member in table order answers, whatever the text's order.
      {R"({"kind":1,"count":"x","id":"e"})",
       "invalid type: string \"x\", expected u64 at line 1 column 21"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
  };
  for (const Case& c : cases) {
    const auto failed = sj::read_text<Entry>(c.text);
    ASSERT_FALSE(failed) << c.text;
    EXPECT_EQ(failed.error(), c.message) << c.text;
    // The one pass gives up on every one, so the message is the strict reader's.
    EXPECT_EQ(sj::scan_text<Entry>(c.text), std::nullopt) << c.text;
  }
}

enum class Phase { Idle, WritingManifest, Done };
// The words are the spelling used in JSON and are independent of the enumerator names. Their order
// here is the order in which the error for an unknown variant lists them.
constexpr auto enum_words(std::type_identity<Phase>) {
  return rf::words<Phase>(
      {{Phase::Idle, "idle"}, {Phase::WritingManifest, "writing-manifest"}, {Phase::Done, "done"}});
}

struct Progress {
  Phase phase = Phase::Idle;
  // The table default is true, the opposite of this initializer, so a reader that merely left the
  // member alone would be caught.
  bool repair = false;
  std::optional<std::uint64_t> page;
  bool operator==(const Progress&) const = default;
};
constexpr auto record_table(std::type_identity<Progress>) {
  return rf::table("Progress", rf::field("phase", &Progress::phase),
                   rf::field("repair", &Progress::repair, rf::null_or_default(true)),
                   rf::field("page", &Progress::page, rf::omitted_when_absent));
}

// An enum crosses as its word; a member omitted when absent is left out of the
// written form; a member with null_or_default reads null and absence alike.
TEST(RecordFields, WordsNullDefaultsAndOmittedMembers) {
  // An absent page leaves no key at all, unlike an optional without the policy, which is written
  // as null.
  EXPECT_EQ(sj::compact_text(Progress{Phase::WritingManifest, false, std::nullopt}),
            R"({"phase":"writing-manifest","repair":false})");
  EXPECT_EQ(sj::compact_text(Progress{Phase::Done, true, 7}),
            R"({"phase":"done","repair":true,"page":7})");
  EXPECT_EQ(rf::word_of(Phase::WritingManifest), "writing-manifest");
  EXPECT_EQ(rf::from_word<Phase>("done"), Phase::Done);
  // Words match exactly, including case.
  EXPECT_EQ(rf::from_word<Phase>("Done"), std::nullopt);

  struct Case {
    const char* text;
    // Holds either the record or the full error message, so one comparison covers success and
    // refusal.
    std::expected<Progress, std::string> read;
  };
  // The first two rows must read alike: a missing repair and a null one both give true, and a
  // missing page and a null one both give no page.
  const Case cases[] = {
      {R"({"phase":"idle"})", Progress{Phase::Idle, true, std::nullopt}},
      {R"({"phase":"idle","repair":null,"page":null})", Progress{Phase::Idle, true, std::nullopt}},
      {R"({"phase":"done","repair":false,"page":2})", Progress{Phase::Done, false, 2}},
      {R"({"phase":"Done"})",
       std::unexpected("unknown variant `Done`, expected one of `idle`, `writing-manifest`, "
                       "`done` at line 1 column 15")},
      {R"({"phase":"idle","repair":1})",
       std::unexpected("invalid type: integer `1`, expected a boolean at line 1 column 26")},
      {R"({})", std::unexpected("missing field `phase` at line 1 column 2")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sj::read_text<Progress>(c.text), c.read) << c.text;
    // Words, null defaults and omitted members are read in one pass too; what
    // the strict reader refuses, the one pass leaves to it.
    const auto scanned = sj::scan_text<Progress>(c.text);
    if (c.read) {
      EXPECT_EQ(scanned, *c.read) << c.text;
    } else {
      EXPECT_EQ(scanned, std::nullopt) << c.text;
    }
  }
}

}  // namespace
