// The fake model server's own knobs that the protocol tests do not exercise:
// readiness, the lightning protocol's credentials and answer forms, early exit.

#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "fakes/fake_server.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;

// Sends one JSON body with a client of its own. The result is empty when no HTTP answer arrives,
// which the early exit test relies on; the other callers read the status directly and so need a
// server that answers.
httplib::Result post(const kestrin_test::FakeModelServer& server, const std::string& path,
                     const std::string& body, httplib::Headers headers = {}) {
  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(10, 0);
  return client.Post(path.c_str(), headers, body, "application/json");
}

TEST(FakeModelServer, ReadinessWaitsForTheDelay) {
  // Long enough that the first questions come before it on a loaded machine.
  kestrin_test::FakeModelServer server({"--ready-delay-ms", "3000", "--port", "0", "--model", "x.gguf"});
  httplib::Client client("127.0.0.1", server.port());
  // The port already accepts connections during the delay; not being ready shows as 503, not as a
  // refused connection.
  EXPECT_EQ(client.Get("/health")->status, 503);
  EXPECT_EQ(client.Get("/v1/models")->status, 503);
  // The deadline ends the loop if the server never becomes ready, and the checks after it then
  // fail.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (client.Get("/health")->status != 200 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(client.Get("/health")->status, 200);
  EXPECT_EQ(client.Get("/v1/models")->status, 200);
}

TEST(FakeModelServer, BatchCompletionsChecksTokenAndPassword) {
  kestrin_test::FakeModelServer server({"--token", "t0k", "--password", "pw"});
  const std::string body = R"({"contents":["English: a\n\nChinese:"],"password":"pw"})";
  // The password is right here, so the missing token alone causes the 401. The next request turns
  // this round: right token, wrong password, 403.
  EXPECT_EQ(post(server, "/v1/batch/completions", body)->status, 401);
  EXPECT_EQ(post(server, "/v1/batch/completions", R"({"contents":[],"password":"no"})",
                 {{"X-Internal-Token", "t0k"}})->status,
            403);
  const auto ok = post(server, "/v1/batch/completions", body, {{"X-Internal-Token", "t0k"}});
  ASSERT_EQ(ok->status, 200);
  EXPECT_EQ(json::parse(ok->body)["choices"][0]["message"]["content"], "[Chinese] a");
  // Refused requests are recorded too, so index 0 is the one without a token and index 2 the
  // accepted one.
  EXPECT_EQ(server.requests()[0]["internalToken"], nullptr);
  EXPECT_EQ(server.requests()[2]["internalToken"], "t0k");
}

TEST(FakeModelServer, StreamsServerSentEvents) {
  kestrin_test::FakeModelServer server({"--sse"});
  // The last line of each prompt names the target language. The two prompts ask for different
  // ones, so mixed-up answers would be noticed.
  const auto res = post(server, "/v1/batch/completions",
                        R"({"contents":["English: 你好世界\n\nJapanese:","English: b\n\nChinese:"]})");
  ASSERT_EQ(res->status, 200);
  std::string joined0, joined1;
  std::size_t pos = 0;
  bool done = false;
  while ((pos = res->body.find("data: ", pos)) != std::string::npos) {
    const auto end = res->body.find('\n', pos);
    // Skips the six characters of "data: " and takes the rest of the line.
    const std::string payload = res->body.substr(pos + 6, end - pos - 6);
    // The search goes on from the end of this line. If the last line had no newline, the position
    // would be npos and the next search would end the loop.
    pos = end;
    if (payload == "[DONE]") {
      done = true;
      continue;
    }
    // Each event adds a piece to one of the answers, and the choice index tells which one it
    // belongs to.
    const auto chunk = json::parse(payload);
    auto& choice = chunk["choices"][0];
    (choice["index"] == 0 ? joined0 : joined1) += choice["delta"]["content"].get<std::string>();
  }
  EXPECT_TRUE(done);
  EXPECT_EQ(joined0, "[Japanese] 你好世界");
  EXPECT_EQ(joined1, "[Chinese] b");
}

TEST(FakeModelServer, EchoesTheRequestIntoErrorAnswers) {
  kestrin_test::FakeModelServer server({"--echo-request", "--fail-status", "400"});
  const auto res = post(server, "/v1/batch/completions", R"({"contents":[],"password":"sekret"})",
                        {{"X-Internal-Token", "tok"}});
  ASSERT_EQ(res->status, 400);
  // Both secrets must really come back in the error answer; otherwise tests of a client's
  // redaction against this server would prove nothing.
  EXPECT_NE(res->body.find("sekret"), std::string::npos);
  EXPECT_NE(res->body.find("tok"), std::string::npos);
}

// Real prose stands in for the translation: a short text's slice of it may
// fall on the spaces between words, and a model never answers a word with
// nothing (the clients refuse a blank answer and fail the whole batch).
TEST(FakeModelServer, ProseAnswersAreNeverBlank) {
  kestrin_test::TempDir dir;
  // Mostly gaps, plain and no-break, between three words.
  std::string prose = "mot";
  for (int i = 0; i < 30; ++i) prose += " ";
  prose += "deux";
  for (int i = 0; i < 30; ++i) prose += "\u00a0";
  prose += "trois   \n   ";
  // The stream is a temporary and closes at the end of this statement, so the file is complete
  // before the server is started.
  std::ofstream(dir.path() / "prose.txt") << prose;
  kestrin_test::FakeModelServer server({"--prose", (dir.path() / "prose.txt").string()});
  json conversations = json::array();
  for (int i = 0; i < 60; ++i) {
    // Gives sixty different words, so that many places in the prose are tried: 0 becomes "aax" and
    // 27 becomes "bbx".
    const std::string word = {static_cast<char>('a' + i % 26), static_cast<char>('a' + i / 26),
                              'x'};
    conversations.push_back({{"messages", {{{"role", "user"}, {"content", word}}}}});
  }
  const std::string body = json{{"conversations", conversations}}.dump();
  const auto first = post(server, "/v1/batch/chat", body);
  ASSERT_EQ(first->status, 200);
  const auto choices = json::parse(first->body)["choices"];
  ASSERT_EQ(choices.size(), 60u);
  for (const auto& choice : choices) {
    const std::string content = choice["message"]["content"];
    EXPECT_FALSE(kestrin_common::text::is_blank(content)) << "choice " << choice["index"];
  }
  // The same text gets the same prose every time.
  EXPECT_EQ(json::parse(post(server, "/v1/batch/chat", body)->body)["choices"], choices);
}

TEST(FakeModelServer, ExitsEarlyOnTheNthRequest) {
  kestrin_test::FakeModelServer server({"--exit-after", "2"});
  EXPECT_EQ(post(server, "/completion", R"({"prompt":"English: a\n\nChinese:"})")->status, 200);
  // The second request gets no answer because the process ends on it, so the result is empty.
  EXPECT_FALSE(post(server, "/completion", R"({"prompt":"English: a\n\nChinese:"})"));
  EXPECT_EQ(server.process().wait_for(std::chrono::seconds(5)), 3);
}

}  // namespace

namespace {

// The start-up knobs that stand in for a llama.cpp server without a working GPU.
TEST(FakeModelServer, VulkanErrorUnlessStartedOnTheCpu) {
  // The process is spawned by hand because the FakeModelServer constructor throws when the server
  // exits at its start, as the last check shows, and here the log and exit status are wanted.
  kestrin_common::ChildProcess::Options options;
  options.program = kestrin_test::fake_model_server_path();
  options.args = {"--vulkan-error", "--model", "m.gguf", "--gpu-layers", "auto"};
  options.stdout_mode = kestrin_common::ChildProcess::Stdio::Null;
  options.stderr_mode = kestrin_common::ChildProcess::Stdio::Pipe;
  auto gpu = kestrin_common::ChildProcess::spawn(options);
  ASSERT_TRUE(gpu.has_value());
  // Reads to the end of the pipe before waiting; a child blocked on a full pipe would otherwise
  // never exit.
  const std::string log = kestrin_common::read_all(gpu->stderr_fd());
  EXPECT_EQ(gpu->wait(), 1);
  EXPECT_NE(log.find("ErrorFeatureNotPresent"), std::string::npos);

  // The same error knob is set, but without GPU layers and a device the server starts and gets a
  // port.
  kestrin_test::FakeModelServer cpu({"--vulkan-error", "--gpu-layers", "0", "--device", "none"});
  EXPECT_GT(cpu.port(), 0);
  EXPECT_THROW(kestrin_test::FakeModelServer({"--exit-at-start", "4"}), std::runtime_error);
}

}  // namespace
