// The llama.cpp completion client: settings, request body, answer parsing,
// concurrent batches, failures and cancellation against the fake server.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/cancel_flag.h"
#include "fakes/fake_server.h"
#include "vesk_providers/llama_cpp_chat.h"
#include "vesk_providers/text_cleaning.h"
#include "support/scoped_env.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace llama = vesk_providers::llama_cpp_chat;
using Clock = std::chrono::steady_clock;

using kestrin_test::ScopedEnv;

// Each row sets one environment variable, builds a request and looks for the key with its value in
// the JSON text. A value that can't be parsed, isn't finite or lies out of range gives the
// built-in default instead of an error, so "warm", "nan" and "2.5" all leave temperature at 0.25.
TEST(LlamaSettings, FloatSettingsInTheBody) {
  struct Case {
    const char* var;
    std::optional<std::string> value;
    const char* key;
    std::string written;
  };
  // Several rows sit at the edges of the ranges. Temperature 2 is kept while 2.5 falls back, and
  // top_p 1 is kept while 1.01 becomes 0.9. Zero is a valid temperature but not a valid
  // repeat_penalty, which goes back to 1.18. Surrounding blanks and a leading plus are accepted: "
  // +1 " is written as 1.0.
  const std::vector<Case> cases = {
      {"KESTRIN_LLAMA_CPP_TEMPERATURE", "2", "temperature", "2.0"},
      {"KESTRIN_LLAMA_CPP_TEMPERATURE", "2.5", "temperature", "0.25"},
      {"KESTRIN_LLAMA_CPP_TEMPERATURE", "nan", "temperature", "0.25"},
      {"KESTRIN_LLAMA_CPP_TEMPERATURE", "inf", "temperature", "0.25"},
      {"KESTRIN_LLAMA_CPP_TEMPERATURE", "warm", "temperature", "0.25"},
      {"KESTRIN_LLAMA_CPP_TEMPERATURE", "0", "temperature", "0.0"},
      {"KESTRIN_LLAMA_CPP_TEMPERATURE", " +1 ", "temperature", "1.0"},
      {"KESTRIN_LLAMA_CPP_TEMPERATURE", "1e0", "temperature", "1.0"},
      {"KESTRIN_LLAMA_CPP_TOP_P", "1", "top_p", "1.0"},
      {"KESTRIN_LLAMA_CPP_TOP_P", "1.01", "top_p", "0.9"},
      {"KESTRIN_LLAMA_CPP_MIN_P", "-0.1", "min_p", "0.05"},
      {"KESTRIN_LLAMA_CPP_REPEAT_PENALTY", "0", "repeat_penalty", "1.18"},
      {"KESTRIN_LLAMA_CPP_REPEAT_PENALTY", "-1", "repeat_penalty", "1.18"},
      {"KESTRIN_LLAMA_CPP_REPEAT_PENALTY", "1.5", "repeat_penalty", "1.5"},
  };
  for (const auto& c : cases) {
    // The rows change the variable within one process, so the settings have to be read again for
    // each request; values cached from the first row would fail the second.
    ScopedEnv env(c.var, c.value);
    const std::string body = llama::to_json_body(llama::build_completion_request("x", "en", "zh"));
    // The body is searched as text because a parsed 2 and 2.0 would compare equal. The closing
    // comma ends the number, so 0.25 can't match the start of 0.255.
    const std::string needle = "\"" + std::string(c.key) + "\":" + c.written + ",";
    EXPECT_NE(body.find(needle), std::string::npos) << c.var << "=" << *c.value << ": " << body;
  }
}

// Comparing the whole string pins key order and the absence of spaces, which a parsed comparison
// would lose. The numbers are the defaults, so the variables that override them must be unset
// here. The stop strings come from the two labels, source first, each with a double and then a
// single newline.
TEST(LlamaRequest, DefaultBodyIsCompactAndOrdered) {
  const std::string body = llama::to_json_body(llama::build_completion_request("Hi", "en", "zh-CN"));
  EXPECT_EQ(body,
            R"({"prompt":"English: Hi\n\nChinese:","n_predict":1024,"temperature":0.25,)"
            R"("top_k":20,"top_p":0.9,"min_p":0.05,"repeat_penalty":1.18,"repeat_last_n":192,)"
            R"("penalize_nl":false,"stop":["\n\nEnglish:","\nEnglish:","\n\nChinese:",)"
            R"("\nChinese:"],"stream":false})");
}

// The lookup is exact and case-sensitive, so "EN" is an unknown code and gets the Chinese label,
// as the empty string does. The prompt uses the same fallback for its target label.
TEST(LlamaRequest, OwnLabelTableCountsUnknownCodesAsChinese) {
  EXPECT_EQ(llama::role_label_for_lang("ja"), "Japanese");
  EXPECT_EQ(llama::role_label_for_lang("zh-CN"), "Chinese");
  EXPECT_EQ(llama::role_label_for_lang("EN"), "Chinese");
  EXPECT_EQ(llama::role_label_for_lang(""), "Chinese");
  const auto r = llama::build_completion_request("x", "ja", "EN");
  EXPECT_EQ(r.prompt, "Japanese: x\n\nChinese:");
}

TEST(LlamaParse, Answers) {
  struct Case {
    std::string body;
    std::optional<std::string> translation;
    std::string error_start;
  };
  // Either sign of truncation is enough: the flag, or a stop_type of "limit" with the flag false.
  // A missing stop_type is reported as unknown. Missing or blank content counts as empty, whereas
  // a null content is a parse failure. Unknown keys are ignored, a repeated content key is
  // refused, and an array supplies content by position.
  const std::vector<Case> cases = {
      {R"({"content":"  你好\n","truncated":false,"stop_type":"eos"})", "你好", ""},
      {R"({"content":"x","stop_type":null,"other":1})", "x", ""},
      {R"(["arr"])", "arr", ""},
      {R"({"content":"x","truncated":true})", std::nullopt,
       "llama.cpp completion was truncated (truncated=true, stop_type=unknown)"},
      {R"({"content":"x","truncated":true,"stop_type":"limit"})", std::nullopt,
       "llama.cpp completion was truncated (truncated=true, stop_type=limit)"},
      {R"({"content":"x","truncated":false,"stop_type":"limit"})", std::nullopt,
       "llama.cpp completion was truncated (truncated=false, stop_type=limit)"},
      {R"({"content":"   "})", std::nullopt, "completion returned empty content"},
      {R"({})", std::nullopt, "completion returned empty content"},
      {"oops", std::nullopt, "JSON parse failed: "},
      {R"({"content":"x"} {"content":"y"})", std::nullopt, "JSON parse failed: "},
      {R"({"content":"x","content":"y"})", std::nullopt, "JSON parse failed: duplicate field `content`"},
      {R"({"content":null})", std::nullopt, "JSON parse failed: "},
      {R"("text")", std::nullopt, "JSON parse failed: invalid type: string \"text\", expected struct CompletionResponse"},
  };
  for (const auto& c : cases) {
    auto parsed = llama::parse_translation(c.body);
    if (c.translation) {
      // The fatal assertion keeps the next line from dereferencing a failed result. Its message
      // may call error() because streamed text is evaluated only when the assertion fails.
      ASSERT_TRUE(parsed.has_value()) << c.body << " -> " << parsed.error();
      EXPECT_EQ(*parsed, *c.translation);
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.body;
      // rfind with position 0 can match only at the start, so this is a prefix test. It leaves the
      // wording after "JSON parse failed: " open in the rows that stop there.
      EXPECT_EQ(parsed.error().rfind(c.error_start, 0), 0u) << c.body << " -> " << parsed.error();
    }
  }
}

// The text is taken from error.message or from error itself when that is a string, and is trimmed.
// A blank text, an object without a message, an array or a body that isn't JSON gives nullopt, and
// the client then uses a general HTTP message.
TEST(LlamaParse, ServerErrorMessages) {
  EXPECT_EQ(llama::llama_cpp_error_message(R"({"error":{"message":" busy "}})"), "busy");
  EXPECT_EQ(llama::llama_cpp_error_message(R"({"error":"busy"})"), "busy");
  EXPECT_EQ(llama::llama_cpp_error_message(R"({"error":{"code":500}})"), std::nullopt);
  EXPECT_EQ(llama::llama_cpp_error_message(R"({"error":"  "})"), std::nullopt);
  EXPECT_EQ(llama::llama_cpp_error_message("plain text"), std::nullopt);
  EXPECT_EQ(llama::llama_cpp_error_message(R"(["error"])"), std::nullopt);
}

TEST(LlamaClient, TranslatesEveryTextConcurrently) {
  kestrin_test::FakeModelServer server({"--latency-ms", "300"});
  // The slashes added to the base URL must be dropped before the path is joined, or the requests
  // would not be found under /completion below.
  const auto r = llama::translate_batch(server.base_url() + "//", 5000, "en", "ja",
                                        {"one", "two!!", "three"}, "t", std::nullopt);
  ASSERT_TRUE(r.ok) << r.message;
  // Answers keep the input order although the requests overlap. "two!!" comes back with one
  // exclamation mark because texts are cleaned before they are sent.
  EXPECT_EQ(r.translations,
            (std::vector<std::string>{"[Japanese] one", "[Japanese] two!", "[Japanese] three"}));
  EXPECT_EQ(r.status_code, 200);
  EXPECT_EQ(r.message, "llama.cpp /completion 已翻译 3 条。");
  // The preview is the first text's answer.
  EXPECT_NE(r.raw_response_preview.find("[Japanese] one"), std::string::npos);

  const auto requests = server.requests_to("/completion");
  ASSERT_EQ(requests.size(), 3u);
  long last_start = 0;
  long first_finish = 1L << 40;
  for (const auto& req : requests) {
    last_start = std::max(last_start, req["startedMs"].get<long>());
    first_finish = std::min(first_finish, req["finishedMs"].get<long>());
  }
  // If the last start precedes the first finish, there was a moment when all three were open. With
  // starts at 0, 2 and 5 ms and finishes from 300 ms on, 5 < 300 holds; sent one after another,
  // the third would start near 600.
  EXPECT_LT(last_start, first_finish) << "the three requests were not in flight together";
}

TEST(LlamaClient, EachTextGoesOutAsTheBodyOfItsOwnRequest) {
  // A batch writes the part of its bodies after the prompt once: every body on
  // the wire must still be the whole request's, whatever the text holds and
  // whatever the settings say.
  ScopedEnv temperature("KESTRIN_LLAMA_CPP_TEMPERATURE", "1.5");
  // Both values differ from the defaults of 0.25 and 20, so a shared tail written from the
  // defaults would show up.
  ScopedEnv top_k("KESTRIN_LLAMA_CPP_TOP_K", "7");
  // These texts need JSON escapes for quotes, backslashes, line breaks, tabs and a control
  // character, next to plain UTF-8. The empty text is expected to go out as a request too.
  const std::vector<std::string> texts = {"plain", "quote \" and back\\slash", "line\nbreak\ttab",
                                          "控制\x01字符 and 中文", ""};
  kestrin_test::FakeModelServer server;
  const auto r =
      llama::translate_batch(server.base_url(), 5000, "fr", "ja", texts, "t", std::nullopt);
  ASSERT_TRUE(r.ok) << r.message;
  std::vector<std::string> expected;
  for (const auto& text : texts) {
    // The expected body comes from the single-request path, applied to the cleaned text while both
    // variables are still set.
    expected.push_back(llama::to_json_body(llama::build_completion_request(
        vesk_providers::vesk_text_cleaning::clean_text_for_vesk(text), "fr", "ja")));
  }
  std::vector<std::string> sent;
  for (const auto& request : server.requests_to("/completion")) {
    sent.push_back(request["body"].get<std::string>());
  }
  // Concurrent requests may arrive in any order, so both lists are sorted. A lost or doubled body
  // still makes them differ.
  std::sort(expected.begin(), expected.end());
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, expected);
  // The comparison above would pass if both paths ignored the settings, so one body is checked for
  // them directly.
  EXPECT_NE(sent.front().find("\"temperature\":1.5,\"top_k\":7,"), std::string::npos);
}

TEST(LlamaClient, FirstFailureInInputOrderFailsTheBatch) {
  // Requests 2 and 3 fail; the batch reports the second text's failure.
  kestrin_test::FakeModelServer server(
      {"--latency-ms", "100", "--fail-status", "500", "--fail-from", "2", "--fail-body",
       R"({"error":{"message":" busy "}})"});
  const auto r = llama::translate_batch(server.base_url(), 5000, "en", "zh", {"a", "b", "c"}, "t",
                                        std::nullopt);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.status_code, 500);
  EXPECT_EQ(r.message, "llama.cpp /completion 返回 HTTP 500: busy");
  // The first request succeeded, yet its answer isn't handed out: the failed batch carries no
  // partial translations.
  EXPECT_TRUE(r.translations.empty());
  EXPECT_EQ(server.requests_to("/completion").size(), 3u);
}

TEST(LlamaClient, FailureMessagesOfOneText) {
  struct Case {
    std::vector<std::string> flags;
    std::optional<std::uint16_t> status;
    std::string message_start;
  };
  // A body without a usable error text makes the general message appear twice, as in the 503 row.
  // Once an answer arrives with HTTP 200 but can't be used, the status stays 200 and only the
  // message tells of the failure.
  const std::vector<Case> cases = {
      {{"--fail-status", "503", "--fail-body", "plain"},
       503,
       "llama.cpp /completion 返回 HTTP 503: llama.cpp /completion 返回 HTTP 503。"},
      {{"--fail-status", "500", "--fail-body", R"({"error":"busy"})"},
       500,
       "llama.cpp /completion 返回 HTTP 500: busy"},
      {{"--truncated"},
       200,
       "llama.cpp 响应格式不可用: llama.cpp completion was truncated (truncated=true, "
       "stop_type=eos)"},
      {{"--stop-limit"},
       200,
       "llama.cpp 响应格式不可用: llama.cpp completion was truncated (truncated=false, "
       "stop_type=limit)"},
      {{"--fail-status", "200", "--fail-body", "not json"}, 200, "llama.cpp 响应格式不可用: JSON parse failed: "},
  };
  for (const auto& c : cases) {
    kestrin_test::FakeModelServer server(c.flags);
    const auto r = llama::translate_batch(server.base_url(), 5000, "en", "zh", {"a"}, std::nullopt,
                                          std::nullopt);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status_code, c.status) << c.flags[0];
    EXPECT_EQ(r.message.rfind(c.message_start, 0), 0u) << r.message;
    EXPECT_FALSE(r.raw_response_preview.empty());
  }
}

TEST(LlamaClient, UnreachableOrSchemelessServerGives599) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(kestrin_test::unused_loopback_port());
  // The second address has no scheme. It must end like a refused connection, with status 599 and
  // the same message prefix.
  for (const std::string& base : {dead, std::string("127.0.0.1:1")}) {
    const auto r = llama::translate_batch(base, 2000, "en", "zh", {"a", "b"}, std::nullopt,
                                          std::nullopt);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status_code, 599);
    EXPECT_EQ(r.message.rfind("llama.cpp HTTP 请求失败: ", 0), 0u) << r.message;
  }
}

// A flag raised beforehand gives 499, while a cancel during the requests gives 599 with the same
// message; the status tells the two apart.
TEST(LlamaClient, CancelBeforeTheBatchSendsNothing) {
  kestrin_test::FakeModelServer server;
  kestrin_common::CancelFlag flag;
  flag.cancel();
  const auto r = llama::translate_batch(server.base_url(), 5000, "en", "zh", {"a", "b"}, "t", flag);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.status_code, 499);
  EXPECT_EQ(r.message, "VESK 翻译请求已取消。");
  EXPECT_TRUE(server.requests().empty());
}

TEST(LlamaClient, CancelInFlightStopsEveryRequest) {
  kestrin_test::FakeModelServer server({"--hang"});
  kestrin_common::CancelFlag flag;
  // The lambda holds a copy of the flag, so this works only because copies share one state. The
  // jthread is declared last of the three and joins on destruction, before the flag and the server
  // go away.
  std::jthread canceller([flag] {
    std::this_thread::sleep_for(300ms);
    flag.cancel();
  });
  const auto start = Clock::now();
  const auto r =
      llama::translate_batch(server.base_url(), 30000, "en", "zh", {"a", "b", "c"}, "t", flag);
  // Far below the hang and the time-out; the latency itself is benchmarked.
  EXPECT_LT(Clock::now() - start - 300ms, 2s);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.status_code, 599);
  EXPECT_EQ(r.message, "VESK 翻译请求已取消。");
}

TEST(LlamaClient, ProbeReplacesTheSuccessMessage) {
  kestrin_test::FakeModelServer server;
  const auto r = llama::probe(server.base_url(), 5000, "en", "zh-CN");
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "llama.cpp 本地 /completion 探测成功。");
  EXPECT_EQ(r.translations.size(), 2u);
  EXPECT_FALSE(r.raw_response_preview.empty());
  const auto requests = server.requests_to("/completion");
  ASSERT_EQ(requests.size(), 2u);
  // The two requests may arrive in either order, so only the start of the prompt and the stop
  // strings, which both texts share, are checked.
  const auto body = json::parse(requests[0]["body"].get<std::string>());
  EXPECT_EQ(body["prompt"].get<std::string>().rfind("English: ", 0), 0u);
  EXPECT_EQ(body["stop"], json({"\n\nEnglish:", "\nEnglish:", "\n\nChinese:", "\nChinese:"}));
}

}  // namespace
