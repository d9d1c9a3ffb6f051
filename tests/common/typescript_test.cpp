/*
 * Checks how C++ types and the record tables turn into TypeScript types and interface bodies.
 * Asking for a type returns its expression and, as a side effect, notes in a Records object the
 * record types it reaches, which in_order then lists. Received records need one pass. Sent records
 * need two: the first collects which records are inputs, and the second, started from for_output,
 * writes them with the looser optional keys.
 */
#include "common/typescript.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace rf = kestrin_common::record_fields;
namespace ts = kestrin_common::typescript;

enum class State { Ready, Failed };
// No named type is generated for the enum; its words appear in place as a union of string
// literals.
constexpr auto enum_words(std::type_identity<State>) {
  return rf::words<State>({{State::Ready, "ready"}, {State::Failed, "failed"}});
}

struct Inner {
  std::string name;
  std::uint64_t count = 0;
};
constexpr auto record_table(std::type_identity<Inner>) {
  return rf::table("Inner", rf::field("name", &Inner::name),
                   rf::field("count", &Inner::count, rf::or_default(std::uint64_t{0})));
}

struct Outer {
  State state = State::Ready;
  std::optional<std::string> note;
  std::vector<Inner> inner;
  // Optional at two levels: an element may be null and so may the whole list, which gives (string
  // | null)[] | null.
  std::optional<std::vector<std::optional<std::string>>> labels;
  std::optional<std::uint32_t> page;
  nlohmann::json style;
};
constexpr auto record_table(std::type_identity<Outer>) {
  return rf::table("Outer", rf::field("state", &Outer::state), rf::field("note", &Outer::note),
                   rf::field("inner", &Outer::inner, rf::or_empty),
                   rf::field("labels", &Outer::labels),
                   rf::field("page", &Outer::page, rf::omitted_when_absent),
                   rf::field("style", &Outer::style));
}

// A record the interface only receives has every key the back end writes;
// only a key the writer may leave out is optional.
TEST(Typescript, ReceivedRecordsHaveEveryKey) {
  ts::Records records;
  // The array suffix is only part of the returned expression; the record noted is Outer itself.
  EXPECT_EQ(ts::typescript_type<std::vector<Outer>>(records), "Outer[]");
  const auto interfaces = records.in_order();
  ASSERT_EQ(interfaces.size(), 2u);
  EXPECT_EQ(interfaces[0].first, "Outer");
  // Defaults do not loosen a received record, so inner has no question mark although its policy is
  // or_empty. Only page, which the writer may omit, has one.
  EXPECT_EQ(interfaces[0].second,
            "  state: \"ready\" | \"failed\";\n"
            "  note: string | null;\n"
            "  inner: Inner[];\n"
            "  labels: (string | null)[] | null;\n"
            "  page?: number | null;\n"
            "  style: unknown;\n");
  EXPECT_EQ(interfaces[1].first, "Inner");
  EXPECT_EQ(interfaces[1].second, "  name: string;\n  count: number;\n");
}

// A record the interface sends, even inside another one, may leave out what
// the back end reads as missing; the second pass knows which those are.
TEST(Typescript, SentRecordsMayLeaveOutWhatTheReaderDefaults) {
  ts::Records first;
  first.collect_inputs();
  // The returned type is not needed; the call is made for what it collects in first.
  ts::typescript_type<Outer>(first);
  // The collecting pass produces no interfaces, so its Records cannot stand in for the second one.
  EXPECT_TRUE(first.in_order().empty());
  ts::Records records = first.for_output();
  ts::typescript_type<std::optional<Outer>>(records);
  const auto interfaces = records.in_order();
  ASSERT_EQ(interfaces.size(), 2u);
  // state and style keep their keys required, being neither optional members nor given a default.
  // The others may be left out because reading supplies a value for them.
  EXPECT_EQ(interfaces[0].second,
            "  state: \"ready\" | \"failed\";\n"
            "  note?: string | null;\n"
            "  inner?: Inner[];\n"
            "  labels?: (string | null)[] | null;\n"
            "  page?: number | null;\n"
            "  style: unknown;\n");
  // Inner is never requested directly. It counts as an input because Outer contains it, so its
  // count, which has a default, becomes optional too.
  EXPECT_EQ(interfaces[1].second, "  name: string;\n  count?: number;\n");
}

TEST(Typescript, ScalarsAndContainers) {
  ts::Records records;
  EXPECT_EQ(ts::typescript_type<void>(records), "null");
  EXPECT_EQ(ts::typescript_type<bool>(records), "boolean");
  EXPECT_EQ(ts::typescript_type<std::uint16_t>(records), "number");
  EXPECT_EQ(ts::typescript_type<std::optional<std::string>>(records), "string | null");
  // Without the parentheses the brackets would apply to "failed" alone.
  EXPECT_EQ(ts::typescript_type<std::vector<State>>(records), "(\"ready\" | \"failed\")[]");
  EXPECT_EQ(ts::typescript_type<kestrin_common::BinaryResult>(records), "Uint8Array");
  EXPECT_EQ(ts::typescript_type<kestrin_common::AnyJsonObject>(records), "Record<string, unknown>");
  // None of these types declares an interface, not even the enum or the JSON object.
  EXPECT_TRUE(records.in_order().empty());
}

}  // namespace
