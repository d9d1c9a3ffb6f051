// The batch-chat and llama.cpp probe and text commands, driven through the
// real application over `kestrin --headless`.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "fakes/fake_server.h"
#include "vesk_providers/probe_result.h"
#include "support/headless_driver.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;

// Gives each test its own home directory and its own application. home_ must stay declared before
// app_: members are built in that order, app_ needs the path, and the directory then outlives the
// application on teardown.
class ProbeCommands : public ::testing::Test {
 protected:
  kestrin_test::TempDir home_;
  kestrin_test::HeadlessDriver app_{home_.path()};

  // Returns what the command answered under "ok". That outer key only says the command ran: a
  // probe that failed also arrives here, with its own "ok" set to false inside. ASSERT macros need
  // a void function, so a missing key is recorded as a failure and null is returned.
  json result_of(const std::string& command, const json& request) {
    const json answer = app_.call(command, {{"request", request}});
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    return answer.value("ok", json());
  }
  // Counterpart of result_of for calls refused before they give a result; those answer with text
  // under "err".
  std::string error_of(const std::string& command, const json& request) {
    const json answer = app_.call(command, {{"request", request}});
    EXPECT_TRUE(answer.contains("err")) << answer.dump();
    return answer.value("err", "");
  }
};

// The request names no languages, so the roles sent to the server show the defaults, English to
// Chinese.
TEST_F(ProbeCommands, BatchChatProbeSucceedsWithDefaultLanguages) {
  kestrin_test::FakeModelServer server({"--chat-label"});
  const json r = result_of("probe_vesk_mobile_batch_chat",
                           {{"baseUrl", server.base_url()}, {"timeoutMs", 5000}});
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["statusCode"], 200);
  EXPECT_EQ(r["message"], "VESK 本地 /v1/batch/chat 探测成功。");
  ASSERT_EQ(r["translations"].size(), 2u);
  // The label "Chinese" was stripped from the answers.
  EXPECT_EQ(r["translations"][1],
            "[Chinese] That night, a bolt of lightning splits the same chestnut tree.");
  // A successful batch-chat probe leaves the preview empty, unlike the llama.cpp probe, which
  // fills it.
  EXPECT_EQ(r["rawResponsePreview"], "");
  const auto roles = server.requests_to("/v1/chat/roles");
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(roles[0]["body"], R"({"user_role":"English","assistant_role":"Chinese"})");
}

// Needs no application, hence plain TEST. An unset status is written as null rather than left out,
// so readers find the same keys each time.
TEST(ProbeResult, IsCompactJsonWithEveryKeyInOrder) {
  vesk_providers::VeskTranslationApiProbeResult r;
  r.ok = true;
  r.translations = {"你好"};
  r.message = "m";
  r.latency_ms = 12;
  EXPECT_EQ(kestrin_common::strict_json::compact_text(r),
            R"({"ok":true,"statusCode":null,"translations":["你好"],"rawResponsePreview":"",)"
            R"("message":"m","latencyMs":12})");
  // The conversion must carry the values over unchanged: ok stays true beside 599, since nothing
  // here derives one from the other.
  r.status_code = 599;
  EXPECT_EQ(kestrin_common::strict_json::compact_text(vesk_providers::to_translate_result(r)),
            R"({"ok":true,"statusCode":599,"translations":["你好"],"rawResponsePreview":"",)"
            R"("message":"m","latencyMs":12})");
}

TEST_F(ProbeCommands, BatchChatProbeReportsRolesFailure) {
  kestrin_test::FakeModelServer server(
      {"--fail-status", "404", "--fail-path", "/v1/chat/roles", "--fail-body", "nope"});
  const json r = result_of("probe_vesk_mobile_batch_chat",
                           {{"baseUrl", server.base_url()}, {"timeoutMs", 5000}});
  EXPECT_EQ(r["ok"], false);
  // The status stays null when the roles call fails; the 404 appears only in the message.
  EXPECT_EQ(r["statusCode"], nullptr);
  EXPECT_EQ(r["message"], "/v1/chat/roles 返回 HTTP 404: nope");
  EXPECT_EQ(r["translations"], json::array());
  // Roles are set up first, and their failure must end the probe before a chat request goes out.
  EXPECT_TRUE(server.requests_to("/v1/batch/chat").empty());
}

// One missing choice fails the whole probe even though the HTTP exchange succeeded, hence status
// 200. The raw answer is kept in the preview in this case.
TEST_F(ProbeCommands, BatchChatProbeWithAMissingChoice) {
  kestrin_test::FakeModelServer server({"--missing-index", "1"});
  const json r = result_of("probe_vesk_mobile_batch_chat",
                           {{"baseUrl", server.base_url()}, {"timeoutMs", 5000}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["statusCode"], 200);
  EXPECT_EQ(r["message"],
            "VESK /v1/batch/chat 响应格式不可用: missing translation for choice index 1");
  EXPECT_NE(r["rawResponsePreview"].get<std::string>().find("choices"), std::string::npos);
}

TEST_F(ProbeCommands, BatchChatTextCommand) {
  kestrin_test::FakeModelServer server;
  const json one = result_of("translate_vesk_mobile_batch_chat_texts",
                             {{"baseUrl", server.base_url()},
                              {"timeoutMs", 5000},
                              {"sourceLang", nullptr},
                              {"targetLang", "ko"},
                              {"sourceTexts", {"Hello"}}});
  EXPECT_EQ(one["ok"], true);
  EXPECT_EQ(one["message"], "VESK /v1/batch/chat 已翻译 1 条。");
  EXPECT_EQ(one["translations"], json({"[Korean] Hello"}));

  // The count is taken before the empty call and compared afterwards, which proves that an empty
  // list is answered without contacting the server. This is also why the latency is exactly 0.
  const auto before = server.requests().size();
  const json none = result_of("translate_vesk_mobile_batch_chat_texts",
                              {{"baseUrl", server.base_url()},
                               {"timeoutMs", 5000},
                               {"sourceTexts", json::array()}});
  EXPECT_EQ(none["ok"], true);
  EXPECT_EQ(none["message"], "没有需要翻译的文本。");
  EXPECT_EQ(none["latencyMs"], 0);
  EXPECT_EQ(server.requests().size(), before);

  // The array form, with exactly one value per key.
  const json arr = result_of("translate_vesk_mobile_batch_chat_texts",
                             json::array({server.base_url(), 5000, "en", "de", {"a", "b"}}));
  // Values are matched by position: base URL, time-out, source language, target language, texts.
  // "de" is fourth and so gives the German label.
  EXPECT_EQ(arr["translations"], json({"[German] a", "[German] b"}));
}

// The probe brings its own two texts, while the text command translates those it is given and
// returns them in input order. Both may omit languages, as the source language is here.
TEST_F(ProbeCommands, LlamaProbeAndTextCommand) {
  kestrin_test::FakeModelServer server;
  const json probe = result_of("probe_vesk_llama_cpp_chat",
                               {{"baseUrl", server.base_url()}, {"timeoutMs", 5000}});
  EXPECT_EQ(probe["ok"], true);
  EXPECT_EQ(probe["message"], "llama.cpp 本地 /completion 探测成功。");
  EXPECT_EQ(probe["translations"].size(), 2u);
  EXPECT_NE(probe["rawResponsePreview"], "");

  const json three = result_of("translate_vesk_llama_cpp_chat_texts",
                               {{"baseUrl", server.base_url()},
                                {"timeoutMs", 5000},
                                {"targetLang", "fr"},
                                {"sourceTexts", {"a", "b", "c"}}});
  EXPECT_EQ(three["ok"], true);
  EXPECT_EQ(three["message"], "llama.cpp /completion 已翻译 3 条。");
  EXPECT_EQ(three["translations"], json({"[French] a", "[French] b", "[French] c"}));
}

TEST_F(ProbeCommands, LlamaProbeFailures) {
  {
    // The block ends this server before the second half, which probes a port without one. The
    // first failure is an answer that arrived but can't be used, status 200; the second is no
    // answer at all, status 599.
    kestrin_test::FakeModelServer server({"--truncated"});
    const json r = result_of("probe_vesk_llama_cpp_chat",
                             {{"baseUrl", server.base_url()}, {"timeoutMs", 5000}});
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["statusCode"], 200);
    EXPECT_EQ(r["message"].get<std::string>().rfind(
                  "llama.cpp 响应格式不可用: llama.cpp completion was truncated (truncated=true", 0),
              0u);
    EXPECT_NE(r["rawResponsePreview"], "");
  }
  const std::string dead =
      "http://127.0.0.1:" + std::to_string(kestrin_test::unused_loopback_port());
  const json r = result_of("probe_vesk_llama_cpp_chat", {{"baseUrl", dead}, {"timeoutMs", 2000}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["statusCode"], 599);
  // A failed probe returns an empty array rather than null, so callers can read the list without a
  // check.
  EXPECT_EQ(r["translations"], json::array());
  EXPECT_EQ(r["message"].get<std::string>().rfind("llama.cpp HTTP 请求失败: ", 0), 0u);
}

TEST_F(ProbeCommands, MalformedRequestsAreRejected) {
  struct Case {
    std::string command;
    json request;
    std::string reason;
  };
  // In the array form each position must be present, null included: three values are too few
  // although the fourth, a language, may be left out of an object. One value too many is refused
  // as well. A time-out of -1 has the right type but a wrong value; 1.5 has the wrong type.
  const std::vector<Case> cases = {
      {"probe_vesk_mobile_batch_chat", json::array({"http://x", 1, nullptr}),
       "invalid length 3, expected struct VeskMobileBatchChatProbeRequest with 4 elements"},
      {"probe_vesk_mobile_batch_chat", json::array({"http://x", 1, nullptr, nullptr, "x"}),
       "invalid length 5, expected fewer elements in array"},
      {"translate_vesk_mobile_batch_chat_texts", json::array({"http://x", 1, nullptr, nullptr}),
       "invalid length 4, expected struct VeskMobileBatchChatTranslateRequest with 5 elements"},
      {"translate_vesk_mobile_batch_chat_texts",
       json::array({"http://x", 1, nullptr, nullptr, json::array(), 1}),
       "invalid length 6, expected fewer elements in array"},
      {"probe_vesk_llama_cpp_chat", json::array({"http://x", 1, nullptr}),
       "invalid length 3, expected struct VeskLlamaCppChatProbeRequest with 4 elements"},
      {"translate_vesk_llama_cpp_chat_texts", json::array({"http://x", 1, nullptr, nullptr}),
       "invalid length 4, expected struct VeskLlamaCppChatTranslateRequest with 5 elements"},
      {"probe_vesk_llama_cpp_chat", {{"timeoutMs", 1}}, "missing field `baseUrl`"},
      {"translate_vesk_llama_cpp_chat_texts", {{"baseUrl", "http://x"}, {"timeoutMs", 1}},
       "missing field `sourceTexts`"},
      {"probe_vesk_mobile_batch_chat", {{"baseUrl", "http://x"}, {"timeoutMs", -1}}, "invalid value"},
      {"probe_vesk_mobile_batch_chat", {{"baseUrl", "http://x"}, {"timeoutMs", 1.5}}, "invalid type"},
      {"probe_vesk_llama_cpp_chat", {{"baseUrl", 7}, {"timeoutMs", 1}}, "invalid type"},
  };
  for (const auto& c : cases) {
    const std::string err = error_of(c.command, c.request);
    // The error names both the argument and the command. Only the start is compared, since some
    // rows give just the first words of the reason.
    const std::string prefix = "invalid args `request` for command `" + c.command + "`: ";
    EXPECT_EQ(err.rfind(prefix + c.reason, 0), 0u) << err;
  }
}

// Time-outs up to 2^64 - 1 are valid arguments; those beyond the client's range
// mean its longest time-out, not an instant one.
TEST_F(ProbeCommands, TimeoutsBeyondTheClientsRangeMeanItsLongest) {
  // The delay makes the test meaningful: a time-out that wrapped round to zero or below could
  // otherwise pass against a server that answers at once.
  kestrin_test::FakeModelServer server({"--latency-ms", "20"});
  // 2^63 is the first value a signed 64-bit integer can't hold, and 2^64 - 1 would turn into -1 if
  // read as signed.
  for (const json& timeout : {json(std::uint64_t{1} << 63), json(~std::uint64_t{0})}) {
    SCOPED_TRACE(timeout.dump());
    for (const char* command : {"probe_vesk_mobile_batch_chat", "probe_vesk_llama_cpp_chat"}) {
      const json r = result_of(command, {{"baseUrl", server.base_url()}, {"timeoutMs", timeout}});
      EXPECT_EQ(r["ok"], true) << command << ": " << r.dump();
    }
    // This command takes an endpoint and further fields that the two in the loop don't, so it is
    // called separately with the same time-out.
    const json r = result_of("probe_vesk_translation_api",
                             {{"baseUrl", server.base_url()}, {"endpoint", "/v1/batch/completions"},
                              {"internalToken", ""}, {"bodyPassword", ""}, {"timeoutMs", timeout}});
    EXPECT_EQ(r["ok"], true) << r.dump();
  }
}

}  // namespace
