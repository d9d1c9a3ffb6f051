/*
 * Tests the path of a command through the bridge: a payload is decoded key by key into typed
 * arguments, the handler runs, and its value or error becomes an InvokeResult. The argument,
 * result and state tests build small commands and hand them straight to run_guarded, which leaves
 * the lookup by name out. The dispatch tests go through a Bridge, whose return value says whether
 * the name was handled, while the outcome comes through the respond callback. For async commands
 * that callback may run on a pool thread, so the tests wait on a counter or a promise before they
 * check it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge.h"
#include "app/commands.h"
#include "common/command_value.h"
#include "support/app_harness.h"

namespace {

using kestrin_shell::AppHandle;
using kestrin_app::bridge::Bridge;
using kestrin_app::bridge::command;
using kestrin_app::bridge::Mode;
using nlohmann::json;
namespace shell = kestrin_shell;

using Harness = kestrin_test::AppHarness;

// The payload is taken by value so that a json value converts to InvokePayload at the call and
// run_guarded gets a named object.
shell::InvokeResult run(const kestrin_app::bridge::Command& cmd, const AppHandle& app,
                        shell::InvokePayload payload) {
  return kestrin_app::bridge::run_guarded(cmd, app, payload);
}

// Needs a successful result that holds JSON text: a failed one has no value to dereference, and
// std::get throws std::bad_variant_access for a binary body.
std::string text_of(const shell::InvokeResult& result) {
  return std::get<shell::JsonText>(*result).text;
}

TEST(BridgeArguments, U32Table) {
  Harness h;
  const auto cmd = command("render_page", Mode::Sync, {"pageIndex"},
                           [](std::uint32_t page) -> std::expected<std::uint32_t, std::string> {
                             return page;
                           });
  struct Case {
    const char* args;
    const char* expected;  // result text, or the error message
    bool ok;
  };
  // 4294967295 is 2^32 - 1, the largest u32, and passes; one more is refused. An integer out of
  // range is an "invalid value", while a fraction, a string or null is an "invalid type". The last
  // two rows keep null apart from an absent key, which has a message of its own.
  const Case cases[] = {
      {R"({"pageIndex":0})", "0", true},
      {R"({"pageIndex":4294967295})", "4294967295", true},
      {R"({"pageIndex":-1})",
       "invalid args `pageIndex` for command `render_page`: invalid value: integer `-1`, expected "
       "u32",
       false},
      {R"({"pageIndex":1.5})",
       "invalid args `pageIndex` for command `render_page`: invalid type: floating point `1.5`, "
       "expected u32",
       false},
      {R"({"pageIndex":4294967296})",
       "invalid args `pageIndex` for command `render_page`: invalid value: integer `4294967296`, "
       "expected u32",
       false},
      {R"({"pageIndex":"3"})",
       "invalid args `pageIndex` for command `render_page`: invalid type: string \"3\", expected "
       "u32",
       false},
      {R"({"pageIndex":null})",
       "invalid args `pageIndex` for command `render_page`: invalid type: null, expected u32",
       false},
      {R"({})",
       "invalid args `pageIndex` for command `render_page`: command render_page missing required "
       "key pageIndex",
       false},
  };
  for (const auto& c : cases) {
    const auto result = run(cmd, h.app, json::parse(c.args));
    if (c.ok) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a success.
      ASSERT_TRUE(result) << c.args << ": " << result.error();
      EXPECT_EQ(text_of(result), c.expected) << c.args;
    } else {
      ASSERT_FALSE(result) << c.args;
      EXPECT_EQ(result.error().message, c.expected) << c.args;
      EXPECT_EQ(result.error().code, kestrin_common::ErrorCode::InvalidInput) << c.args;
    }
  }
}

TEST(BridgeArguments, OptionalValuesAbsentOrNullReadAsAbsent) {
  Harness h;
  const auto cmd = command(
      "pause", Mode::Sync, {"jobId", "runId", "timeoutMs", "force"},
      [](std::string job, std::optional<std::string> run_id, std::optional<std::uint64_t> timeout,
         std::optional<bool> force) -> std::expected<json, std::string> {
        return json{{"job", job},
                    {"run", run_id ? json(*run_id) : json(nullptr)},
                    {"timeout", timeout ? json(*timeout) : json(nullptr)},
                    {"force", force ? json(*force) : json(nullptr)}};
      });
  // nlohmann::json keeps object keys sorted, so the text runs force, job, run, timeout whatever
  // the order in the handler.
  const char* expected_absent = R"({"force":null,"job":"j","run":null,"timeout":null})";
  EXPECT_EQ(text_of(run(cmd, h.app, json::parse(R"({"jobId":"j"})"))), expected_absent);
  EXPECT_EQ(text_of(run(cmd, h.app,
                        json::parse(R"({"jobId":"j","runId":null,"timeoutMs":null,"force":null})"))),
            expected_absent);
  // 18446744073709551615 is 2^64 - 1, the largest u64; a detour through a double would lose its
  // last digits. `extra` is no key of the command and is ignored.
  EXPECT_EQ(text_of(run(cmd, h.app,
                        json::parse(R"({"jobId":"j","runId":"r","timeoutMs":18446744073709551615,
                                        "force":true,"extra":[1,2]})"))),
            R"({"force":true,"job":"j","run":"r","timeout":18446744073709551615})");

  // Optional covers absent and null alone: a present value of the wrong type fails instead of
  // reading as absent.
  const auto wrong = run(cmd, h.app, json::parse(R"({"jobId":"j","runId":5})"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(
      wrong.error().message,
      "invalid args `runId` for command `pause`: invalid type: integer `5`, expected a string");
  // -3 is an integer, so the message faults its value and not its type.
  const auto negative = run(cmd, h.app, json::parse(R"({"jobId":"j","timeoutMs":-3})"));
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message,
            "invalid args `timeoutMs` for command `pause`: invalid value: integer `-3`, expected "
            "u64");
}

TEST(BridgeArguments, ArrayOfStringsRejectsAMixedArray) {
  Harness h;
  const auto cmd =
      command("scope", Mode::Sync, {"scopeBlockIds"},
              [](std::optional<std::vector<std::string>> ids) -> std::expected<json, std::string> {
                return ids ? json(*ids) : json(nullptr);
              });
  EXPECT_EQ(text_of(run(cmd, h.app, json::parse(R"({"scopeBlockIds":null})"))), "null");
  EXPECT_EQ(text_of(run(cmd, h.app, json::object())), "null");
  EXPECT_EQ(text_of(run(cmd, h.app, json::parse(R"({"scopeBlockIds":["a","b"]})"))),
            R"(["a","b"])");
  // One bad element fails the whole argument. The message names the argument and the element's
  // value, but not its index.
  const auto mixed = run(cmd, h.app, json::parse(R"({"scopeBlockIds":["a",3]})"));
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().message,
            "invalid args `scopeBlockIds` for command `scope`: invalid type: integer `3`, expected "
            "a string");
}

TEST(BridgeArguments, StopsAtTheFirstFailingKeyInTableOrder) {
  Harness h;
  // Set by the handler alone, so it shows whether decoding ended before the call.
  bool ran = false;
  const auto cmd = command("two", Mode::Sync, {"a", "b"},
                           [&](std::string, std::uint32_t) -> std::expected<void, std::string> {
                             ran = true;
                             return {};
                           });
  // Both keys are missing, so the message reveals which was read first: `a`, the first in the key
  // list.
  const auto result = run(cmd, h.app, json::object());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "invalid args `a` for command `two`: command two missing required key a");
  EXPECT_FALSE(ran);
}

TEST(BridgeArguments, BytesPayloadFailsKeyedCommandsButNotKeylessOnes) {
  Harness h;
  // The argument is optional, yet a bytes payload must not pass for an absent key, or the caller's
  // data would be dropped silently.
  const auto keyed = command("keyed", Mode::Sync, {"runId"},
                             [](std::optional<std::string>) -> std::expected<void, std::string> {
                               return {};
                             });
  const auto keyless =
      command("keyless", Mode::Sync, {}, []() -> std::expected<void, std::string> { return {}; });
  const shell::InvokePayload bytes = shell::RawBody{{1, 2, 3}};
  const auto failed = run(keyed, h.app, bytes);
  ASSERT_FALSE(failed);
  EXPECT_EQ(
      failed.error().message,
      "invalid args `runId` for command `keyed`: command keyed expected a value for key runId "
      "but the call used a bytes payload");
  // Without keys nothing has to be looked up in the payload, so its kind does not matter. A void
  // success is answered as the JSON text null.
  ASSERT_TRUE(run(keyless, h.app, bytes));
  EXPECT_EQ(text_of(run(keyless, h.app, bytes)), "null");
}

TEST(BridgeResults, ValuesBytesAndErrorsPassUnchanged) {
  Harness h;
  // The bytes must come out as a BinaryBody and not as JSON text. 0x89 cannot start a UTF-8
  // character, so a detour through text would not keep them.
  const auto bytes = command("png", Mode::Sync, {},
                             []() -> std::expected<kestrin_common::BinaryResult, std::string> {
                               return kestrin_common::BinaryResult{{0x89, 'P', 'N', 'G'}};
                             });
  const auto result = run(bytes, h.app, json::object());
  ASSERT_TRUE(result);
  EXPECT_EQ(std::get<shell::BinaryBody>(*result).bytes,
            (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'}));

  const auto failing = command("fails", Mode::Sync, {}, []() -> std::expected<void, std::string> {
    return std::unexpected(std::string("项目缓存里找不到源 PDF。"));
  });
  // A plain message is answered with the default code; a coded failure keeps
  // its code.
  EXPECT_EQ(run(failing, h.app, json::object()).error(),
            kestrin_common::Error(kestrin_common::ErrorCode::Internal, "项目缓存里找不到源 PDF。"));
  const auto coded =
      command("coded", Mode::Sync, {}, []() -> std::expected<void, kestrin_common::Error> {
        return kestrin_common::fail(kestrin_common::ErrorCode::Conflict,
                                    "项目已在别处保存过新的修改。");
      });
  EXPECT_EQ(
      run(coded, h.app, json::object()).error(),
      kestrin_common::Error(kestrin_common::ErrorCode::Conflict, "项目已在别处保存过新的修改。"));

  // An empty optional inside a successful result is an answer, not a failure, and is written as
  // null.
  const auto path = command("pick", Mode::Sync, {},
                            []() -> std::expected<std::optional<std::string>, std::string> {
                              return std::nullopt;
                            });
  EXPECT_EQ(text_of(run(path, h.app, json::object())), "null");
}

TEST(BridgeState, MissingStateIsReportedNotDereferenced) {
  Harness h;
  // Local to this test, so nothing else can have registered it as state. With an empty key list
  // the handler's reference cannot come from the payload either.
  struct Unregistered {};
  const auto cmd = command("needs_state", Mode::Sync, {},
                           [](Unregistered&) -> std::expected<void, std::string> { return {}; });
  const auto result = run(cmd, h.app, json::object());
  ASSERT_FALSE(result);
  // Only this fragment is checked, which leaves the rest of the wording free to change.
  EXPECT_NE(result.error().message.find("state not managed"), std::string::npos);
}

// ---- The table ---------------------------------------------------------------

// Every command is named once. The names and modes themselves are declared
// once, in the table; the interface's bindings list them with their modes
// (ui/src/lib/bindings.generated.ts, kept current by the test Bindings.Current),
// where a changed mode shows in review.
TEST(CommandTable, EveryNameOnce) {
  std::set<std::string_view> names;
  for (const auto& c : kestrin_app::command_table()) {
    EXPECT_TRUE(names.insert(c.name).second) << "duplicate " << c.name;
  }
  // An empty table would pass the loop above without a single check.
  EXPECT_FALSE(names.empty());
}

TEST(CommandTable, EveryNameIsHandledAndNearMissesAreNot) {
  Harness h;
  const Bridge bridge(kestrin_app::command_table());
  // Commands with keys are dispatched with a number with a fraction under
  // every key, which no argument type accepts (an absent key would be fine for
  // an optional one), so they are handled and rejected without running;
  // keyless ones would run for real (dialogs, data reset), so for them the
  // lookup alone is checked.
  std::atomic<int> answered{0};
  // The number of answers to wait for. Only the test thread touches it, while `answered` is atomic
  // because callbacks raise it from pool threads too.
  int keyed = 0;
  for (const auto& c : bridge.commands()) {
    // Compares addresses: find must return the very entry that commands() holds, not an equal one.
    ASSERT_EQ(bridge.find(c.name), &c);
    if (c.keys.empty()) continue;
    ++keyed;
    json unreadable = json::object();
    for (auto key : c.keys) unreadable[std::string(key)] = 1.5;
    shell::Invocation invocation{std::string(c.name), unreadable, "main",
                                 [&](shell::InvokeResult r) {
                                   EXPECT_FALSE(r);
                                   ++answered;
                                 }};
    EXPECT_TRUE(bridge.dispatch(invocation, h.app)) << c.name;
  }
  // The lookup is exact: another case, a trailing space, an added letter, the empty name and a
  // plugin's name all stay unhandled.
  for (const char* name : {"Load_kestrin_job", "load_kestrin_job ", "load_kestrin_jobs", "",
                           "plugin:event|listen"}) {
    shell::Invocation invocation{name, json::object(), "main", [](shell::InvokeResult) {}};
    EXPECT_FALSE(bridge.dispatch(invocation, h.app)) << name;
  }
  // Every handled invocation answers exactly once, the async ones from the pool.
  for (int i = 0; i < 500 && answered.load() < keyed; ++i) {
    // At most 500 waits of 10 ms, about 5 s in all; the loop ends as soon as the count is reached.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Equality rather than "at least" also catches a command that has answered twice by now.
  EXPECT_EQ(answered.load(), keyed);
}

TEST(CommandTable, AsyncCommandWithBadArgumentsIsHandledAndRejectedLater) {
  Harness h;
  const Bridge bridge(kestrin_app::command_table());
  std::promise<shell::InvokeResult> answer;
  // Hands the result from the answering thread to this one. A second answer would make set_value
  // throw.
  shell::Invocation invocation{"delete_kestrin_job", json::object(), "main",
                               [&](shell::InvokeResult r) { answer.set_value(std::move(r)); }};
  // True says that the name was found, not that the command succeeded; the missing jobId is
  // reported through respond.
  ASSERT_TRUE(bridge.dispatch(invocation, h.app));
  auto future = answer.get_future();
  // The bound turns an answer that does not come into a test failure instead of a hang.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const auto result = future.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "invalid args `jobId` for command `delete_kestrin_job`: command delete_kestrin_job "
            "missing required key jobId");
}

TEST(CommandTable, SyncCommandsRunOnTheCallingThread) {
  Harness h;
  // A default id belongs to no thread, so the comparison at the end also fails if the handler did
  // not run.
  std::thread::id ran_on;
  const Bridge bridge({command("where", Mode::Sync, {}, [&]() -> std::expected<void, std::string> {
    ran_on = std::this_thread::get_id();
    return {};
  })});
  shell::Invocation invocation{"where", json::object(), "main", [](shell::InvokeResult) {}};
  ASSERT_TRUE(bridge.dispatch(invocation, h.app));
  // Read without synchronization, which is right only because a sync command has finished when
  // dispatch returns.
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

}  // namespace

// ---- Refusal when every worker is busy ---------------------------------------

TEST(BridgeDispatch, AnAsyncCommandPastThePoolsBoundIsAnsweredWithTheBusyMessage) {
  Harness h;
  // A pool of one worker at most, so the second command finds none.
  kestrin_common::ThreadPool bounded(0, std::chrono::seconds(30), 1);
  // Takes everything but the pool from the harness, so the limit applies to the commands
  // dispatched with this handle.
  const AppHandle app{h.headless, h.states, bounded};
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  const Bridge bridge({command("hold", Mode::Async, {},
                               [&]() -> std::expected<json, std::string> {
                                 // Reports that the worker is taken, then blocks it until the test
                                 // lets go. A second run of the handler would throw here, since a
                                 // promise can be set only once.
                                 started.set_value();
                                 released.wait();
                                 return json("held");
                               })});
  auto invoke = [&](std::promise<shell::InvokeResult>& answer) {
    shell::Invocation invocation;
    invocation.command = "hold";
    invocation.payload = json::object();
    // Holds the promise by reference, so `first` and `second` must outlive their answers.
    invocation.respond = [&answer](shell::InvokeResult result) {
      answer.set_value(std::move(result));
    };
    return bridge.dispatch(invocation, app);
  };
  std::promise<shell::InvokeResult> first, second;
  ASSERT_TRUE(invoke(first));
  // Once this returns, the only worker is known to be inside the handler, so the next dispatch
  // meets a full pool.
  started.get_future().wait();
  // A refused command still counts as handled: dispatch returns true and the refusal goes through
  // respond.
  ASSERT_TRUE(invoke(second));
  // The refusal is answered at once, on the dispatching thread.
  auto refused = second.get_future();
  // A zero wait only asks whether the answer is already there. The worker is still blocked, so it
  // cannot have given it.
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  const auto answer = refused.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "同时进行的操作太多，请稍后再试。");
  EXPECT_EQ(answer.error().code, kestrin_common::ErrorCode::Busy);
  // The running command is untouched and answers when it ends.
  release.set_value();
  // get() waits without a bound, which is why the handler is released first; in the other order
  // both would wait for each other.
  const auto held = first.get_future().get();
  ASSERT_TRUE(held) << held.error();
  // The answer is JSON text, so a string keeps its quotes.
  EXPECT_EQ(text_of(held), "\"held\"");
}
