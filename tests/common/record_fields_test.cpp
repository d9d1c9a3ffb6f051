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
  bool operator==(const Item&) const = default;
};

struct Entry {
  std::string id;
  std::optional<std::string> note;
  std::uint64_t count = 0;
  std::string kind;
  std::vector<Item> items;
  std::optional<Item> extra;
  bool operator==(const Entry&) const = default;
};

constexpr auto kItemFields = rf::table(rf::field("name", &Item::name));

std::string default_kind() { return "plain"; }

constexpr auto kEntryFields =
    rf::table(rf::field("id", &Entry::id), rf::field("note", &Entry::note),
              rf::field("count", &Entry::count, rf::or_default(std::uint64_t{3})),
              rf::field("kind", &Entry::kind, rf::or_default(default_kind)),
              rf::field("items", &Entry::items, rf::or_empty), rf::field("extra", &Entry::extra));

void write_record(sj::Writer& w, const Item& v) { kItemFields.write(w, v); }
std::expected<Item, std::string> read_record(const sj::Value& value, const sj::Source& source,
                                             std::type_identity<Item>) {
  return kItemFields.read(value, source, "struct Item");
}
void write_record(sj::Writer& w, const Entry& v) { kEntryFields.write(w, v); }
std::expected<Entry, std::string> read_record(const sj::Value& value, const sj::Source& source,
                                              std::type_identity<Entry>) {
  return kEntryFields.read(value, source, "struct Entry");
}

TEST(RecordFields, KeysInTableOrderAndEveryKeyWritten) {
  const auto keys = kEntryFields.keys();
  EXPECT_EQ(std::vector<std::string_view>(keys.begin(), keys.end()),
            (std::vector<std::string_view>{"id", "note", "count", "kind", "items", "extra"}));
  Entry entry{"e1", std::nullopt, 0, "plain", {{"a"}}, std::nullopt};
  EXPECT_EQ(sj::write_text(entry, sj::Form::Compact),
            R"({"id":"e1","note":null,"count":0,"kind":"plain","items":[{"name":"a"}],)"
            R"("extra":null})");
  entry.extra = Item{"x"};
  const auto back = sj::read_text<Entry>(sj::write_text(entry, sj::Form::Pretty));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, entry);
}

TEST(RecordFields, MissingMembersReadByTheirPolicy) {
  const auto read = sj::read_text<Entry>(R"({"id":"e","note":null,"extra":null,"other":1})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, (Entry{"e", std::nullopt, 3, "plain", {}, std::nullopt}));

  struct Case {
    const char* text;
    const char* message;
  };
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
  }
}

}  // namespace
