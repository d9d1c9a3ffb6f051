// The install of a test profile end to end against the loopback file server:
// runtime pack and model, progress events, resume, failing and lying mirrors,
// digest mismatches, cancellation at each step, and one install at a time.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/mirror_server.h"
#include "support/scoped_env.h"
#include "install_fixture.h"
#include "managed_vesk/download.h"
#include "managed_vesk/extract.h"

namespace kestrin_test {
namespace {

namespace fs = std::filesystem;
using kestrin_common::Error;
using kestrin_common::ErrorCode;
using managed_vesk::install::InstallOptions;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSubsetOf;

// Polls every 5 ms until the limit, then asks once more, so a condition that came true during the
// last sleep still counts. The result must be checked: false means the limit passed.
template <class F>
bool wait_until(F condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// A file that does not exist yet counts as empty, which lets a test poll a partial file before the
// download has created it.
std::uintmax_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// True when `needles` occur in `haystack` in this order (others may lie between).
bool in_order(const std::vector<std::string>& haystack, const std::vector<std::string>& needles) {
  // One pass that takes the earliest match for each needle. For needles a, b and haystack a, x, a,
  // b, next goes 1, 1, 1, 2 and the answer is true. Empty needles always match.
  std::size_t next = 0;
  for (const auto& item : haystack) {
    if (next < needles.size() && item == needles[next]) ++next;
  }
  return next == needles.size();
}

// Shares one mirror server, one harness and one profile per test. The serve helpers put content on
// the server and set the matching size, digest and URLs in the profile, so they run before
// profile.row(). Tests then serve the same path again to change how the mirror behaves while the
// profile keeps the expected values. Tests that need several separate installations create their
// own InstallHarness and share only the server and the profile.
class InstallFlowTest : public ::testing::Test {
 protected:
  MirrorServer server;
  InstallHarness h;
  TestProfile profile;

  // A model of `size` bytes served at each of `paths`; the profile lists them.
  std::string serve_model(const std::vector<std::string>& paths, std::size_t size,
                          unsigned seed = 1) {
    const auto body = pattern_bytes(size, seed);
    profile.modelSizeBytes = body.size();
    profile.modelSha256 = sha256_hex(body);
    // The URL list is replaced, not extended, so a second call leaves only its own paths in the
    // profile. The same body goes to each path, which is why one size and digest fit them all.
    profile.modelUrls.clear();
    for (const auto& path : paths) {
      server.serve(path, {.body = body});
      profile.modelUrls.push_back(server.url(path));
    }
    return body;
  }

  // A zipped model under one top folder, served at `path`.
  std::vector<std::pair<std::string, std::string>> serve_zip_model(const std::string& path,
                                                                   unsigned seed) {
    const auto weights = pattern_bytes(300000, seed);
    const std::string config = "{\"seed\":" + std::to_string(seed) + "}";
    const auto archive = h.dir / ("model-" + std::to_string(seed) + ".zip");
    make_zip(archive, {{"vesk-model/", "", ZipEntry::Kind::Directory},
                       {"vesk-model/weights.bin", weights},
                       {"vesk-model/config.json", config}});
    // Size and digest describe the archive, since that is what gets downloaded and verified, while
    // the returned list describes the unpacked files.
    const auto body = read_file(archive);
    profile.modelIsZip = true;
    profile.modelFilename = "vesk-model.zip";
    profile.modelSizeBytes = body.size();
    profile.modelSha256 = sha256_hex(body);
    profile.modelUrls = {server.url(path)};
    server.serve(path, {.body = body});
    // Names leave out the top folder vesk-model/ and stand in sorted order, so the list can be
    // compared directly with tree_of on the extraction directory.
    return {{"config.json", config}, {"weights.bin", weights}};
  }

  // A runtime pack whose server answers the device listing with a Vulkan
  // device, served at `path`.
  std::vector<std::pair<std::string, std::string>> serve_pack(const std::string& path,
                                                              unsigned seed) {
    // The build comment in the script carries the seed, so a test can tell from the installed
    // server file which pack is in place. The script prints the device line on standard error
    // whatever arguments it gets.
    const std::string server_script =
        "#!/bin/sh\n# build " + std::to_string(seed) +
        "\necho 'ggml_vulkan: Found 1 Vulkan devices:' >&2\n";
    const auto library = pattern_bytes(20000, seed + 100);
    const auto archive = h.dir / ("pack-" + std::to_string(seed) + ".zip");
    make_zip(archive, {{"llama-b1/llama-server", server_script}, {"llama-b1/libggml.so", library}});
    const auto body = read_file(archive);
    // Setting the pack fields is what makes the profile ask for a runtime pack; with the defaults
    // they are empty optionals. They describe the archive just written, so a test that wants a
    // mismatch changes them after this call.
    profile.packId = "test-pack";
    profile.packFilename = "test-pack.zip";
    profile.packSize = body.size();
    profile.packSha256 = sha256_hex(body);
    profile.packUrls = {server.url(path)};
    server.serve(path, {.body = body});
    return {{"libggml.so", library}, {"llama-server", server_script}};
  }

  // Runs an install on another thread.
  std::future<std::expected<managed_vesk::InstallResult, kestrin_common::Error>> start_install(
      InstallOptions options = {}) {
    // The row is built on the calling thread and lives inside profile, so the reference outlasts
    // this function. Until the future is ready the test must not change the profile. The future
    // comes from std::async, so destroying it also waits for the install to end.
    const auto& row = profile.row();
    return std::async(std::launch::async, [this, &row, options] { return h.install(row, options); });
  }

  std::vector<nlohmann::json> events() const { return h.shell.progress_events(); }
};

// Follows one install through its two halves, first the pack and then the zipped model, and checks
// the result, the files, the manifests and the events against each other. A second install at the
// end must find all of it in place.
TEST_F(InstallFlowTest, InstallsPackAndZippedModelWithProgressInOrder) {
  const auto pack_files = serve_pack("/pack/test-pack.zip", 1);
  const auto model_files = serve_zip_model("/good/vesk-model.zip", 1);
  server.serve("/missing/vesk-model.zip", {.head_status = 404, .get_status = 404});
  // The mirror answering 404 goes first in the list, so success shows that its position does not
  // decide the source. Its HEAD already fails, and the check further down expects that no GET
  // reaches it.
  profile.modelUrls.insert(profile.modelUrls.begin(), server.url("/missing/vesk-model.zip"));
  const auto& row = profile.row();
  const auto layout = h.layout(row);

  const auto result = h.install(row);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->installed);
  EXPECT_EQ(result->sourceUrl, server.url("/good/vesk-model.zip"));
  EXPECT_EQ(result->message, "本地 VESK 模型已下载并校验完成。");
  // The byte count is that of the downloaded archive, not of the files unpacked from it.
  EXPECT_EQ(result->bytesDone, row.modelSizeBytes);
  EXPECT_EQ(fs::path(result->manifestPath), layout.modelManifest);

  // The pack: unpacked without its top folder, executable, with its manifest;
  // the archive is gone.
  auto runtime = tree_of(*layout.runtimeDir);
  // The manifest sits among the unpacked files but is not part of the pack, so it is taken out
  // before the comparison and checked separately below.
  std::erase_if(runtime, [](const auto& f) { return f.first == "manifest.json"; });
  EXPECT_EQ(runtime, pack_files);
  struct stat info {};
  ASSERT_EQ(::stat(layout.runtimeServer->c_str(), &info), 0);
  // make_zip stores files with mode 0644, so the execute bits found here must have been added by
  // the install.
  EXPECT_EQ(info.st_mode & 0755, 0755u);
  const auto pack_manifest = nlohmann::json::parse(read_file(*layout.runtimeManifest));
  EXPECT_EQ(pack_manifest["source"], server.url("/pack/test-pack.zip"));
  EXPECT_EQ(pack_manifest["sha256"], *profile.packSha256);
  EXPECT_FALSE(fs::exists(*layout.runtimePackDownload));

  // The model: extracted without its top folder, archive deleted, manifest.
  EXPECT_EQ(tree_of(*layout.modelExtractedDir), model_files);
  EXPECT_FALSE(fs::exists(layout.modelFile));
  const auto manifest = nlohmann::json::parse(read_file(layout.modelManifest));
  EXPECT_EQ(manifest["sourceUrl"], server.url("/good/vesk-model.zip"));
  EXPECT_EQ(manifest["sha256"], row.modelSha256);
  EXPECT_EQ(manifest["profileId"], "test-llamacpp");
  EXPECT_TRUE(server.requests("GET", "/missing/vesk-model.zip").empty());

  const auto all = events();
  // The first downloading, verifying and extracting belong to the pack, the second downloading and
  // verifying to the model. Unpacking the model adds no extracting phase of its own; only its
  // message shows up in the list checked next.
  EXPECT_THAT(phase_sequence(all),
              ElementsAre("preflight", "downloading", "verifying", "extracting", "downloading",
                          "verifying", "writing-manifest", "done"));
  // Checked as a subsequence, because a download may report further progress messages between
  // these.
  EXPECT_TRUE(in_order(messages_of(all),
                       {"正在准备下载…", "正在下载 Windows VESK 运行包…",
                        "正在校验 Windows VESK 运行包…", "正在安装 Windows VESK 运行包…",
                        "开始下载…", "正在选择最快下载源…", "正在连接下载源…", "校验 SHA256…",
                        "正在解压模型文件…", "写入安装清单…", "本地 VESK 模型已就绪。"}));
  EXPECT_FALSE(all.front()["startedAt"].is_null());
  const auto last = h.registry.snapshot();
  EXPECT_EQ(last.phase, managed_vesk::install::InstallPhase::Done);
  EXPECT_EQ(last.bytesDone, row.modelSizeBytes);
  EXPECT_FALSE(last.lastError.has_value());

  // A second install finds everything in place and downloads nothing.
  const auto gets_before = server.requests().size();
  const auto again = h.install(row);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_FALSE(again->installed);
  EXPECT_EQ(again->sourceUrl, std::nullopt);
  EXPECT_EQ(again->message, "模型已就绪（跳过下载）。");
  EXPECT_EQ(server.requests().size(), gets_before);
  // The skipped install still rewrites the model manifest. With no download to name as the source
  // it records the first listed URL, here the one answering 404, while the result itself reports
  // no source.
  EXPECT_EQ(nlohmann::json::parse(read_file(layout.modelManifest))["sourceUrl"],
            profile.modelUrls.front());
}

// The server stops after 700000 of 2097275 bytes, which gives the cancel a fixed point to land on.
// The second install then has to ask for the remaining 1397275 bytes and nothing else.
TEST_F(InstallFlowTest, CancelledDownloadResumesFromItsPartialFile) {
  const auto body = serve_model({"/m/model.gguf"}, 2 * 1024 * 1024 + 123);
  MirrorServer::File stalled{.body = body};
  stalled.stall_after = 700000;
  server.serve("/m/model.gguf", stalled);
  const auto& row = profile.row();
  const auto layout = h.layout(row);
  const auto partial = managed_vesk::install::with_suffix(layout.modelFile, ".part");

  auto first = start_install();
  // Waits for the partial file rather than for bytes sent by the server, since the partial file is
  // what the resume depends on and its exact size is checked after the cancel.
  ASSERT_TRUE(wait_until([&] { return size_or_zero(partial) == 700000; }));
  // A cancel is accepted again while one is already pending. Once the future has delivered its
  // result no install is running, and the same call further down answers false.
  EXPECT_TRUE(managed_vesk::cancel_managed_vesk_install(h.registry).cancelled);
  EXPECT_TRUE(managed_vesk::cancel_managed_vesk_install(h.registry).cancelled);
  const auto cancelled = first.get();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), Error(ErrorCode::Cancelled, "安装已取消。"));
  EXPECT_EQ(events().back()["phase"], "cancelled");
  EXPECT_EQ(events().back()["message"], "安装已取消（可点击重试继续）。");
  EXPECT_EQ(size_or_zero(partial), 700000u);
  EXPECT_FALSE(fs::exists(layout.modelFile));
  EXPECT_FALSE(managed_vesk::cancel_managed_vesk_install(h.registry).cancelled);

  server.serve("/m/model.gguf", {.body = body});
  // Taken before the second install so that the 700000 bytes sent the first time drop out of the
  // difference.
  const auto sent_before = server.bytes_sent("/m/model.gguf");
  const auto resumed = h.install(row);
  ASSERT_TRUE(resumed.has_value()) << resumed.error();
  EXPECT_EQ(read_file(layout.modelFile), body);
  const auto gets = server.requests("GET", "/m/model.gguf");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets.back().range, "bytes=700000-");
  // Only the missing bytes crossed the wire the second time.
  EXPECT_EQ(server.bytes_sent("/m/model.gguf") - sent_before, body.size() - 700000);
  EXPECT_THAT(messages_of(events()), Contains("断点续传中（已恢复 700000 bytes）…"));
}

// A partial file of 400000 bytes is planted, and the mirror answers the range request with the
// whole body. Appending that answer would give 1300000 bytes, so the install has to drop the
// partial content and start again.
TEST_F(InstallFlowTest, MirrorIgnoringTheRangeRestartsFromTheFirstByte) {
  const auto body = serve_model({"/m/model.gguf"}, 900000);
  server.serve("/m/model.gguf", {.body = body, .honour_range = false});
  const auto& row = profile.row();
  const auto layout = h.layout(row);
  // An output stream does not create missing parent directories, so the model directory must exist
  // before the partial file is written.
  fs::create_directories(layout.modelDir);
  std::ofstream(managed_vesk::install::with_suffix(layout.modelFile, ".part"), std::ios::binary)
      << body.substr(0, 400000);

  const auto result = h.install(row);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(read_file(layout.modelFile), body);
  EXPECT_EQ(server.requests("GET", "/m/model.gguf").front().range, "bytes=400000-");
  const auto all = events();
  const auto restart = std::find_if(all.begin(), all.end(), [](const auto& e) {
    return e["message"] == "镜像未支持 Range，重新从头下载…";
  });
  ASSERT_NE(restart, all.end());
  // The restart event must already report zero bytes, otherwise the progress shown would still
  // include the 400000 bytes that were dropped.
  EXPECT_EQ((*restart)["bytesDone"], 0);
}

TEST_F(InstallFlowTest, FailingAndLyingMirrorsAreSkippedInTurn) {
  const auto body = serve_model({"/good/model.gguf"}, 500000);
  const auto good = server.url("/good/model.gguf");
  // Claims another size on HEAD: ranked last and never asked for the body.
  server.serve("/head-lies/model.gguf", {.body = body, .head_length = body.size() + 1});
  // HEAD is right, but the body is longer than the model.
  server.serve("/too-long/model.gguf",
               {.body = body + "extra", .head_length = body.size()});
  // Breaks off in the middle of the body.
  MirrorServer::File cut{.body = body};
  cut.cut_after = 100000;
  server.serve("/cut/model.gguf", cut);
  // Replaces the list set by serve_model but keeps its size and digest, so all four mirrors are
  // measured against the same 500000-byte body.
  profile.modelUrls = {server.url("/head-lies/model.gguf"), server.url("/too-long/model.gguf"),
                       server.url("/cut/model.gguf"), good};
  const auto& row = profile.row();
  const auto layout = h.layout(row);

  const auto result = h.install(row);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->sourceUrl, good);
  EXPECT_EQ(read_file(layout.modelFile), body);
  EXPECT_TRUE(server.requests("GET", "/head-lies/model.gguf").empty());
  // The good mirror started from byte 0 after the cut one failed.
  EXPECT_EQ(server.requests("GET", "/good/model.gguf").front().range, std::nullopt);

  std::vector<std::string> errors;
  for (const auto& e : events()) {
    if (e["message"].get<std::string>().starts_with("下载源失败，正在尝试下一个: ")) {
      errors.push_back(e["lastError"].get<std::string>());
    }
  }
  // Three mirrors misbehave but only two errors appear: the one whose HEAD gives another size is
  // ranked behind the good one, and the install ends before reaching it. The longer body gives
  // 500000 plus the five letters of "extra", hence 500005.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "下载完成但字节数不符（预期 500000，实际 500005）");
  EXPECT_THAT(errors[1], HasSubstr("流读取失败: "));
}

TEST_F(InstallFlowTest, AStalledMirrorIsGivenUpForTheNextOne) {
  // The head and the first bytes, then nothing: the download must not wait
  // for ever.
  const auto body = serve_model({"/good/model.gguf"}, 500000);
  const auto good = server.url("/good/model.gguf");
  server.serve("/stalled/model.gguf", {.body = body, .stall_after = 100000});
  profile.modelUrls = {server.url("/stalled/model.gguf"), good};
  // Short, but not so short that a healthy transfer paused by a loaded machine
  // counts as stalled: the limit holds for every address, the good one too.
  h.registry.stall_timeout = std::chrono::seconds(5);
  // The install runs on another thread so that this one can give up on it. The two-minute limit is
  // far above the five-second stall timeout, which leaves room for the second download on a slow
  // machine.
  auto running = start_install();
  if (running.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    // FAIL returns from the test, and the destructor of the future then waits for the install
    // thread. Cancelling and releasing the stalled connections first lets that thread finish.
    h.registry.request_cancel();
    server.release_stalls();
    FAIL() << "the install still waits on the stalled mirror";
  }
  const auto result = running.get();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->sourceUrl, good);
  EXPECT_EQ(read_file(h.layout(profile.row()).modelFile), body);
  // Like any failed mirror's bytes, the stalled one's are not resumed elsewhere.
  ASSERT_EQ(server.requests("GET", "/good/model.gguf").size(), 1u);
  EXPECT_EQ(server.requests("GET", "/good/model.gguf").front().range, std::nullopt);
  std::vector<std::string> errors;
  for (const auto& e : events()) {
    if (e["message"].get<std::string>().starts_with("下载源失败，正在尝试下一个: ")) {
      errors.push_back(e["lastError"].get<std::string>());
    }
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("流读取失败: "));
}

TEST_F(InstallFlowTest, AllMirrorsFailingReportsTheLastError) {
  // Sets size, digest and both URLs; the next calls keep the body but make each GET fail with its
  // own status, so the final message shows which mirror was tried last.
  serve_model({"/a/model.gguf", "/b/model.gguf"}, 1000, 1);
  const auto body = pattern_bytes(1000, 1);
  server.serve("/a/model.gguf", {.body = body, .get_status = 503});
  server.serve("/b/model.gguf", {.body = body, .get_status = 404});
  const auto& row = profile.row();

  const auto result = h.install(row);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "所有镜像都未能下载模型: GET 返回 HTTP 404");
  EXPECT_EQ(events().back()["phase"], "failed");
  EXPECT_EQ(events().back()["lastError"], result.error().message);
  // No mirror delivered a body, so there is nothing to resume from and no partial file may remain.
  EXPECT_FALSE(fs::exists(managed_vesk::install::with_suffix(h.layout(row).modelFile, ".part")));
}

// Both bodies have 4000 bytes, so the size check passes and only the digest can tell them apart.
// The repair option forces the download although a valid model is present, and the rejected
// download ends up beside it under its own name.
TEST_F(InstallFlowTest, WrongDigestInstallsNothingAndKeepsThePreviousModel) {
  const auto old_body = serve_model({"/m/model.gguf"}, 4000, 7);
  const auto& row = profile.row();
  const auto layout = h.layout(row);
  ASSERT_TRUE(h.install(row).has_value());
  const auto old_manifest = read_file(layout.modelManifest);

  // The mirror now serves other bytes of the same size.
  server.serve("/m/model.gguf", {.body = pattern_bytes(4000, 8)});
  const auto result = h.install(row, {.repair = true});
  ASSERT_FALSE(result.has_value());
  const auto rejected = managed_vesk::install::with_suffix(layout.modelFile, ".part.broken");
  EXPECT_EQ(result.error().message, "SHA256 不匹配（预期 " + std::string(row.modelSha256) +
                                        "，实际 " + sha256_hex(pattern_bytes(4000, 8)) +
                                        "），已保留为 " + rejected.string() + " 以便排查。");
  EXPECT_EQ(read_file(layout.modelFile), old_body);
  EXPECT_EQ(read_file(layout.modelManifest), old_manifest);
  EXPECT_EQ(read_file(rejected), pattern_bytes(4000, 8));
  EXPECT_EQ(h.registry.snapshot().phase, managed_vesk::install::InstallPhase::Failed);
}

TEST_F(InstallFlowTest, PresentModelFailingItsCheckIsMovedAsideAndDownloadedAgain) {
  const auto body = serve_model({"/m/model.gguf"}, 3000);
  const auto& row = profile.row();
  const auto layout = h.layout(row);
  // The nine bytes of "too short" against the expected 3000 make the size check fail, and both
  // numbers return in the message checked below.
  write_file(layout.modelFile, "too short");

  const auto result = h.install(row);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->installed);
  EXPECT_EQ(read_file(layout.modelFile), body);
  const auto aside = managed_vesk::install::with_suffix(layout.modelFile, ".previous");
  EXPECT_THAT(messages_of(events()),
              Contains("现有模型文件校验失败，已重命名为 " + aside.string() +
                       ": 字节数不符（预期 3000，实际 9）"));
  // The file set aside went once the verified replacement was in place.
  EXPECT_FALSE(fs::exists(aside));
}

// The model set aside for a replacement comes back whenever no verified
// replacement arrives: the mirrors unreachable, the install cancelled, or the
// process killed during the download (the next install restores it).
TEST_F(InstallFlowTest, AModelSetAsideComesBackWhenNoReplacementArrives) {
  struct Case {
    const char* what;
    std::optional<std::string> cancel_at;
  };
  for (const Case& c : {Case{"offline", std::nullopt}, Case{"cancelled", "正在连接下载源…"}}) {
    SCOPED_TRACE(c.what);
    // A new harness for each case gives it an empty data directory, so a file restored by one case
    // cannot satisfy the other.
    InstallHarness harness;
    serve_model({"/m/model.gguf"}, 3000);
    // The same path now answers GET with 503 while the profile keeps size and digest of the first
    // body. The offline case fails on that answer; the other is cancelled at the connecting
    // message.
    server.serve("/m/model.gguf", {.body = pattern_bytes(3000, 0), .get_status = 503});
    const auto& row = profile.row();
    const auto layout = harness.layout(row);
    // The text is 29 bytes long where 3000 are expected, so the present model fails its check and
    // is set aside before any download starts.
    write_file(layout.modelFile, "a model the user put in place");
    if (c.cancel_at) {
      harness.shell.set_listener([&](const nlohmann::json& e) {
        if (e["message"] == *c.cancel_at) managed_vesk::cancel_managed_vesk_install(harness.registry);
      });
    }
    ASSERT_FALSE(harness.install(row).has_value());
    EXPECT_EQ(read_file(layout.modelFile), "a model the user put in place");
    EXPECT_FALSE(fs::exists(managed_vesk::install::with_suffix(layout.modelFile, ".previous")));
  }

  // Recreates what a killed process leaves behind: only the file set aside, with no model in
  // place. The mirror still answers 503, so this install fails as well and its result is ignored;
  // what counts is that the old file is back under its name.
  InstallHarness harness;
  const auto& row = profile.row();
  const auto layout = harness.layout(row);
  write_file(managed_vesk::install::with_suffix(layout.modelFile, ".previous"), "kept aside");
  (void)harness.install(row);
  EXPECT_EQ(read_file(layout.modelFile), "kept aside");
}

// Cancelling at each step of a repair leaves what that step was replacing as
// it was: nothing is replaced before the replacement has been verified. A
// pack that was completely installed before the cancel stays the new one.
TEST_F(InstallFlowTest, CancellingAtAnyStepKeepsThePreviousInstallation) {
  struct Step {
    std::string message;
    // True for steps that come after the pack has been completely installed, where the new pack is
    // expected to stay.
    bool pack_replaced;
  };
  const std::vector<Step> steps = {
      {"正在准备下载…", false},                  // before anything
      {"正在校验 Windows VESK 运行包…", false},  // hashing the pack
      {"正在安装 Windows VESK 运行包…", false},  // unpacking the pack
      {"正在连接下载源…", true},                 // about to download the model
      {"正在解压模型文件…", true},               // unpacking the model
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.message);
    InstallHarness harness;
    serve_pack("/pack/v1.zip", 1);
    serve_zip_model("/model/v1.zip", 1);
    // The later profile.row() call overwrites the object this reference names, so v1 must not be
    // used after it. The layout is resolved from v1 and serves both versions, as identifiers and
    // file names stay the same.
    const auto& v1 = profile.row();
    const auto layout = harness.layout(v1);
    ASSERT_TRUE(harness.install(v1).has_value());
    const auto model_before = tree_of(*layout.modelExtractedDir);
    const auto manifest_before = read_file(layout.modelManifest);

    // Version 2 uses other paths as well as other content, so the source in the manifest tells
    // which pack is installed, independently of the script text.
    serve_pack("/pack/v2.zip", 2);
    serve_zip_model("/model/v2.zip", 2);
    const auto& v2 = profile.row();
    // Set only after version 1 is installed, because that install emits the same messages. The
    // listener runs on the emitting thread, so the cancel is requested before the install goes on
    // past the reported step.
    harness.shell.set_listener([&](const nlohmann::json& e) {
      if (e["message"] == step.message) {
        managed_vesk::cancel_managed_vesk_install(harness.registry);
      }
    });
    const auto result = harness.install(v2, {.repair = true});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), Error(ErrorCode::Cancelled, "安装已取消。"));
    EXPECT_EQ(harness.registry.snapshot().phase, managed_vesk::install::InstallPhase::Cancelled);
    const auto server_script = read_file(*layout.runtimeServer);
    EXPECT_THAT(server_script, HasSubstr(step.pack_replaced ? "# build 2" : "# build 1"));
    EXPECT_EQ(nlohmann::json::parse(read_file(*layout.runtimeManifest))["source"],
              server.url(step.pack_replaced ? "/pack/v2.zip" : "/pack/v1.zip"));
    // Compared inside EXPECT_TRUE so that a mismatch reports a plain false instead of printing
    // 300000 bytes of model data.
    EXPECT_TRUE(tree_of(*layout.modelExtractedDir) == model_before);
    EXPECT_EQ(read_file(layout.modelManifest), manifest_before);
    // A cancel in the middle of unpacking must also remove the staging directory, for the pack as
    // for the model.
    EXPECT_FALSE(fs::exists(managed_vesk::install::staging_dir_for(*layout.runtimeDir)));
    EXPECT_FALSE(fs::exists(managed_vesk::install::staging_dir_for(*layout.modelExtractedDir)));
  }
}

// The model in place is the right one, and the cancel arrives at the preflight event while it is
// being checked. An interrupted check must not count as a failed one: the file keeps its name, and
// no mirror is contacted, not even with a HEAD.
TEST_F(InstallFlowTest, CancellingTheCheckOfAPresentModelLeavesItUntouched) {
  const auto body = serve_model({"/m/model.gguf"}, 600000);
  const auto& row = profile.row();
  const auto layout = h.layout(row);
  write_file(layout.modelFile, body);
  h.shell.set_listener([&](const nlohmann::json& e) {
    if (e["phase"] == "preflight") managed_vesk::cancel_managed_vesk_install(h.registry);
  });

  const auto result = h.install(row);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), Error(ErrorCode::Cancelled, "安装已取消。"));
  EXPECT_EQ(read_file(layout.modelFile), body);
  EXPECT_FALSE(fs::exists(managed_vesk::install::with_suffix(layout.modelFile, ".part.broken")));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(InstallFlowTest, ASecondInstallIsRefusedAndChangesNothing) {
  const auto body = serve_model({"/m/model.gguf"}, 300000);
  MirrorServer::File stalled{.body = body};
  // Stalling after 1000 bytes keeps the first install running for as long as the test needs it to
  // hold the registry.
  stalled.stall_after = 1000;
  server.serve("/m/model.gguf", stalled);
  const auto& row = profile.row();

  auto first = start_install();
  ASSERT_TRUE(wait_until([&] { return server.bytes_sent("/m/model.gguf") >= 1000; }));
  // Snapshot and event count are taken before the second attempt; a refused install must neither
  // alter the shared progress nor emit an event, or it would disturb the display of the running
  // one.
  const auto before = h.registry.snapshot();
  const auto events_before = events().size();

  const auto second = h.install(row, {.repair = true});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), Error(ErrorCode::Busy, "已有安装任务在进行中。"));
  EXPECT_EQ(h.registry.snapshot(), before);
  EXPECT_EQ(events().size(), events_before);

  // The first install is still the one the cancel reaches.
  EXPECT_TRUE(managed_vesk::cancel_managed_vesk_install(h.registry).cancelled);
  EXPECT_EQ(first.get().error(), Error(ErrorCode::Cancelled, "安装已取消。"));

  // Once it has ended, the next install is admitted with a fresh start.
  server.serve("/m/model.gguf", {.body = body});
  // The shell keeps the events of all installs of the harness, so this count is the index of the
  // first event of the next install. That event must be preflight with no error carried over from
  // the cancelled one.
  const auto count = events().size();
  ASSERT_TRUE(h.install(row).has_value());
  const auto third = events();
  EXPECT_EQ(third.at(count)["phase"], "preflight");
  EXPECT_TRUE(third.at(count)["lastError"].is_null());
}

// Compares the complete JSON text, so the order of the keys, the explicit nulls and the idle
// message are all part of what is checked.
TEST_F(InstallFlowTest, ProgressAndCancelBeforeAnyInstall) {
  const auto idle = managed_vesk::get_managed_vesk_install_progress(h.registry);
  EXPECT_EQ(kestrin_common::strict_json::compact_text(idle),
            R"({"phase":"idle","bytesDone":0,"bytesTotal":0,"sourceUrl":null,)"
            R"("speedBytesPerSec":0,"startedAt":null,"message":"尚未开始下载。","lastError":null})");
  EXPECT_EQ(kestrin_common::strict_json::compact_text(managed_vesk::cancel_managed_vesk_install(h.registry)),
            R"({"cancelled":false,"message":"当前没有正在进行的安装任务。"})");
}

TEST_F(InstallFlowTest, PackFailingItsChecksNeverReplacesTheInstalledOne) {
  serve_pack("/pack/v1.zip", 1);
  serve_model({"/m/model.gguf"}, 1000);
  const auto& v1 = profile.row();
  const auto layout = h.layout(v1);
  ASSERT_TRUE(h.install(v1).has_value());
  // The tree includes the pack's manifest, so the later comparison covers that file along with the
  // pack's own.
  const auto before = tree_of(*layout.runtimeDir);

  // A pack without the server program.
  const auto archive = h.dir / "broken-pack.zip";
  make_zip(archive, {{"top/libggml.so", "x"}});
  const auto body = read_file(archive);
  server.serve("/pack/broken.zip", {.body = body});
  profile.packUrls = {server.url("/pack/broken.zip")};
  // Size and digest match the broken archive, so it passes verification and is refused only once
  // it has been unpacked and the server program is looked for.
  profile.packSize = body.size();
  profile.packSha256 = sha256_hex(body);
  const auto& broken = profile.row();
  const auto result = h.install(broken, {.repair = true});
  ASSERT_FALSE(result.has_value());
  // The permission step comes first and finds no server program.
  EXPECT_EQ(result.error().message, "读取 VESK 运行时权限失败: No such file or directory");
  EXPECT_EQ(tree_of(*layout.runtimeDir), before);
  EXPECT_EQ(h.registry.snapshot().phase, managed_vesk::install::InstallPhase::Failed);
  EXPECT_FALSE(fs::exists(managed_vesk::install::staging_dir_for(*layout.runtimeDir)));
  // The refused pack is not kept in the downloads folder.
  EXPECT_FALSE(fs::exists(*h.layout(broken).runtimePackDownload));
}

TEST_F(InstallFlowTest, PackMessagesForSizeDigestAndFailedDownloads) {
  serve_model({"/m/model.gguf"}, 1000);
  serve_pack("/pack/a.zip", 1);
  const auto pack_sha = *profile.packSha256;
  struct Case {
    std::string name;
    // Runs after serve_pack has reset the pack fields, and changes just the one thing the case is
    // about, so no case sees the changes of another.
    std::function<void()> arrange;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"size", [&] { profile.packSize = 1; }, "Windows VESK 运行包大小不匹配（预期 1，实际 "},
      {"upper-case digest",
       [&] {
         // The digest has the right value and differs only in letter case, so this case fixes that
         // the comparison is case-sensitive. It relies on make_zip giving the same bytes when the
         // loop writes the pack again.
         std::string upper = pack_sha;
         for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         profile.packSha256 = upper;
       },
       "Windows VESK 运行包 SHA256 不匹配（预期 "},
      {"two 404s",
       [&] {
         // With no URL left the message lists each address with its own reason, in the order of
         // the list and joined by a full-width semicolon.
         server.serve("/pack/x.zip", {.head_status = 404, .get_status = 404});
         server.serve("/pack/y.zip", {.head_status = 404, .get_status = 404});
         profile.packUrls = {server.url("/pack/x.zip"), server.url("/pack/y.zip")};
       },
       "无法下载 Windows VESK 运行包。" + server.url("/pack/x.zip") +
           ": 下载 Windows VESK 运行包返回 HTTP 404 Not Found；" + server.url("/pack/y.zip") +
           ": 下载 Windows VESK 运行包返回 HTTP 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallHarness harness;
    serve_pack("/pack/a.zip", 1);
    c.arrange();
    const auto result = harness.install(profile.row());
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().message, HasSubstr(c.expected));
    // A pack that was never accepted must not leave even an empty runtime directory behind.
    EXPECT_FALSE(fs::exists(*harness.layout(profile.row()).runtimeDir));
  }
}

TEST_F(InstallFlowTest, PackFromALocalArchiveOrTheDownloadsFolder) {
  serve_model({"/m/model.gguf"}, 1000);
  serve_pack("/pack/p.zip", 1);
  const auto archive = h.dir / "pack-1.zip";  // written by serve_pack
  // Holds the variable at no value for the whole test, so that a setting in the surrounding
  // environment does not take part in choosing the pack.
  ScopedEnv pack_env("KESTRIN_VESK_RUNTIME_PACK", std::nullopt);

  // A local archive named in the options is used instead of a download.
  {
    InstallHarness harness;
    const auto result = harness.install(profile.row(), {.runtimePackPath = archive.string()});
    ASSERT_TRUE(result.has_value()) << result.error();
    const auto layout = harness.layout(profile.row());
    EXPECT_EQ(nlohmann::json::parse(read_file(*layout.runtimeManifest))["source"],
              archive.string());
    // The blocks share one server and its request log, so their order matters: this block and the
    // next must cause no GET for the pack, or the count of exactly one in the third would not
    // hold.
    EXPECT_TRUE(server.requests("GET", "/pack/p.zip").empty());
  }
  // One of the wrong size fails the size check; no download is tried instead.
  {
    InstallHarness harness;
    const auto wrong = h.dir / "wrong.zip";
    write_file(wrong, "not the pack");
    const auto result = harness.install(profile.row(), {.runtimePackPath = wrong.string()});
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().message, HasSubstr("Windows VESK 运行包大小不匹配（预期 "));
    EXPECT_TRUE(server.requests("GET", "/pack/p.zip").empty());
  }
  // A path that names nothing is passed over silently: the pack is downloaded.
  {
    InstallHarness harness;
    const auto result =
        harness.install(profile.row(), {.runtimePackPath = (h.dir / "none.zip").string()});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(server.requests("GET", "/pack/p.zip").size(), 1u);
  }
  // Every URL failing, the Downloads folder is the last resort.
  {
    InstallHarness harness;
    TempDir user;
    // The file carries the name set as packFilename and the bytes of the served pack, so it is
    // found by name and passes the size and digest checks.
    write_file(user / "Downloads" / "test-pack.zip", read_file(archive));
    ScopedEnv home("USERPROFILE", user.path().string());
    // Comes last in the test because the pack path answers 404 from here on, and the download in
    // the block before needs it working.
    server.serve("/pack/p.zip", {.head_status = 404, .get_status = 404});
    const auto result = harness.install(profile.row());
    ASSERT_TRUE(result.has_value()) << result.error();
    const auto layout = harness.layout(profile.row());
    EXPECT_EQ(nlohmann::json::parse(read_file(*layout.runtimeManifest))["source"],
              (user / "Downloads" / "test-pack.zip").string());
  }
}

}  // namespace
}  // namespace kestrin_test
