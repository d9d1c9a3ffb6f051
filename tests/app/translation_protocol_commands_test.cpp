// Every translation protocol's three commands are in the command table under
// the names its declaration gives, each reading its own request record.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "app/commands.h"
#include "common/typescript.h"
#include "vesk_api/translation_protocols.h"

namespace {

using kestrin_app::bridge::Command;
using kestrin_app::bridge::Mode;

const Command* find_command(const std::vector<Command>& table, std::string_view name) {
  for (const auto& c : table) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

template <class T>
std::string record_name() {
  return std::string(record_table(std::type_identity<T>{}).name());
}

// The command is registered under `name`, asynchronous, with the one argument
// "request" of the record `Request`, answering the record `Result`.
template <class Request, class Result>
void expect_registered(const std::vector<Command>& table, std::string_view name) {
  SCOPED_TRACE(std::string(name));
  const Command* c = find_command(table, name);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->mode, Mode::Async);
  EXPECT_EQ(c->keys, std::vector<std::string_view>{"request"});
  kestrin_common::typescript::Records records;
  const auto shape = c->shape(records);
  ASSERT_EQ(shape.arguments.size(), 1u);
  EXPECT_EQ(shape.arguments[0].key, "request");
  EXPECT_EQ(shape.arguments[0].type, record_name<Request>());
  EXPECT_FALSE(shape.arguments[0].optional);
  EXPECT_EQ(shape.result, record_name<Result>());
}

TEST(TranslationProtocolCommands, EachProtocolsCommandsAreRegisteredAsDeclared) {
  const auto table = kestrin_app::command_table();
  std::set<std::string_view> names;
  std::apply(
      [&](const auto&... protocol) {
        auto check = [&](const auto& p) {
          using P = std::remove_cvref_t<decltype(p)>;
          expect_registered<typename P::RunRequest, vesk_api::VeskTranslationRunStatus>(
              table, p.run_command);
          expect_registered<typename P::ProbeRequest, typename P::ProbeResult>(table,
                                                                               p.probe_command);
          expect_registered<typename P::TranslateRequest, typename P::TranslateResult>(
              table, p.translate_command);
          names.insert({p.run_command, p.probe_command, p.translate_command});
        };
        (check(protocol), ...);
      },
      vesk_api::kTranslationProtocols);
  // No two protocols share a command name.
  EXPECT_EQ(names.size(), 3 * std::tuple_size_v<decltype(vesk_api::kTranslationProtocols)>);
}

}  // namespace
