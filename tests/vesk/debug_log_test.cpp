// The input/output and performance debug logs: record format, redaction of
// secrets, and the generations kept across start-ups.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_server.h"
#include "support/headless_driver.h"
#include "support/temp_dir.h"
#include "vesk_providers/debug_log.h"
#include "common/http_client.h"

namespace {

using nlohmann::json;
using vesk_providers::vesk_io_debug::VeskIoDebugRecord;
using vesk_providers::vesk_perf_debug::VeskPerfDebugRecord;

std::vector<std::string> keys_of(const std::string& line) {
  std::vector<std::string> keys;
  const auto parsed = nlohmann::ordered_json::parse(line);
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  return keys;
}

std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(IoDebugRecord, WritesEveryKeyInOrderWithNullsForAbsentValues) {
  VeskIoDebugRecord record;
  record.provider = "vesk-mobile-batch-chat";
  record.ok = false;
  const std::string line = vesk_providers::vesk_io_debug::record_line(record, 1234);
  EXPECT_EQ(line,
            R"({"timestampMs":1234,"provider":"vesk-mobile-batch-chat","context":null,)"
            R"("endpoint":null,"sourceLang":null,"targetLang":null,"statusCode":null,"ok":false,)"
            R"("error":null,"requestBody":null,"inputs":[],"outputs":[],"rawResponse":null})");
}

TEST(IoDebugRecord, WritesTheRequestBodyWithSortedKeys) {
  VeskIoDebugRecord record;
  record.provider = "vesk-lightning-contents";
  record.request_body = json{{"stream", false}, {"contents", {"a"}}, {"alpha_decay", 0.99}};
  const auto line = json::parse(vesk_providers::vesk_io_debug::record_line(record, 1));
  EXPECT_EQ(line["requestBody"].dump(), R"({"alpha_decay":0.99,"contents":["a"],"stream":false})");
}

TEST(PerfDebugRecord, WritesEveryKeyInOrder) {
  VeskPerfDebugRecord record;
  record.provider = "vesk-lightning-contents";
  record.batch_size = 2;
  record.status_code = 200;
  record.ok = true;
  const std::string line = vesk_providers::vesk_perf_debug::record_line(record, 7);
  EXPECT_EQ(keys_of(line),
            (std::vector<std::string>{"timestampMs", "provider", "context", "endpoint",
                                      "sourceLang", "targetLang", "batchSize", "inputChars",
                                      "outputChars", "statusCode", "ok", "error",
                                      "prepareRequestMs", "httpSendMs", "responseReadMs",
                                      "responseParseMs", "latencyMs"}));
  EXPECT_EQ(json::parse(line)["statusCode"], 200);
}

// A server that echoes the request puts the token and the password into the
// raw answer, the error and even the outputs; none of them may reach the file.
TEST(IoDebugRecord, RedactsSecretsFromEveryText) {
  const std::string token = "tok-SECRET-123";
  const std::string password = "pw-hunter2";
  VeskIoDebugRecord record;
  record.provider = "vesk-lightning-contents";
  record.context = "ctx " + token;
  record.endpoint = "http://127.0.0.1:1/v1/batch/completions?t=" + token;
  record.error = "server said: bad password " + password;
  record.request_body = json{{"password", "[redacted]"}, {"contents", {"x " + password}},
                             {"nested", {{token, token}}}};
  record.inputs = {"input " + token};
  record.outputs = {"output " + password + password};
  record.raw_response = R"({"echo":{"internalToken":")" + token + R"(","body":"{\"password\":\")" +
                        password + R"(\"}"}})";
  record.secrets = {token, password, ""};
  const std::string line = vesk_providers::vesk_io_debug::record_line(record, 1);
  EXPECT_EQ(line.find(token), std::string::npos) << line;
  EXPECT_EQ(line.find(password), std::string::npos) << line;
  EXPECT_EQ(line.find("hunter2"), std::string::npos);
  const auto parsed = json::parse(line);
  EXPECT_EQ(parsed["outputs"][0], "output <redacted><redacted>");
  EXPECT_EQ(parsed["requestBody"]["password"], "[redacted]");
  EXPECT_NE(parsed["rawResponse"].get<std::string>().find("<redacted>"), std::string::npos);

  VeskPerfDebugRecord perf;
  perf.provider = "vesk-lightning-contents";
  perf.error = "echo " + token;
  perf.secrets = {token};
  EXPECT_EQ(vesk_providers::vesk_perf_debug::record_line(perf, 1).find(token), std::string::npos);
}

TEST(IoDebugRecord, ThePasswordOfTheEndpointsUrlIsRedactedWhereverItAppears) {
  struct Case {
    const char* endpoint;
    std::vector<std::string> secrets;  // the forms url_password_secrets finds
  };
  for (const Case& c : std::vector<Case>{
           {"https://ada:s3cret@host/v1", {"s3cret"}},
           {"https://ada:s3cret%40x@host/v1", {"s3cret%40x", "s3cret@x"}},
           {"  http://ada:a:b@host:8080?q=1 ", {"a:b"}},
           {"ada:pw@host/path", {"pw"}},
           {"https://ada@host/v1", {}},
           {"https://ada:@host/v1", {}},
           {"https://host/v1?u=ada:pw@x", {}},
       }) {
    EXPECT_EQ(vesk_providers::vesk_debug::url_password_secrets(c.endpoint), c.secrets)
        << c.endpoint;
  }

  VeskIoDebugRecord record;
  record.provider = "vesk-lightning-contents";
  record.endpoint = "http://ada:s3cret%40x@127.0.0.1:1/v1/batch/completions";
  record.error = "HTTP error";
  record.raw_response = R"({"error":"wrong password s3cret@x (sent as s3cret%40x) for ada"})";
  const std::string line = vesk_providers::vesk_io_debug::record_line(record, 1);
  EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  EXPECT_NE(line.find("wrong password <redacted> (sent as <redacted>) for ada"), std::string::npos)
      << line;

  VeskPerfDebugRecord perf;
  perf.provider = "vesk-lightning-contents";
  perf.endpoint = record.endpoint;
  perf.error = "echo s3cret@x";
  EXPECT_EQ(vesk_providers::vesk_perf_debug::record_line(perf, 1).find("s3cret"),
            std::string::npos);
}

TEST(DebugLogFiles, KeepExactlyOnePreviousGeneration) {
  kestrin_test::TempDir tmp;
  const auto dir = tmp / "deep" / "logs";  // created on demand
  VeskIoDebugRecord record;
  record.provider = "first-run";

  vesk_providers::vesk_io_debug::init_in(dir);
  vesk_providers::vesk_io_debug::append_in(dir, record);
  vesk_providers::vesk_io_debug::append_in(dir, record);
  EXPECT_EQ(lines_of(dir / "vesk-io-debug.jsonl").size(), 2u);

  vesk_providers::vesk_io_debug::init_in(dir);  // second start
  record.provider = "second-run";
  vesk_providers::vesk_io_debug::append_in(dir, record);
  vesk_providers::vesk_io_debug::init_in(dir);  // third start: the first run's lines are gone
  EXPECT_TRUE(lines_of(dir / "vesk-io-debug.jsonl").empty());
  const auto prev = lines_of(dir / "vesk-io-debug.prev.jsonl");
  ASSERT_EQ(prev.size(), 1u);
  EXPECT_EQ(json::parse(prev[0])["provider"], "second-run");

  VeskPerfDebugRecord perf;
  perf.provider = "p";
  vesk_providers::vesk_perf_debug::init_in(dir);
  vesk_providers::vesk_perf_debug::append_in(dir, perf);
  vesk_providers::vesk_perf_debug::init_in(dir);
  EXPECT_EQ(lines_of(dir / "vesk-performance.prev.jsonl").size(), 1u);
  EXPECT_TRUE(lines_of(dir / "vesk-performance.jsonl").empty());
}

TEST(DebugLogFiles, NeverFailWhenTheDirectoryCannotBeMade) {
  kestrin_test::TempDir tmp;
  kestrin_test::write_file(tmp / "blocker", "a file where the directory should be");
  const auto dir = tmp / "blocker" / "logs";
  vesk_providers::vesk_io_debug::init_in(dir);
  vesk_providers::vesk_io_debug::init_in(std::nullopt);
  VeskIoDebugRecord record;
  record.provider = "x";
  vesk_providers::vesk_io_debug::append_in(dir, record);
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// The real application: with only KESTRIN_VESK_IO_DEBUG on, both logs are
// rotated at start-up, and a batch-chat text call is recorded.
TEST(DebugLogFiles, TheApplicationRotatesAndRecordsWhenSwitchedOn) {
  kestrin_test::TempDir home;
  kestrin_test::FakeModelServer server;
  const auto logs = kestrin_test::logs_dir_under(home.path());
  const std::map<std::string, std::optional<std::string>> env = {
      {"KESTRIN_VESK_IO_DEBUG", " Yes "}, {"KESTRIN_VESK_PERF_DEBUG", std::nullopt}};
  for (int start = 0; start < 2; ++start) {
    kestrin_test::HeadlessDriver app(home.path(), env);
    const auto answer = app.call(
        "translate_vesk_mobile_batch_chat_texts",
        {{"request",
          {{"baseUrl", server.base_url()}, {"timeoutMs", 5000}, {"sourceTexts", {"Hi"}}}}});
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_TRUE(answer["ok"]["ok"].get<bool>()) << answer.dump();
    app.close_input();
    app.wait_exit();
  }
  const auto lines = lines_of(logs / "vesk-io-debug.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  const auto record = json::parse(lines[0]);
  EXPECT_EQ(record["provider"], "vesk-mobile-batch-chat");
  EXPECT_EQ(record["context"], "mobile-adhoc");
  EXPECT_EQ(record["endpoint"], server.base_url() + "/v1/batch/chat");
  EXPECT_EQ(record["sourceLang"], nullptr);
  EXPECT_EQ(record["targetLang"], "zh-CN");
  EXPECT_EQ(record["statusCode"], 200);
  EXPECT_EQ(record["outputs"], json({"[Chinese] Hi"}));
  EXPECT_EQ(lines_of(logs / "vesk-io-debug.prev.jsonl").size(), 1u);
  // The performance log is on too (rotated), though batch chat writes nothing there.
  EXPECT_TRUE(std::filesystem::exists(logs / "vesk-performance.jsonl"));
  EXPECT_TRUE(std::filesystem::exists(logs / "vesk-performance.prev.jsonl"));
}

TEST(DebugLogFiles, OnlyThePerformanceLogWithItsOwnSwitch) {
  kestrin_test::TempDir home;
  {
    kestrin_test::HeadlessDriver app(
        home.path(), {{"KESTRIN_VESK_IO_DEBUG", "0"}, {"KESTRIN_VESK_PERF_DEBUG", "1"}});
    app.close_input();
    app.wait_exit();
  }
  const auto logs = kestrin_test::logs_dir_under(home.path());
  EXPECT_TRUE(std::filesystem::exists(logs / "vesk-performance.jsonl"));
  EXPECT_FALSE(std::filesystem::exists(logs / "vesk-io-debug.jsonl"));
}

// User information in a base URL is redacted like the token and the password,
// in both logs and in the answers.
TEST(DebugLogFiles, CredentialsInTheBaseUrlAreNotWritten) {
  kestrin_test::TempDir home;
  kestrin_test::FakeModelServer server;
  const std::string secret = "PW-in-url-77e";
  const std::string with_credentials =
      "http://user:" + secret + "@127.0.0.1:" + std::to_string(server.port());
  {
    kestrin_test::HeadlessDriver app(home.path(), {{"KESTRIN_VESK_IO_DEBUG", "1"}});
    for (const std::string& base_url : {with_credentials, "http://user:" + secret + "@host:x"}) {
      const auto answer = app.call(
          "translate_vesk_texts_with_api",
          {{"request",
            {{"baseUrl", base_url}, {"endpoint", "/v1/batch/completions"}, {"internalToken", ""},
             {"bodyPassword", ""}, {"timeoutMs", 5000}, {"sourceLang", "en"},
             {"targetLang", "zh-CN"}, {"sourceTexts", {"Hi"}}}}});
      EXPECT_EQ(answer.dump().find(secret), std::string::npos) << answer.dump();
    }
    app.close_input();
    app.wait_exit();
  }
  const auto logs = kestrin_test::logs_dir_under(home.path());
  for (const char* name : {"vesk-io-debug.jsonl", "vesk-performance.jsonl"}) {
    const auto text = kestrin_test::read_file(logs / name);
    EXPECT_FALSE(text.empty()) << name;
    EXPECT_EQ(text.find(secret), std::string::npos) << name << ": " << text;
    EXPECT_NE(text.find("http://<redacted>@127.0.0.1:"), std::string::npos) << name << ": " << text;
  }
}

TEST(DebugLogRedaction, UrlCredentials) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"http://user:pw@host:8080/v1", "http://<redacted>@host:8080/v1"},
      {"invalid URL `https://a:b@c@d/x?y=1@2`: bad", "invalid URL `https://<redacted>@d/x?y=1@2`: bad"},
      {"GET http://u@h 失败; then http://h/p@q", "GET http://<redacted>@h 失败; then http://h/p@q"},
      {"no url: mail me@host", "no url: mail me@host"},
      {"two http://a:1@x and ftp://b:2@y", "two http://<redacted>@x and ftp://<redacted>@y"},
      {"http://host:80", "http://host:80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kestrin_common::http::redact_url_credentials(c.in), c.out) << c.in;
    EXPECT_EQ(vesk_providers::vesk_debug::redact(c.in, {}), c.out) << c.in;
  }
}

}  // namespace
