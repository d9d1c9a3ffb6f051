/*
 * Exercises the dispatch of named shell functions without a real window: a key such as
 * plugin:app|version goes in with JSON arguments and a window label, and one answer comes back
 * through a callback. The fixture's call() turns that answer into a string, so each test compares
 * plain text, with failures marked by an "error: " prefix. The credential store and the list of
 * recorded window calls live in the fixture, and tests read them afterwards to see whether a
 * refused call had any effect. Window functions exist only in tests that call
 * with_window_functions() first.
 */
#include "app/shell_functions.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/credentials.h"
#include "app/headless_shell.h"
#include "app/permissions.h"

namespace {

using nlohmann::json;

// The shell functions of a headless shell with a credential store in memory,
// no updater and no restart, and window functions the test records.
class ShellFunctionsTest : public ::testing::Test {
 protected:
  // shell_ is made before context_ because the context is initialised from *shell_. The context
  // starts with an empty window function, which is the state the "not available in this shell"
  // cases rely on.
  ShellFunctionsTest() {
    kestrin_app::HeadlessShell::Options options;
    options.output_fd = -1;
    options.data_dir_override = "/nonexistent";
    shell_ = std::make_unique<kestrin_app::HeadlessShell>(std::move(options));
    context_ = std::make_unique<kestrin_app::ShellFunctionContext>(
        kestrin_app::ShellFunctionContext{*shell_, credentials_, "1.0.0", {}, nullptr, {}});
  }

  // Each call is recorded before the command is looked at, so a command answered with nullopt
  // still appears in window_calls_. Tests can therefore tell "asked and declined" from "not asked
  // at all".
  void with_window_functions() {
    context_->window = [this](const std::string& label, std::string_view command,
                              const json& args) -> std::optional<kestrin_shell::InvokeResult> {
      window_calls_.push_back({label, std::string(command), args});
      if (command == "is_maximized") {
        return kestrin_shell::InvokeSuccess{kestrin_shell::JsonText{"true"}};
      }
      if (command == "set_title")
        return kestrin_shell::InvokeSuccess{kestrin_shell::JsonText{"null"}};
      return std::nullopt;
    };
  }

  // The answer of one call: its JSON text, or "error: " and the message.
  std::string call(const std::string& key, const json& args = json::object(),
                   const std::string& window = "main") {
    std::optional<std::string> answer;
    // The callback captures the local answer by reference and the result is checked right after
    // this call, so the function has to answer before call_shell_function returns. A later answer
    // would be reported as missing.
    kestrin_app::call_shell_function(*context_, window, key, args,
                                     [&](kestrin_shell::InvokeResult result) {
                                       // A second answer would silently overwrite the first, so it
                                       // is reported here, while answer still holds the earlier
                                       // one.
                                       EXPECT_FALSE(answer) << key << " answered twice";
                                       if (!result) {
                                         answer = "error: " + result.error().message;
                                       } else {
                                         answer = std::get<kestrin_shell::JsonText>(*result).text;
                                       }
                                     });
    EXPECT_TRUE(answer) << key << " did not answer";
    return answer.value_or("");
  }

  struct WindowCall {
    std::string label;
    std::string command;
    json args;
  };

  // Declared ahead of shell_ and context_, so it is destroyed after them; the context is built
  // from this store.
  kestrin_app::MemoryCredentialStore credentials_;
  std::unique_ptr<kestrin_app::HeadlessShell> shell_;
  std::unique_ptr<kestrin_app::ShellFunctionContext> context_;
  std::vector<WindowCall> window_calls_;
};

TEST(ShellFunctionTable, EveryFunctionIsNamedOnceAndGrantedToTheApplicationWindows) {
  std::set<std::string_view> names;
  for (const auto& function : kestrin_app::shell_function_table()) {
    // insert() reports false in second when the name is already in the set, which is how a
    // duplicate row shows up.
    EXPECT_TRUE(names.insert(function.name).second) << "duplicate " << function.name;
    const std::string key = "plugin:" + std::string(function.name);
    EXPECT_TRUE(kestrin_app::window_may_call("main", key)) << key;
    EXPECT_FALSE(kestrin_app::window_may_call("settings", key)) << key;
  }
  EXPECT_TRUE(names.contains("dialog|open"));
}

TEST_F(ShellFunctionsTest, ArgumentsOfTheWrongTypeAreRefusedBeforeTheFunctionRuns) {
  with_window_functions();
  ASSERT_TRUE(credentials_.set("k", "f", "kept"));
  // No argument type accepts a number with a fraction.
  for (const auto& function : kestrin_app::shell_function_table()) {
    if (function.keys.empty()) continue;
    json unreadable = json::object();
    // Every declared key gets the same unreadable value, yet the message below is expected to name
    // keys.front(). That pins the reading order: arguments are read as declared, and the first bad
    // one ends the call.
    for (auto key : function.keys) unreadable[std::string(key)] = 1.5;
    const std::string answer = call("plugin:" + std::string(function.name), unreadable);
    // rfind with start position 0 can match only at the beginning, so a result of 0 means "starts
    // with". The parser's own wording after the prefix is left open.
    EXPECT_EQ(answer.rfind(fmt::format("error: invalid args `{}` for command `plugin:{}`",
                                       function.keys.front(), function.name),
                           0),
              0u)
        << answer;
  }
  EXPECT_TRUE(window_calls_.empty());
  EXPECT_EQ(credentials_.get("k", "f").value(), std::optional<std::string>("kept"));
}

TEST_F(ShellFunctionsTest, EachFunctionAnswersWhatItDeclares) {
  struct Case {
    std::string key;
    json args;
    std::string answer;
  };
  // The order of the rows matters, since all run against the same credential store: get answers
  // null, set stores s3, the next get answers "s3", delete removes it and the last get is null
  // again.
  const std::vector<Case> cases = {
      {"plugin:app|version", json::object(), R"("1.0.0")"},
      {"plugin:credentials|where", json::object(), R"({"kind":"session","reason":null})"},
      {"plugin:credentials|get", {{"key", "vesk"}, {"field", "token"}}, "null"},
      {"plugin:credentials|set", {{"key", "vesk"}, {"field", "token"}, {"value", "s3"}}, "null"},
      {"plugin:credentials|get", {{"key", "vesk"}, {"field", "token"}}, R"("s3")"},
      {"plugin:credentials|delete", {{"key", "vesk"}, {"field", "token"}}, "null"},
      {"plugin:credentials|get", {{"key", "vesk"}, {"field", "token"}}, "null"},
      {"plugin:credentials|get",
       {{"key", ""}, {"field", "token"}},
       "error: a credential needs a key and a field"},
      {"plugin:credentials|set",
       {{"key", "vesk"}, {"field", "token"}},
       "error: invalid args `value` for command `plugin:credentials|set`: command "
       "plugin:credentials|set missing required key value"},
      {"plugin:updater|check", {{"proxy", ""}}, "error: 这种运行方式不能更新 Kestrin。"},
      {"plugin:process|restart", json::object(),
       "error: 这种运行方式不能重启 Kestrin，请手动退出后重新打开。"},
      // A shell without window functions.
      {"plugin:window|minimize", json::object(),
       "error: shell function plugin:window|minimize is not available in this shell"},
      // Granted, but no shell offers it.
      {"plugin:window|inner_size", json::object(),
       "error: shell function plugin:window|inner_size is not available in this shell"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.key, c.args), c.answer) << c.key;
}

TEST_F(ShellFunctionsTest, WindowFunctionsGoToTheShellWithTheirArgumentsAndWindow) {
  with_window_functions();
  EXPECT_EQ(call("plugin:window|is_maximized", json::object(), "translation-7"), "true");
  EXPECT_EQ(call("plugin:window|set_title", {{"title", "译文"}}), "null");
  // One the shell does not carry out.
  EXPECT_EQ(call("plugin:window|close"),
            "error: shell function plugin:window|close is not available in this shell");
  // The declined close counts as the third call, because the recording function stores a call
  // before it returns nullopt.
  ASSERT_EQ(window_calls_.size(), 3u);
  EXPECT_EQ(window_calls_[0].label, "translation-7");
  EXPECT_EQ(window_calls_[0].command, "is_maximized");
  EXPECT_EQ(window_calls_[1].command, "set_title");
  EXPECT_EQ(window_calls_[1].args, json({{"title", "译文"}}));
  EXPECT_EQ(window_calls_[2].command, "close");
}

TEST_F(ShellFunctionsTest, AWindowOutsideThePermissionTableIsRefusedBeforeAnythingRuns) {
  with_window_functions();
  EXPECT_EQ(call("plugin:window|is_maximized", json::object(), "settings"),
            "error: shell function plugin:window|is_maximized is not granted to window settings");
  EXPECT_EQ(call("plugin:credentials|where", json::object(), "settings"),
            "error: shell function plugin:credentials|where is not granted to window settings");
  // Window functions are installed here on purpose: is_maximized would have left a record if the
  // permission check came after the dispatch.
  EXPECT_TRUE(window_calls_.empty());
}

}  // namespace
