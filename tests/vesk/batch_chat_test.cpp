// The batch-chat client: answer parsing, the three endpoints against the fake
// server, cancellation, and the lock that keeps roles and batch together.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/cancel_flag.h"
#include "fakes/fake_server.h"
#include "vesk_providers/mobile_batch_chat.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace chat = vesk_providers::mobile_batch_chat;
using Clock = std::chrono::steady_clock;

// Wraps the choices in the object form of an answer. The explicit json(choices) turns the vector
// into a JSON array, so an empty vector gives {"choices":[]} rather than a missing or null field,
// which the parser would refuse.
std::string answer_with(const std::vector<json>& choices) {
  return json{{"choices", json(choices)}}.dump();
}
// The doubled braces around "content" matter: nlohmann reads a list of string-keyed pairs as an
// object, whereas a single pair of braces would make message the array ["content", ...].
json choice(int index, const std::string& content) {
  return {{"index", index}, {"message", {{"content", content}}}};
}

// Here expected is the number of texts that were sent, so the usable indices run from 0 to
// expected - 1. The translations come back by index, whatever order the choices arrived in.
TEST(BatchChatParse, TakesTextAfterTheLabelAndPutsItInIndexOrder) {
  struct Case {
    std::string body;
    std::size_t expected;
    std::vector<std::string> translations;
  };
  // The marker is a newline followed by the label and a colon, and what follows it is trimmed:
  // "English: Hello\n\nChinese: 你好" leaves "你好". With expected 1, the choices 0, 0 and 5 leave
  // "A2": the second 0 overwrites the first, and 5 is out of range, so its empty content raises no
  // error. In the array form fields go by position: [[[0,["arr2"]]]] is an answer holding a list
  // of one choice, whose index is 0 and whose message has the content "arr2".
  const std::vector<Case> cases = {
      {answer_with({choice(0, "English: Hello\n\nChinese: 你好")}), 1, {"你好"}},
      // No newline before the label: the content stays whole.
      {answer_with({choice(0, "Chinese: 你好")}), 1, {"Chinese: 你好"}},
      // Everything after the first marker, the second marker included.
      {answer_with({choice(0, "a\nChinese: b\nChinese: c")}), 1, {"b\nChinese: c"}},
      {answer_with({choice(1, "B"), choice(0, "A")}), 2, {"A", "B"}},
      {answer_with({choice(0, "A"), choice(0, "A2"), choice(5, "")}), 1, {"A2"}},
      {answer_with({}), 0, {}},
      // Unknown keys are ignored; the array form of a record is read too.
      {R"({"id":"x","choices":[{"index":0,"message":{"content":" x ","role":"assistant"}}]})", 1,
       {"x"}},
      {R"({"choices":[[0,{"content":"arr"}]]})", 1, {"arr"}},
      {R"([[[0,["arr2"]]]])", 1, {"arr2"}},
  };
  for (const auto& c : cases) {
    auto parsed = chat::parse_translations(c.body, c.expected, "Chinese");
    // ASSERT leaves the test on a refused body, so the dereference below is reached with a value
    // present.
    ASSERT_TRUE(parsed.has_value()) << c.body << " -> " << parsed.error();
    EXPECT_EQ(*parsed, c.translations) << c.body;
  }
}

TEST(BatchChatParse, RefusesUnusableAnswers) {
  struct Case {
    std::string body;
    std::size_t expected;
    std::string message_start;
  };
  // Where several indices are missing, the lowest is named: one choice at index 1 with three
  // expected reports 0, not 2. Content can also become empty after the cut, as "x\nChinese:   "
  // does. A key repeated within one object is an error, unlike two choices sharing an index, and
  // it is refused even with expected 0, where no translation could be missing.
  const std::vector<Case> cases = {
      {answer_with({choice(0, "A")}), 2, "missing translation for choice index 1"},
      {answer_with({choice(1, "B")}), 3, "missing translation for choice index 0"},
      {answer_with({choice(0, " \n\t")}), 1, "choice 0 returned empty content"},
      {answer_with({choice(0, "x\nChinese:   ")}), 1, "choice 0 returned empty content"},
      {"not json", 1, "JSON parse failed: "},
      {R"({"choices":[{"index":0,"message":{"content":"a"}}]} trailing)", 1, "JSON parse failed: "},
      {R"({"choices":[{"index":0,"message":{"content":"a"}}])", 1, "JSON parse failed: "},
      {R"({})", 1, "JSON parse failed: missing field `choices`"},
      {R"({"choices":[],"choices":[]})", 0, "JSON parse failed: duplicate field `choices`"},
      {R"({"choices":[{"index":0,"index":0,"message":{"content":"a"}}]})", 1,
       "JSON parse failed: duplicate field `index`"},
      {R"({"choices":[{"index":-1,"message":{"content":"a"}}]})", 1, "JSON parse failed: "},
      {R"({"choices":[{"index":0,"message":{"content":null}}]})", 1, "JSON parse failed: "},
      {R"({"choices":[[0]]})", 1,
       "JSON parse failed: invalid length 1, expected struct BatchChatChoice with 2 elements"},
  };
  for (const auto& c : cases) {
    auto parsed = chat::parse_translations(c.body, c.expected, "Chinese");
    ASSERT_FALSE(parsed.has_value()) << c.body;
    // rfind with position 0 can match at the start alone, so this is a prefix test; the rest of
    // the message may hold the JSON parser's own wording.
    EXPECT_EQ(parsed.error().rfind(c.message_start, 0), 0u) << c.body << " -> " << parsed.error();
  }
}

// The tests that hang the server pass a longer time-out, so that a cancellation and not the
// time-out ends the wait.
chat::BatchChatConfig config_for(const kestrin_test::FakeModelServer& server,
                                 std::uint64_t timeout_ms = 5000) {
  return {server.base_url(), timeout_ms};
}

TEST(BatchChatClient, SupportedBatchSizes) {
  kestrin_test::FakeModelServer server({"--batch-sizes", "1,4,16"});
  auto sizes = chat::query_supported_batch_sizes(config_for(server));
  ASSERT_TRUE(sizes.has_value()) << sizes.error();
  EXPECT_EQ(*sizes, (std::vector<std::uint32_t>{1, 4, 16}));

  // An empty list is reported as an error, so a caller that gets a value has at least one size to
  // choose from.
  kestrin_test::FakeModelServer empty({"--batch-sizes", ""});
  EXPECT_EQ(chat::query_supported_batch_sizes(config_for(empty)).error(),
            "/v1/batch/supported_batch_sizes 返回了空数组。");

  kestrin_test::FakeModelServer failing(
      {"--fail-status", "500", "--fail-path", "/v1/batch/supported_batch_sizes"});
  EXPECT_EQ(chat::query_supported_batch_sizes(config_for(failing)).error(),
            "/v1/batch/supported_batch_sizes 返回 HTTP 500");

  // No server listens on this port, so the connection itself fails. The text after the prefix is
  // the reason for that failure, which is printed but not pinned.
  const std::string dead =
      "http://127.0.0.1:" + std::to_string(kestrin_test::unused_loopback_port());
  const auto unreachable = chat::query_supported_batch_sizes({dead, 5000});
  EXPECT_EQ(unreachable.error().rfind("GET " + dead + "/v1/batch/supported_batch_sizes 失败: ", 0),
            0u)
      << unreachable.error();
}

TEST(BatchChatClient, RolesErrorCarriesStatusAndBody) {
  kestrin_test::FakeModelServer server(
      {"--fail-status", "404", "--fail-path", "/v1/chat/roles", "--fail-body", "no roles here"});
  auto roles = chat::set_chat_roles_for_pair(config_for(server), "en", "ja", std::nullopt);
  ASSERT_FALSE(roles.has_value());
  EXPECT_EQ(roles.error(), "/v1/chat/roles 返回 HTTP 404: no roles here");
}

// Follows one call from end to end: the codes en and ja become the role names English and
// Japanese, the repeated exclamation marks of "Hello!!!" shrink to one before sending, and the
// results keep the order of the input.
TEST(BatchChatClient, SendsCleanedTextsAndReadsTheTranslations) {
  kestrin_test::FakeModelServer server({"--chat-label"});
  auto result = chat::translate_batch_for_pair(config_for(server), {"Hello!!!", "Bye"}, "en", "ja",
                                               std::nullopt, "test");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->ok) << result->message;
  EXPECT_EQ(result->status_code, 200);
  EXPECT_EQ(result->translations, (std::vector<std::string>{"[Japanese] Hello!", "[Japanese] Bye"}));
  EXPECT_EQ(result->message, "VESK /v1/batch/chat 已翻译 2 条。");
  EXPECT_TRUE(result->raw_response_preview.empty());

  // One roles request serves the whole batch, and each text travels as a conversation of its own
  // with a single user message. The bodies are compared as text, so the order of the keys is
  // pinned too.
  const auto roles = server.requests_to("/v1/chat/roles");
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(roles[0]["body"], R"({"user_role":"English","assistant_role":"Japanese"})");
  const auto batches = server.requests_to("/v1/batch/chat");
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0]["body"],
            R"({"conversations":[{"messages":[{"role":"user","content":"Hello!"}]},)"
            R"({"messages":[{"role":"user","content":"Bye"}]}],"max_tokens":1024})");
}

TEST(BatchChatClient, FailedAnswersCarryStatusAndPreview) {
  {
    // An error answer of 5000 characters is previewed with its first 2000.
    kestrin_test::FakeModelServer server(
        {"--fail-status", "500", "--fail-path", "/v1/batch/chat", "--fail-body",
         std::string(5000, 'e')});
    // translate_batch sets no roles and returns a plain result, so failures show in ok,
    // status_code and message instead of in an error value.
    const auto r = chat::translate_batch(config_for(server), {"a"}, "en", "zh", std::nullopt, "t");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status_code, 500);
    EXPECT_EQ(r.message, "/v1/batch/chat 返回 HTTP 500。");
    EXPECT_EQ(r.raw_response_preview, std::string(2000, 'e'));
    EXPECT_TRUE(r.translations.empty());
  }
  {
    kestrin_test::FakeModelServer server({"--missing-index", "1"});
    const auto r =
        chat::translate_batch(config_for(server), {"a", "b"}, "en", "zh", std::nullopt, "t");
    EXPECT_FALSE(r.ok);
    // The status stays 200 because the HTTP exchange succeeded; it was the content that could not
    // be used. The preview is kept so that the refused body can be inspected.
    EXPECT_EQ(r.status_code, 200);
    EXPECT_EQ(r.message,
              "VESK /v1/batch/chat 响应格式不可用: missing translation for choice index 1");
    EXPECT_FALSE(r.raw_response_preview.empty());
  }
  {
    kestrin_test::FakeModelServer server({"--truncated"});
    const auto r = chat::translate_batch(config_for(server), {"a"}, "en", "zh", std::nullopt, "t");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message.rfind("VESK /v1/batch/chat 响应格式不可用: JSON parse failed: ", 0), 0u)
        << r.message;
  }
  {
    // A later duplicate of an index replaces the earlier choice.
    kestrin_test::FakeModelServer server({"--duplicate-index", "0", "--extra-index", "7"});
    // The batch has one text, so index 7 lies outside it and is ignored, while the second choice
    // for index 0 wins.
    const auto r = chat::translate_batch(config_for(server), {"a"}, "en", "zh", std::nullopt, "t");
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.translations, (std::vector<std::string>{"[duplicate] [Chinese] a"}));
  }
  {
    const std::string dead =
        "http://127.0.0.1:" + std::to_string(kestrin_test::unused_loopback_port());
    const auto r = chat::translate_batch({dead, 2000}, {"a"}, "en", "zh", std::nullopt, "t");
    EXPECT_FALSE(r.ok);
    // No answer arrived, so the status is absent rather than 0.
    EXPECT_FALSE(r.status_code.has_value());
    EXPECT_EQ(r.message.rfind("VESK HTTP 请求失败: ", 0), 0u) << r.message;
  }
  {
    // No scheme: used unchanged, and the request fails.
    kestrin_test::FakeModelServer server;
    const auto r = chat::translate_batch({"127.0.0.1:" + std::to_string(server.port()), 2000},
                                         {"a"}, "en", "zh", std::nullopt, "t");
    EXPECT_EQ(r.message.rfind("VESK HTTP 请求失败: ", 0), 0u) << r.message;
    // The port does belong to a running server, so the empty request log shows that the call
    // failed before any request reached it.
    EXPECT_TRUE(server.requests().empty());
  }
}

// An empty input counts as a success, and not even the roles are sent for it.
TEST(BatchChatClient, EmptyBatchSendsNothing) {
  kestrin_test::FakeModelServer server;
  const auto r = chat::translate_batch_for_pair(config_for(server), {}, "en", "zh", std::nullopt, "t");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->message, "没有需要翻译的文本。");
  EXPECT_EQ(r->latency_ms, 0u);
  EXPECT_TRUE(server.requests().empty());
}

TEST(BatchChatClient, CancelBeforeSendingSendsNothing) {
  kestrin_test::FakeModelServer server;
  kestrin_common::CancelFlag flag;
  flag.cancel();
  const auto r = chat::translate_batch(config_for(server), {"a"}, "en", "zh", flag, "t");
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.status_code.has_value());
  EXPECT_EQ(r.message, "VESK 翻译请求已取消。");
  // The pair call reports a cancellation before its roles are set as an error value, whereas
  // translate_batch reports it in the result.
  auto roles = chat::translate_batch_for_pair(config_for(server), {"a"}, "en", "zh", flag, "t");
  EXPECT_EQ(roles.error(), "VESK 翻译请求已取消。");
  EXPECT_TRUE(server.requests().empty());
}

TEST(BatchChatClient, CancelInFlightAbortsTheBatch) {
  kestrin_test::FakeModelServer server({"--hang-path", "/v1/batch/chat"});
  kestrin_common::CancelFlag flag;
  // The lambda captures a copy of the flag, so the test relies on copies sharing one cancelled
  // state. The 300 ms give the exchange time to reach the hanging batch request.
  std::jthread canceller([flag] {
    std::this_thread::sleep_for(300ms);
    flag.cancel();
  });
  const auto start = Clock::now();
  const auto r = chat::translate_batch_for_pair(config_for(server, 30000), {"a"}, "en", "zh", flag,
                                                "t");
  // Far below the hang and the time-out; the latency itself is benchmarked.
  EXPECT_LT(Clock::now() - start - 300ms, 2s);
  // The roles had already been accepted when the cancellation came, so the outcome is a result
  // with ok false, not an error value.
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->message, "VESK 翻译请求已取消。");
}

// Roles are state of the whole server. Callers with different language pairs
// against one server must each get their own pair's translation, even when
// their roles and batches would otherwise interleave, whether they send the
// roles with every batch or only when the server is not known to hold them.
TEST(BatchChatClient, RolesAndBatchOfOneCallerAreNotSplitByAnother) {
  for (const auto roles : {chat::Roles::Send, chat::Roles::SendUnlessHeld}) {
    SCOPED_TRACE(roles == chat::Roles::Send ? "send" : "send unless held");
    // The delay keeps exchanges open long enough for the three workers to overlap; with instant
    // answers a missing lock could go unnoticed.
    kestrin_test::FakeModelServer server({"--latency-ms", "40"});
    const auto config = config_for(server);
    std::atomic<int> wrong{0};
    std::atomic<int> failed{0};
    auto worker = [&](const char* target, const char* label) {
      for (int i = 0; i < 4; ++i) {
        auto r = chat::translate_batch_for_pair(config, {"text"}, "en", target, std::nullopt, "t",
                                                roles);
        if (!r || !r->ok) {
          ++failed;
          continue;
        }
        // The fake server prefixes each translation with the language of its roles. If another
        // worker's roles slipped in between, the "ja" worker would read, say, "[French] text".
        if (r->translations[0] != std::string("[") + label + "] text") ++wrong;
      }
    };
    {
      // The inner scope joins the three threads at its closing brace, so the counters and the
      // request log are final when they are read below.
      std::jthread a(worker, "ja", "Japanese");
      std::jthread b(worker, "fr", "French");
      std::jthread c(worker, "de", "German");
    }
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);

    const auto requests = server.requests();
    if (roles == chat::Roles::Send) {
      // The requests arrived in roles-batch pairs.
      ASSERT_EQ(requests.size(), 24u);
      for (std::size_t i = 0; i < requests.size(); i += 2) {
        EXPECT_EQ(requests[i]["path"], "/v1/chat/roles");
        EXPECT_EQ(requests[i + 1]["path"], "/v1/batch/chat");
      }
    } else {
      // Every batch whose caller's pair was not the last one set came after
      // roles: whenever the last roles named another language, new ones came.
      EXPECT_EQ(server.requests_to("/v1/batch/chat").size(), 12u);
      EXPECT_EQ(requests.front()["path"], "/v1/chat/roles");
    }
  }
}

TEST(BatchChatClient, WaitingForAnotherCallersExchangeCanBeCancelled) {
  kestrin_test::FakeModelServer server({"--hang-path", "/v1/batch/chat"});
  const auto config = config_for(server, 30000);
  kestrin_common::CancelFlag first_flag;
  std::jthread first([&] {
    (void)chat::translate_batch_for_pair(config, {"a"}, "en", "ja", first_flag, "first");
  });
  // Once its batch has reached the server, the first holds the server's lock.
  for (int i = 0; i < 2000 && server.requests_to("/v1/batch/chat").empty(); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(server.requests_to("/v1/batch/chat").size(), 1u);
  kestrin_common::CancelFlag second_flag;
  std::jthread canceller([second_flag] {
    std::this_thread::sleep_for(200ms);
    second_flag.cancel();
  });
  const auto start = Clock::now();
  auto second = chat::translate_batch_for_pair(config, {"b"}, "en", "fr", second_flag, "second");
  EXPECT_LT(Clock::now() - start, 200ms + 2s);
  // The second caller is cancelled while waiting for its turn, before its roles are sent, so this
  // is an error value and not a result.
  EXPECT_EQ(second.error(), "VESK 翻译请求已取消。");
  // Ends the first caller's hanging request, so that joining its thread at the end of the test
  // need not wait for the 30 s time-out.
  first_flag.cancel();
  // The second caller never set its roles.
  EXPECT_EQ(server.requests_to("/v1/chat/roles").size(), 1u);
}

// The probe brings its own two sentences, so the caller gives just the language pair. The code
// zh-CN maps to the same label, Chinese, as zh does in the tests above.
TEST(BatchChatClient, ProbeTranslatesTheTwoTestSentences) {
  kestrin_test::FakeModelServer server({"--chat-label"});
  const auto r = chat::probe(config_for(server), "en", "zh-CN");
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "VESK 本地 /v1/batch/chat 探测成功。");
  // The size is asserted first because the line below indexes into the list.
  ASSERT_EQ(r.translations.size(), 2u);
  EXPECT_EQ(r.translations[0],
            "[Chinese] After a blissful two weeks, Jane encounters Rochester in the gardens.");
}

}  // namespace
