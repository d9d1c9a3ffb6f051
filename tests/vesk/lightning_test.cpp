/*
 * Tests the lightning client from its single steps up to whole commands. First come the steps that
 * need no server: joining the URL, building the body, parsing an answer, redacting a preview and
 * reading command arguments. Then calls run against a fake server on the loopback address, with
 * the token in a header and the password in the body, and the answers are put in order by choice
 * index. Failures come back as results with a message, and a status code is present only where an
 * HTTP answer arrived. The tests share no state, since each starts the servers it needs.
 */
#include "vesk_api/lightning_commands.h"
#include "vesk_providers/lightning.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_server.h"

namespace {

using namespace vesk_api;
using namespace vesk_providers;
using namespace vesk_providers::lightning;
using kestrin_test::FakeModelServer;
using nlohmann::json;

// The path is used to send the calls and also to pick them out of the requests the fake server has
// recorded.
constexpr const char* kEndpoint = "/v1/batch/completions";

TEST(LightningUrl, JoinTable) {
  struct Case {
    const char* base;
    const char* endpoint;
    const char* url;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "v1/batch/completions", "http://127.0.0.1:8080/v1/batch/completions"},
      {"https://host.example//", "//v1/x", "https://host.example/v1/x"},
      {"  http://h:1/ \n", "/a b ", "http://h:1/a b "},
      {"ftp://h", "x", "ftp://h/x"},
      {"", "/v1", "http:/v1"},
      {"\u3000h:1", "p", "http://h:1/p"},
  };
  for (const auto& c : cases) EXPECT_EQ(api_url(c.base, c.endpoint), c.url) << c.base;
}

TEST(LightningRequest, BodyAndLoggedForm) {
  // The run of exclamation marks is shortened to one, and the empty text still gets a prompt.
  // Dropping it would shift the choice indexes of the texts after it.
  const auto request = build_chat_completions_request({"Hi!!!", ""}, "pw", "en", "zh-CN");
  // The exact text is compared, so the order of the fields and the form of the numbers, such as
  // 1.0, are part of the check.
  EXPECT_EQ(request_body_text(request),
            R"({"contents":["English: Hi!\n\nChinese:","English: \n\nChinese:"],"max_tokens":1024,)"
            R"("temperature":1.0,"top_k":1,"top_p":0.0,"alpha_presence":0.0,"alpha_frequency":0.0,)"
            R"("alpha_decay":0.99,"stream":false,"password":"pw"})");
  // The logged form is an ordinary json object, which sorts its keys; the expected list is
  // therefore alphabetical and not in the order sent.
  const json logged = logged_request_body(request);
  std::vector<std::string> keys;
  for (const auto& [key, value] : logged.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"alpha_decay", "alpha_frequency", "alpha_presence",
                                            "contents", "max_tokens", "password", "stream",
                                            "temperature", "top_k", "top_p"}));
  EXPECT_EQ(logged["password"], "[redacted]");
  // An empty password stays empty in the log, so a reader can tell that none was set.
  EXPECT_EQ(logged_request_body(build_chat_completions_request({"a"}, "", "en", "ja"))["password"],
            "");
}

TEST(LightningParse, AnswerTable) {
  // A row gives either translations or an error. An empty error text means that parsing must
  // succeed, even when the list of translations is empty too.
  struct Case {
    const char* name;
    std::string body;
    std::size_t expected;
    std::vector<std::string> translations;  // empty with an error
    std::string error;                      // prefix of the error text
  };
  // Wraps a list of choices into the object form. The array forms are written out in full, since
  // there a record is the list of its fields: [[[0,["A"]]]] is a response holding the choices,
  // holding one choice with index 0 and the message ["A"].
  const auto doc = [](const char* choices) {
    return std::string(R"({"choices":)") + choices + "}";
  };
  // The index decides where a translation goes, not its position, and the content is trimmed: " B
  // " with index 1 becomes the second entry "B". An index beyond the expected count is dropped
  // before its content is looked at, so a blank there does no harm. Within the count, a blank or
  // missing choice fails the whole answer.
  const Case cases[] = {
      {"document in index order",
       doc(R"([{"index":1,"message":{"content":" B "}},{"index":0,"message":{"content":"A"}}])"),
       2,
       {"A", "B"},
       ""},
      {"larger index ignored, even blank",
       doc(R"([{"index":0,"message":{"content":"A"}},{"index":1,"message":{"content":"B"}},{"index":5,"message":{"content":" "}}])"),
       2,
       {"A", "B"},
       ""},
      {"later duplicate wins",
       doc(R"([{"index":0,"message":{"content":"A"}},{"index":0,"message":{"content":"A2"}}])"),
       1,
       {"A2"},
       ""},
      {"blank content",
       doc(R"([{"index":0,"message":{"content":"  \n"}}])"),
       1,
       {},
       "choice 0 returned empty content"},
      {"absent content reads empty",
       doc(R"([{"index":0,"message":{}}])"),
       1,
       {},
       "choice 0 returned empty content"},
      {"missing index",
       doc(R"([{"index":0,"message":{"content":"A"}},{"index":1,"message":{"content":"B"}}])"),
       3,
       {},
       "missing translation for choice index 2"},
      {"no choices", R"({"id":"x"})", 1, {}, "JSON parse failed: missing field `choices`"},
      {"duplicate key",
       R"({"choices":[],"choices":[]})",
       0,
       {},
       "JSON parse failed: duplicate field `choices`"},
      {"null content is a type error",
       doc(R"([{"index":0,"message":{"content":null}}])"),
       1,
       {},
       "JSON parse failed: invalid type: null"},
      {"record of the wrong type",
       R"("text")",
       1,
       {},
       "JSON parse failed: invalid type: string \"text\", expected struct "
       "VeskChatCompletionsResponse"},
      {"array forms", R"([[[0,["A"]]]])", 1, {"A"}, ""},
      {"short array",
       R"([[[0]]])",
       1,
       {},
       "JSON parse failed: invalid length 1, expected struct VeskChatCompletionChoice with 2 "
       "elements"},
      {"not JSON", "<html>", 1, {}, "JSON parse failed: "},
      {"stream with comment, blank line and DONE",
       "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\" He\"}}]}\n\n: keep-alive\n"
       "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"llo \"}}]}\r\n  data: [DONE]\n",
       1,
       {"Hello"},
       ""},
      {"stream delta wins over message",
       "data: "
       "{\"choices\":[{\"index\":0,\"delta\":{\"content\":\"D\"},\"message\":{\"content\":\"M\"}}]}"
       "\n"
       "data: "
       "{\"choices\":[{\"index\":1,\"message\":{\"content\":\"M\"}},{\"index\":7,\"delta\":{"
       "\"content\":\"x\"}}]}\n",
       2,
       {"D", "M"},
       ""},
      {"stream only DONE",
       "data: [DONE]\n",
       2,
       {},
       "missing translation for stream choice index 0"},
      {"stream bad payload",
       "data: {\"choices\":5}\n",
       1,
       {},
       "stream JSON parse failed: invalid type"},
      {"stream chunk array form", "data: [[[0,[\"A\"]]]]\n", 1, {"A"}, ""},
      // The count named is the record's members, not the ones an array must hold.
      {"stream choice array too short",
       "data: {\"choices\":[[]]}\n",
       1,
       {},
       "stream JSON parse failed: invalid length 0, expected struct VeskStreamingChoice with 3 "
       "elements"},
      {"nothing expected", R"({"choices":[]})", 0, {}, ""},
  };
  for (const auto& c : cases) {
    // A body with "data:" lines is read as a stream. The pieces of one index are joined before
    // trimming, so " He" and "llo " give "Hello"; comments, blank lines and [DONE] add nothing.
    auto parsed = parse_translations(c.body, c.expected);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << c.name << ": " << parsed.error();
      EXPECT_EQ(*parsed, c.translations) << c.name;
    } else {
      ASSERT_FALSE(parsed) << c.name;
      // Only the start of the error is compared, so the details that the parser adds at the end
      // may differ.
      EXPECT_TRUE(parsed.error().starts_with(c.error)) << c.name << ": " << parsed.error();
    }
  }
}

TEST(LightningPreview, RedactsBothSecretsAndCuts) {
  EXPECT_EQ(preview_text_with_redactions("tok x tok pw", "tok", "pw"),
            "<redacted> x <redacted> <redacted>");
  // An empty secret must be skipped, because an empty search text would match at every position.
  EXPECT_EQ(preview_text_with_redactions("plain", "", ""), "plain");
  const std::string long_text(5000, 'a');
  EXPECT_EQ(preview_text_with_redactions(long_text, "", "").size(), 2000u);
  std::string cjk;
  for (int i = 0; i < 2100; ++i) cjk += "汉";
  // The limit counts characters, not bytes: 2000 characters of three bytes each are kept, which
  // also means that none is cut in half.
  EXPECT_EQ(preview_text_with_redactions(cjk, "", "").size(), 2000u * 3);
}

TEST(LightningRequests, ReadersFollowTheRecordRules) {
  // The unknown key "extra" must not disturb the reading.
  const json probe = {{"baseUrl", "b"},      {"endpoint", "e"}, {"internalToken", "t"},
                      {"bodyPassword", "p"}, {"timeoutMs", 5},  {"extra", 1}};
  // The type_identity argument carries no data; it only selects the reader for the wanted record
  // type.
  auto read = from_command_arg(probe, std::type_identity<VeskTranslationApiProbeRequest>{});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->timeout_ms, 5u);

  json missing = probe;
  missing.erase("bodyPassword");
  EXPECT_EQ(from_command_arg(missing, std::type_identity<VeskTranslationApiProbeRequest>{}).error(),
            "missing field `bodyPassword`");
  // A record may also come as an array of its fields in order. Too few and too many elements are
  // told apart by their messages.
  EXPECT_EQ(from_command_arg(json::array({"b", "e", "t"}),
                             std::type_identity<VeskTranslationApiProbeRequest>{})
                .error(),
            "invalid length 3, expected struct VeskTranslationApiProbeRequest with 5 elements");
  EXPECT_EQ(from_command_arg(json::array({"b", "e", "t", "p", 1, 2}),
                             std::type_identity<VeskTranslationApiProbeRequest>{})
                .error(),
            "invalid length 6, expected fewer elements in array");

  const json translate = {{"baseUrl", "b"},      {"endpoint", "e"},     {"internalToken", "t"},
                          {"bodyPassword", "p"}, {"timeoutMs", 5},      {"sourceLang", nullptr},
                          {"targetLang", ""},    {"sourceTexts", {"x"}}};
  auto texts =
      from_command_arg(translate, std::type_identity<VeskTranslationApiTranslateRequest>{});
  ASSERT_TRUE(texts) << texts.error();
  // Null means that no language was given, which is kept apart from the empty string.
  EXPECT_FALSE(texts->source_lang);
  EXPECT_EQ(texts->target_lang, "") << "an empty language stays empty";
  // The array has to hold all eight fields; here the texts are missing, and the next check adds
  // them.
  EXPECT_FALSE(from_command_arg(json::array({"b", "e", "t", "p", 5, nullptr, nullptr}),
                                std::type_identity<VeskTranslationApiTranslateRequest>{}));
  EXPECT_TRUE(from_command_arg(json::array({"b", "e", "t", "p", 5, nullptr, nullptr, {"x"}}),
                               std::type_identity<VeskTranslationApiTranslateRequest>{}));
}

// ---- Against the fake server ----------------------------------------------------------

LightningCall call_to(const std::string& base_url, std::vector<std::string> texts) {
  // A complete call with recognisable credentials, so that a test changes only the field it is
  // about. The language pair leads to answers marked "[Chinese] ".
  LightningCall call;
  call.context = "test";
  call.base_url = base_url;
  call.endpoint = kEndpoint;
  call.internal_token = "tok-123";
  call.body_password = "pw-456";
  call.source_lang = "en";
  call.target_lang = "zh-CN";
  call.texts = std::move(texts);
  call.timeout_ms = 10000;
  return call;
}

TEST(LightningCall, DocumentAndStreamAnswersSucceed) {
  // Both answer forms must give the same result, so one set of checks serves the two rounds.
  for (const bool sse : {false, true}) {
    FakeModelServer server(sse ? std::vector<std::string>{"--sse"} : std::vector<std::string>{});
    auto result =
        request_translations_for_language_pair(call_to(server.base_url(), {"One.", "Two 二."}));
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_EQ(result.status_code, 200);
    EXPECT_EQ(result.translations,
              (std::vector<std::string>{"[Chinese] One.", "[Chinese] Two 二."}));
    EXPECT_EQ(result.message, "VESK API 已翻译 2 条文本。");
    // A successful call of this kind leaves the preview empty, unlike the probe further down.
    EXPECT_EQ(result.raw_response_preview, "");
    const auto sent = server.requests_to(kEndpoint);
    ASSERT_EQ(sent.size(), 1u);
    // The two credentials travel apart: the token is recorded from the header, the password stands
    // inside the JSON body.
    EXPECT_EQ(sent[0]["internalToken"], "tok-123");
    EXPECT_EQ(json::parse(sent[0]["body"].get<std::string>())["password"], "pw-456");
  }
}

TEST(LightningCall, FailuresGiveTheirMessages) {
  {
    // Here the HTTP status decides, and the message names it; the body is not passed on in the
    // preview.
    FakeModelServer server({"--fail-status", "500"});
    auto result = request_translations_for_language_pair(call_to(server.base_url(), {"a"}));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.status_code, 500);
    EXPECT_EQ(result.message, "VESK API 返回 HTTP 500。");
    EXPECT_EQ(result.raw_response_preview, "");
  }
  {
    // Three texts have the indexes 0 to 2, so the last one stays unanswered. The two that did
    // arrive do not save the call.
    FakeModelServer server({"--missing-index", "2"});
    auto result =
        request_translations_for_language_pair(call_to(server.base_url(), {"a", "b", "c"}));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "VESK API 响应格式不可用: missing translation for choice index 2");
  }
  {
    // Nobody listens on this port, so the connection fails. Without an HTTP answer there is no
    // status code to report.
    auto call =
        call_to("http://127.0.0.1:" + std::to_string(kestrin_test::unused_loopback_port()), {"a"});
    auto result = request_translations_for_language_pair(call);
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.status_code);
    EXPECT_TRUE(result.message.starts_with("VESK API 请求失败: ")) << result.message;
  }
}

TEST(LightningCall, ATokenThatIsNoHeaderValueIsNeverSent) {
  FakeModelServer server;
  auto call = call_to(server.base_url(), {"a"});
  // The line break would end the token's header and begin another one, so the request has to fail
  // before it is sent.
  call.internal_token = "tok\r\nX-Injected: 1";
  auto result = request_translations_for_language_pair(call);
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(result.message.starts_with("VESK API 请求失败: ")) << result.message;
  // The error text may say that the token was refused but must not repeat it.
  EXPECT_EQ(result.message.find("tok"), std::string::npos);
  EXPECT_TRUE(server.requests_to(kEndpoint).empty());
}

TEST(LightningCall, CancelBeforeAndDuringTheRequest) {
  FakeModelServer server({"--hang"});
  kestrin_common::CancelFlag flag;
  // With the flag set beforehand, the call must return without contacting the server, which the
  // empty list of requests shows.
  flag.cancel();
  auto before =
      request_translations_for_language_pair_with_cancel(call_to(server.base_url(), {"a"}), flag);
  EXPECT_EQ(before.message, "VESK API 请求已取消。");
  EXPECT_TRUE(server.requests_to(kEndpoint).empty());

  // The first flag is already cancelled, so the second part needs a fresh one. It is declared
  // before the thread that refers to it and outlives it.
  kestrin_common::CancelFlag during;
  std::thread canceller([&] {
    // The pause leaves the call time to send its request, so that the cancel meets it while it
    // waits for the answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    during.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto result =
      request_translations_for_language_pair_with_cancel(call_to(server.base_url(), {"a"}), during);
  const auto took = std::chrono::steady_clock::now() - start;
  // The thread has to be joined before it goes out of scope; destroying a joinable std::thread
  // terminates the program.
  canceller.join();
  EXPECT_FALSE(result.ok);
  EXPECT_FALSE(result.status_code);
  EXPECT_EQ(result.message, "VESK API 请求已取消。");
  // The server would hang for minutes; the call ends right after the cancel.
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST(LightningCommands, TextCommandDefaultsAndEmptyList) {
  FakeModelServer server;
  // Languages, credentials and texts keep their defaults, which is what the two parts of this test
  // are about.
  VeskTranslationApiTranslateRequest request;
  request.base_url = server.base_url();
  request.endpoint = kEndpoint;
  request.timeout_ms = 10000;
  // An empty list counts as a success: it is answered on the spot, with no latency and no request.
  auto empty = translate_vesk_texts_with_api(request);
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.message, "没有需要翻译的文本。");
  EXPECT_EQ(empty.latency_ms, 0u);
  EXPECT_TRUE(server.requests().empty());

  request.source_texts = {"Hello"};
  auto result = translate_vesk_texts_with_api(request);
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.translations, std::vector<std::string>{"[Chinese] Hello"});
  const auto sent = server.requests_to(kEndpoint)[0];
  const auto body = json::parse(sent["body"].get<std::string>());
  // With no languages set, the prompt goes from English to Chinese.
  EXPECT_EQ(body["contents"][0], "English: Hello\n\nChinese:");
  // Checks the names and order of the first two fields. The 26 characters stop before the last
  // digit of the status 200.
  EXPECT_EQ(kestrin_common::strict_json::compact_text(result).substr(0, 26), R"({"ok":true,"statusCode":20)");
}

TEST(LightningCommands, ProbeReportsAndRedacts) {
  {
    FakeModelServer server({"--sse"});
    // The fields are filled by position: base URL, endpoint, token, password and time limit. With
    // token and password empty, this server has nothing to refuse.
    VeskTranslationApiProbeRequest request{server.base_url(), kEndpoint, "", "", 10000};
    auto result = probe_vesk_translation_api(request);
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_EQ(result.message, "VESK API 批量翻译探测成功。");
    // The request has no texts; the probe brings two of its own.
    EXPECT_EQ(result.translations.size(), 2u);
    // The probe shows the answer even when it succeeds, so that the user can look at what the
    // server sent.
    EXPECT_FALSE(result.raw_response_preview.empty());
  }
  {
    // A wrong token is answered 401 with the request echoed back.
    FakeModelServer server({"--token", "right", "--echo-request"});
    VeskTranslationApiProbeRequest request{server.base_url(), kEndpoint, "wrong-token",
                                           "secret-pass", 10000};
    auto result = probe_vesk_translation_api(request);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.status_code, 401);
    EXPECT_EQ(result.message, "VESK API 返回 HTTP 401。");
    // Finding the mark first proves that the echo arrived in the preview; otherwise the two
    // searches after it would also pass on an empty text.
    EXPECT_NE(result.raw_response_preview.find("<redacted>"), std::string::npos);
    EXPECT_EQ(result.raw_response_preview.find("wrong-token"), std::string::npos);
    EXPECT_EQ(result.raw_response_preview.find("secret-pass"), std::string::npos);
  }
  {
    // The base URL's password, which the server repeats in its error body
    // without the URL, is as secret as the token: written and decoded.
    FakeModelServer server({"--token", "right", "--echo-request"});
    const std::string base = server.base_url();
    VeskTranslationApiProbeRequest request{"http://ada:pa55%2Bword@" + base.substr(7), kEndpoint,
                                           "wrong-token", "", 10000};
    auto result = probe_vesk_translation_api(request);
    EXPECT_EQ(result.status_code, 401);
    // Only the password is masked; the user name before it stays readable.
    EXPECT_NE(result.raw_response_preview.find("ada:<redacted>"), std::string::npos)
        << result.raw_response_preview;
    // "pa55" begins both the written and the decoded form, so one search covers the two.
    EXPECT_EQ(result.raw_response_preview.find("pa55"), std::string::npos);
    EXPECT_EQ(result.message.find("pa55"), std::string::npos);
  }
  {
    VeskTranslationApiProbeRequest request{
        "http://127.0.0.1:" + std::to_string(kestrin_test::unused_loopback_port()), kEndpoint, "t",
        "p", 5000};
    auto result = probe_vesk_translation_api(request);
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.status_code);
    EXPECT_TRUE(result.message.starts_with("VESK API 请求失败: "));
  }
}

// A one-shot HTTP listener that keeps the raw request head: the fake server's
// HTTP library drops headers whose value is empty, so it cannot show them.
class RawRequestCapture {
 public:
  // The socket is already listening when the constructor returns. A client that connects before
  // the other thread reaches accept waits in the queue.
  RawRequestCapture() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, so the system picks a free one; getsockname then
    // reads which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Serving runs on its own thread because the test's thread is busy with the call that waits
    // for the answer.
    head_ = std::async(std::launch::async, [this] { return serve_once(); });
  }
  ~RawRequestCapture() { ::close(fd_); }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Blocks until the request has been served. A future gives up its value once, so this can be
  // called only a single time.
  std::string head() { return head_.get(); }

 private:
  // Takes one connection, reads the request head, sends a fixed answer and returns the head
  // without the blank line that ends it.
  std::string serve_once() {
    const int client = ::accept(fd_, nullptr, nullptr);
    if (client < 0) return {};
    std::string request;
    char chunk[4096];
    // One read may bring just part of the head, so the pieces are collected until the blank line
    // turns up or the connection ends.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(client, chunk, sizeof chunk);
      if (n <= 0) break;
      request.append(chunk, static_cast<std::size_t>(n));
    }
    // One choice with index 0 suits a call with exactly one text; a second text would be reported
    // as missing.
    const std::string body = R"({"choices":[{"index":0,"message":{"content":"好"}}]})";
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    [[maybe_unused]] auto written = ::write(client, answer.data(), answer.size());
    ::close(client);
    // If the head never ended, find gives npos and everything received is returned, which helps
    // when the test prints it.
    return request.substr(0, request.find("\r\n\r\n"));
  }

  int fd_ = -1;
  int port_ = 0;
  std::future<std::string> head_;
};

TEST(LightningCommands, AnEmptyTokenIsStillSentAsAHeader) {
  // No token is set in the request below, so it is sent with its default, the empty one.
  RawRequestCapture capture;
  VeskTranslationApiTranslateRequest request;
  request.base_url = capture.base_url();
  request.endpoint = kEndpoint;
  request.timeout_ms = 10000;
  request.source_texts = {"Hello"};
  const auto result = translate_vesk_texts_with_api(request);
  EXPECT_TRUE(result.ok) << result.message;
  // Fetched after the call, when the request has gone through and the head is there to be read.
  const std::string head = capture.head();
  // The line break in front makes the name match only at the start of a header line. What follows
  // the colon is left open.
  EXPECT_NE(head.find("\r\nX-Internal-Token:"), std::string::npos) << head;
}

}  // namespace
