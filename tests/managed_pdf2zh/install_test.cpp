// The layout pack installer end to end in the test process: installs of the
// built pack from a loopback server and from a local file, refusals of wrong
// or oversized archives, hostile archives, cancellation in every phase, the
// rollback of a failed replacement, and the bytecode scrub.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include <fmt/core.h>

#include "fakes/mirror_server.h"
#include "install_support.h"
#include "managed_pdf2zh/status.h"
#include "managed_pdf2zh/worker.h"
#include "support/archive_builder.h"
#include "support/scoped_env.h"

namespace kestrin_test {
namespace {

using install::Pdf2zhInstallPhase;

// The cancel tests compare this text both with the returned error and with the stored progress, so
// the installer has to use the same wording in both places.
constexpr const char* kCancelled = "PDF 版面处理组件安装已取消。";

// The cast to unsigned char is needed because std::toupper is undefined for negative values other
// than EOF, and a plain char may be negative.
std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Waits until the recorded event stream has caught up with the install's
// final progress (events travel through a pipe to the recorder).
void wait_for_final_event(InstallRig& rig) {
  // Call this after the install has returned. The phase is read once, so a snapshot taken during
  // the install would name a passing phase and the wait could end too early.
  const auto final_phase = std::string(install::phase_word(rig.registry.snapshot().phase));
  // An ASSERT inside a helper returns from the helper alone. After a timeout the calling test is
  // marked failed but still goes on to its own checks.
  ASSERT_TRUE(rig.wait_until([&] {
    const auto events = rig.progress_events();
    return !events.empty() && events.back()["phase"] == final_phase;
  }));
}

// The fallback path with a plain profile: the first address is not served, so the installer must
// move on to the second and report that one as the source in the result, the events and the
// record.
TEST(Pdf2zhInstall, TheProfilesPackFromTheLoopbackServerAfterAFailingAddress) {
  MirrorServer server;
  server.serve("/pack.tar.gz", {.body = read_file(kPackArchive)});
  const std::array<std::string, 2> urls{server.url("/missing.tar.gz"),
                                        server.url("/pack.tar.gz")};
  const auto profile = profile_with_urls(urls);
  InstallRig rig;

  // The compact text is compared rather than parsed JSON, so the order of the keys and the
  // presence of each null field are checked as well as the values.
  EXPECT_EQ(kestrin_common::strict_json::compact_text(rig.registry.snapshot()),
            R"({"phase":"idle","bytesDone":0,"bytesTotal":0,"sourceUrl":null,)"
            R"("speedBytesPerSec":0,"startedAt":null,"message":"尚未开始安装 PDF 版面处理组件。",)"
            R"("lastError":null})");

  // With empty options the addresses, digest and sizes come from the profile, which is why the
  // record below says customPack false.
  auto result = rig.install({}, profile);
  ASSERT_TRUE(result.has_value()) << result.error();
  // ordered_json keeps the order in which the keys are written here. A plain nlohmann json would
  // sort them by name and the dumped text would no longer match the result's field order.
  EXPECT_EQ(kestrin_common::strict_json::compact_text(*result),
            (nlohmann::ordered_json{{"ready", true},
                 {"installed", true},
                 {"phase", "done"},
                 {"bytesDone", built_size()},
                 {"bytesTotal", built_size()},
                 {"sourceUrl", urls[1]},
                 {"message", "PDF 版面处理组件已安装。"},
                 {"manifestPath", rig.layout().manifest_path.string()}}
                 .dump()));

  wait_for_final_event(rig);
  const auto events = rig.progress_events();
  std::vector<std::string> phases;
  std::vector<std::string> messages;
  for (const auto& e : events) {
    // Repeats in a row collapse into one entry, since a phase can report several times:
    // downloading, downloading, verifying becomes downloading, verifying. A phase that came back
    // later would appear twice and fail the comparison.
    if (phases.empty() || phases.back() != e["phase"]) phases.push_back(e["phase"]);
    messages.push_back(e["message"]);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"preflight", "downloading", "verifying",
                                              "extracting", "done"}));
  // The search ignores position, because progress messages with byte counts may lie between the
  // two address announcements.
  EXPECT_NE(std::find(messages.begin(), messages.end(), "正在获取 PDF 版面处理组件: " + urls[0]),
            messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "正在尝试备用地址下载 PDF 版面处理组件: " + urls[1]),
            messages.end());
  // The total is known from the profile before the first byte arrives, so the very first event
  // already carries it.
  EXPECT_EQ(events.front()["bytesTotal"], built_size());
  EXPECT_EQ(events.back()["speedBytesPerSec"], 0);
  EXPECT_EQ(events.back()["lastError"], nullptr);

  const auto layout = rig.layout();
  const auto manifest = Json::parse(read_file(layout.manifest_path));
  EXPECT_EQ(manifest["customPack"], false);
  EXPECT_EQ(manifest["sha256"], built_sha());
  EXPECT_EQ(manifest["sourceUrl"], urls[1]);
  // The profile's count and size are optionals that are dereferenced here, so this test needs a
  // profile that records both.
  EXPECT_EQ(manifest["fileCount"], *profile.file_count);
  EXPECT_EQ(manifest["unpackedSizeBytes"], *profile.unpacked_size_bytes);
  // A rough floor against a nearly empty pack. The exact number of files is already covered by
  // fileCount above.
  EXPECT_EQ(tree_listing(layout.pack_dir).size() > 10, true);
  EXPECT_TRUE(leftovers(layout).empty());
  // The archive stays in the downloads directory until the next install.
  EXPECT_TRUE(fs::exists(layout.downloads_dir / "kestrin-pdf2zh-linux-x64.tar.gz"));
  EXPECT_EQ(managed_pdf2zh::status::build_static_status(*rig.app)->ready, true);
  // A fresh worker is warmed afterwards, on the installed pack.
  EXPECT_TRUE(rig.wait_until([&] { return rig.worker_state_name() == "ready"; }));

  // Ready and no repair: the answer comes at once, without a request.
  const auto gets = server.requests().size();
  // The options leave repair unset, which is what allows the installer to stop at a pack that is
  // already ready.
  auto again = rig.install({}, profile);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_FALSE(again->installed);
  EXPECT_TRUE(again->ready);
  EXPECT_EQ(again->message, "PDF 版面处理已就绪，跳过安装。");
  // No address was used, so none is reported, although the profile still lists two.
  EXPECT_EQ(again->source_url, std::nullopt);
  // An unchanged total over all requests shows that not even the failing first address was tried
  // again.
  EXPECT_EQ(server.requests().size(), gets);
  // The stored progress and the returned result word this case differently: the result says the
  // install was skipped, the registry just says that the pack is ready.
  EXPECT_EQ(rig.registry.snapshot().message, "PDF 版面处理已就绪。");
}

// A local archive without a digest is admitted here because it is the build's own pack. It still
// counts as a custom source, with no expected size.
TEST(Pdf2zhInstall, TheBuildsOwnPackFromALocalFileInstallsWithoutADigest) {
  InstallRig rig;
  Pdf2zhInstallOptions options;
  // Every leading repetition of the scheme is dropped.
  options.pack_url = "file://" + file_url(kPackArchive);
  auto result = rig.install(options);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->installed);
  EXPECT_EQ(result->bytes_done, 0u);  // no expected size for a custom source
  // The source is reported exactly as the caller gave it, with the scheme doubled. Dropping the
  // repetitions affects how the file is found, not what is shown.
  EXPECT_EQ(result->source_url, options.pack_url);

  wait_for_final_event(rig);
  const auto events = rig.progress_events();
  // The copy is a passing step, so its event has to be looked up in the stream; the final progress
  // no longer shows it.
  const auto copied = std::find_if(events.begin(), events.end(), [](const Json& e) {
    return e["message"] == "已复制本地 PDF 版面处理组件。";
  });
  ASSERT_NE(copied, events.end());
  // The copy counts the real bytes of the file, so these figures are filled in even though the
  // final result above reports zero bytes done.
  EXPECT_EQ((*copied)["bytesDone"], built_size());
  EXPECT_EQ((*copied)["bytesTotal"], built_size());

  const auto manifest = Json::parse(read_file(rig.layout().manifest_path));
  // customPack describes where the archive came from, not what is in it: the digest below equals
  // the built pack's and the flag is still true.
  EXPECT_EQ(manifest["customPack"], true);
  EXPECT_EQ(manifest["sha256"], built_sha());
  // The record keeps the size that was expected, not the one measured, and a custom source without
  // packSizeBytes has none.
  EXPECT_EQ(manifest["sizeBytes"], nullptr);
  EXPECT_TRUE(rig.layout().managed_pack_ready(managed_pdf2zh::profile::current_profile()));
}

// One refused install: how to set the options, and the message that must come back. Both are
// functions taking the server, because its addresses are known only once it runs.
struct Refusal {
  std::string name;
  std::function<void(Pdf2zhInstallOptions&, const MirrorServer&)> options;
  // The whole message, or its start and end when a number in it depends on
  // how the transfer was cut into chunks.
  std::function<std::string(const MirrorServer&)> message;
  // Left empty, the whole message must equal the expected text. The default lets most cases leave
  // this field out.
  std::string message_end = {};
};

// Each case changes one thing about an otherwise acceptable request, so the message shows which
// check refused it. Afterwards the failed progress must carry the same text and the disk must hold
// neither archive nor pack.
TEST(Pdf2zhInstall, WrongOrOversizedArchivesAreRefusedAndLeaveNothingBehind) {
  MirrorServer server;
  const auto body = read_file(kPackArchive);
  server.serve("/pack.tar.gz", {.body = body});
  // Without an announced length the installer cannot refuse the transfer from the head, so the
  // limit has to take effect while the bytes are being counted.
  server.serve("/no-length.tar.gz", {.body = body, .get_omits_length = true});
  const std::string real = built_sha();
  const std::string zeros(64, '0');
  // The lambdas hold references to the digests above, so those strings must outlive this table.
  const std::vector<Refusal> cases = {
      {"wrong digest",
       [&](auto& o, auto& s) {
         o.pack_url = s.url("/pack.tar.gz");
         o.pack_sha256 = zeros;
       },
       [&](auto&) {
         // The expected digest is printed as the caller wrote it and the actual one as lower-case
         // hex, which is what the next case depends on.
         return fmt::format("PDF 版面处理组件校验失败（预期 {}，实际 {}）。", zeros, real);
       }},
      {"upper-case digest",
       [&](auto& o, auto& s) {
         o.pack_url = s.url("/pack.tar.gz");
         // The digest is compared as text, letter case included: the right digest in capitals is
         // refused just like a wrong one.
         o.pack_sha256 = upper(real);
       },
       [&](auto&) {
         return fmt::format("PDF 版面处理组件校验失败（预期 {}，实际 {}）。", upper(real), real);
       }},
      {"wrong size",
       [&](auto& o, auto& s) {
         o.pack_url = s.url("/pack.tar.gz");
         o.pack_sha256 = real;
         // One byte too many is enough for a mismatch, while the digest is correct, so the size is
         // the only reason left to refuse.
         o.pack_size_bytes = built_size() + 1;
       },
       [&](auto&) {
         return fmt::format("PDF 版面处理组件大小不匹配（预期 {}，实际 {}）。", built_size() + 1,
                            built_size());
       }},
      {"declared size over the limit",
       [&](auto& o, auto& s) {
         o.pack_url = s.url("/pack.tar.gz");
         o.pack_sha256 = real;
         // The smallest declared size over the limit: 681574401 against 681574400. The caller's
         // number alone is enough for the refusal, whatever the server would send.
         o.pack_size_bytes = 681574401;
       },
       [&](auto&) {
         return std::string(
             "PDF 版面处理组件声明大小超过安全上限（681574401 > 681574400 bytes）。");
       }},
      {"announced length over the limit",
       [&](auto& o, auto& s) {
         o.pack_url = s.url("/pack.tar.gz");
         o.pack_sha256 = real;
         // The download limit is the declared size plus 65536, so 1000 gives 66536 bytes. The
         // built archive is larger than that, and the length announced by the server gives it
         // away.
         o.pack_size_bytes = 1000;
       },
       [&](auto&) { return std::string("PDF 版面处理组件下载超过安全上限（上限 66536 bytes）。"); }},
      {"body without a length runs over the limit",
       [&](auto& o, auto& s) {
         o.pack_url = s.url("/no-length.tar.gz");
         o.pack_sha256 = real;
         // The same limit of 66536 as in the case before, now reached while receiving. The message
         // names the count at which the transfer stopped, and that varies with the chunks, so only
         // its start and end are fixed.
         o.pack_size_bytes = 1000;
       },
       [&](auto&) { return std::string("PDF 版面处理组件下载超过安全上限（"); },
       " > 66536 bytes）。"},
      {"network source without a digest",
       [&](auto& o, auto& s) { o.pack_url = s.url("/pack.tar.gz"); },
       [&](auto&) {
         return std::string(
             "自定义 PDF 版面处理组件下载地址必须同时提供 SHA-256（packSha256 或 "
             "KESTRIN_PDF2ZH_PACK_SHA256），否则无法确认下载内容未被篡改。本地 file:// "
             "组件包须是本版本的官方组件包或带有效签名。");
       }},
      {"missing local archive",
       [&](auto& o, auto&) { o.pack_url = "file:///nonexistent/kestrin-pack.tar.gz"; },
       [&](auto&) {
         // The reason after the colon is the system's own text for a missing file.
         return std::string("无法读取本地 PDF 版面处理组件: No such file or directory");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new application and data directory for each case, so anything found on disk afterwards was
    // left by this case.
    InstallRig rig;
    Pdf2zhInstallOptions options;
    c.options(options, server);
    // The server is shared and its request log grows from case to case, so the count has to be
    // taken right before the install.
    const auto before = server.requests("GET", "/pack.tar.gz").size();
    auto result = rig.install(options);
    ASSERT_FALSE(result.has_value());
    const auto expected = c.message(server);
    if (c.message_end.empty()) {
      EXPECT_EQ(result.error().message, expected);
    } else {
      EXPECT_TRUE(result.error().message.starts_with(expected)) << result.error();
      EXPECT_TRUE(result.error().message.ends_with(c.message_end)) << result.error();
    }
    // The registry must agree with the returned error: message and last error both repeat it, and
    // the speed drops back to zero so that no stale rate stays on display.
    const auto progress = rig.registry.snapshot();
    EXPECT_EQ(progress.phase, Pdf2zhInstallPhase::Failed);
    EXPECT_EQ(progress.message, result.error().message);
    EXPECT_EQ(progress.last_error, result.error().message);
    EXPECT_EQ(progress.speed_bytes_per_sec, 0u);
    const auto layout = rig.layout();
    EXPECT_TRUE(leftovers(layout).empty());
    EXPECT_FALSE(fs::exists(layout.downloads_dir / "kestrin-pdf2zh-linux-x64.tar.gz"));
    EXPECT_FALSE(fs::exists(layout.pack_dir));
    // The other cases with this address may fetch the archive before they are refused. This one
    // must be turned down before any GET goes out.
    if (c.name == "network source without a digest") {
      EXPECT_EQ(server.requests("GET", "/pack.tar.gz").size(), before);
    }
  }

  // Every address failing: only the last one's message is reported.
  InstallRig rig;
  server.serve("/busy.tar.gz", {.get_status = 503});
  const std::array<std::string, 2> urls{server.url("/gone.tar.gz"), server.url("/busy.tar.gz")};
  // The first address is not served and the second answers 503, so a message about the first one
  // here would mean that the errors are kept in the wrong order.
  auto failed = rig.install({}, profile_with_urls(urls));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "下载 PDF 版面处理组件返回 HTTP 503");
}

// One rig makes two attempts: an unusable proxy address ends the first, and the second must go
// through the proxy to succeed.
TEST(Pdf2zhInstall, TheProxyOptionCarriesTheDownload) {
  MirrorServer proxy;
  proxy.serve("/releases/pack.tar.gz", {.body = read_file(kPackArchive)});
  InstallRig rig;
  Pdf2zhInstallOptions options;
  // The .invalid top-level domain is reserved and does not resolve, so the download can succeed
  // only if the proxy carries it.
  options.pack_url = "http://packs.kestrin.invalid/releases/pack.tar.gz";
  options.pack_sha256 = built_sha();
  options.proxy_url = "ftp://" + std::to_string(proxy.port());
  auto refused = rig.install(options);
  ASSERT_FALSE(refused.has_value());
  // Only the start is compared; the detail that follows is left open.
  EXPECT_TRUE(refused.error().message.starts_with("PDF 版面处理组件代理 URL 无效: "))
      << refused.error();

  // The blanks on both sides are deliberate: the option is trimmed before it is used.
  options.proxy_url = "  http://127.0.0.1:" + std::to_string(proxy.port()) + " ";
  auto result = rig.install(options);
  ASSERT_TRUE(result.has_value()) << result.error();
  const auto gets = proxy.requests("GET", "/releases/pack.tar.gz");
  // Exactly one GET over both attempts, so the refused one did not reach the proxy's archive.
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_TRUE(gets[0].via_proxy);
  // The proxy receives the name of the target host, which shows that the client did not try to
  // resolve it first.
  EXPECT_EQ(gets[0].proxy_host, "packs.kestrin.invalid");
}

// The archive is genuine in all three blocks and the profile's record of it is falsified, so a
// refusal can only come from comparing the unpacked result with that record.
TEST(Pdf2zhInstall, TheProfilesArchiveMustUnpackToItsRecordedSizeAndCount) {
  const std::array<std::string, 2> urls{file_url(kPackArchive), ""};
  const auto& base = managed_pdf2zh::profile::current_profile();
  {
    auto profile = profile_with_urls(urls);
    profile.unpacked_size_bytes = *base.unpacked_size_bytes + 1;
    profile.file_count = *base.file_count + 1;  // the size is compared first
    InstallRig rig;
    auto result = rig.install({}, profile);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message,
              fmt::format("PDF 版面处理组件解压体积不匹配（预期 {}，实际 {}）。",
                          *base.unpacked_size_bytes + 1, *base.unpacked_size_bytes));
    EXPECT_TRUE(leftovers(rig.layout()).empty());
    EXPECT_FALSE(fs::exists(rig.layout().pack_dir));
    // The archive had arrived in full with the right digest, and it is still thrown away because
    // what it unpacked to did not match.
    EXPECT_TRUE(fs::is_empty(rig.layout().downloads_dir));
  }
  {
    auto profile = profile_with_urls(urls);
    // The size is left correct here, so the check passes the size comparison and reaches the file
    // count.
    profile.file_count = *base.file_count + 1;
    InstallRig rig;
    auto result = rig.install({}, profile);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message,
              fmt::format("PDF 版面处理组件文件数不匹配（预期 {}，实际 {}）。",
                          *base.file_count + 1, *base.file_count));
  }
  {
    // The same archive as a custom source is judged by its digest alone.
    auto profile = profile_with_urls(urls);
    // The same wrong count that was refused above. It must not matter once the caller names the
    // source.
    profile.file_count = *base.file_count + 1;
    InstallRig rig;
    Pdf2zhInstallOptions options;
    options.pack_url = file_url(kPackArchive);
    options.pack_sha256 = built_sha();
    auto result = rig.install(options, profile);
    ASSERT_TRUE(result.has_value()) << result.error();
  }
}

// Both blocks run against an installed pack and a server that must see no request, so the refusals
// have to come from the calculation alone.
TEST(Pdf2zhInstall, DiskSpaceIsCheckedBeforeAnythingIsFetched) {
  MirrorServer server;
  server.serve("/pack.tar.gz", {.body = read_file(kPackArchive)});
  const std::array<std::string, 2> urls{server.url("/pack.tar.gz"), ""};
  InstallRig rig;
  const auto layout = install_built_pack(rig.local_data_dir());
  // Measured before the attempts, since the refusal has to quote exactly this number as the space
  // the existing pack keeps.
  const auto existing = *install::directory_regular_file_bytes(layout.pack_dir);
  {
    // A pack that unpacks to an exabyte does not fit; the installed one is
    // named and not counted as free.
    auto profile = profile_with_urls(urls);
    profile.unpacked_size_bytes = 1ull << 60;
    Pdf2zhInstallOptions options;
    // The installed pack is ready, so without repair the installer would answer at once and the
    // space check would not be reached.
    options.repair = true;
    auto result = rig.install(options, profile);
    ASSERT_FALSE(result.has_value());
    // The space needed is the unpacked size plus the archive itself plus a fixed 268435456 bytes.
    // The free space that follows it in the message depends on the machine and is not compared.
    const auto required = (1ull << 60) + built_size() + 268435456ull;
    EXPECT_TRUE(result.error().message.starts_with(
        fmt::format("PDF 版面处理组件安装空间不足：需要至少 {} bytes 可用空间，当前为 ", required)))
        << result.error();
    EXPECT_TRUE(result.error().message.ends_with(
        fmt::format("（现有 pack {} bytes 会保留到新 pack 完整安装）。", existing)))
        << result.error();
  }
  {
    auto profile = profile_with_urls(urls);
    // The largest 64-bit value, so adding anything wraps around. With the archive size added it
    // would become built_size() - 1, a small number that could pass as fitting; the overflow must
    // be reported instead.
    profile.unpacked_size_bytes = ~0ull;
    Pdf2zhInstallOptions options;
    options.repair = true;
    auto result = rig.install(options, profile);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "PDF 版面处理组件磁盘空间计算溢出。");
  }
  EXPECT_TRUE(server.requests().empty());
  // Neither refusal touched the pack that was there before.
  EXPECT_TRUE(layout.managed_pack_ready(managed_pdf2zh::profile::current_profile()));
}

// Each archive holds one kind of entry that must stop the extraction, and the exact message shows
// that the intended rule caught it. The checks afterwards look for anything written despite the
// refusal.
TEST(Pdf2zhInstall, HostileArchivesWriteNothingOutsideTheStagingDirectory) {
  using ar = kestrin_common::archive::Format;
  struct Hostile {
    const char* name;
    std::vector<Item> items;
    std::string message;
  };
  std::vector<Item> many;
  // The loop includes its upper bound, so it makes 24810 entries, one more than the 24809 allowed.
  for (int i = 0; i <= 24809; ++i) many.push_back(file("linux-x64/f" + std::to_string(i), ""));
  // A path below a symlink is refused even when the link stays inside the pack, as "." does here.
  // The numbers 3 and 6 in the messages are the tar entry types for a character device and a FIFO.
  const std::vector<Hostile> corpus = {
      {"dot-dot", {file("linux-x64/bin/pdf2zh", "x"), file("linux-x64/../../escape.txt", "x")},
       "archive 路径越界: linux-x64/../../escape.txt"},
      {"absolute", {file("/tmp/kestrin-escape.txt", "x")}, "archive 路径越界: /tmp/kestrin-escape.txt"},
      {"symlink out", {symlink("linux-x64/out", "../../../outside")},
       "archive link 目标越界: ../../../outside"},
      {"absolute symlink", {symlink("linux-x64/out", "/tmp")},
       "archive link 使用绝对目标: linux-x64/out -> /tmp"},
      {"through a symlink", {symlink("linux-x64/a", "."), file("linux-x64/a/b", "x")},
       "archive 路径经过 symlink，拒绝解压: linux-x64/a/b"},
      {"hard link out", {file("x", "x"), hardlink("linux-x64/hl", "../x")},
       "archive link 目标越界: ../x"},
      {"device", {{Item::CharDevice, "linux-x64/null", "", 0644}},
       "tar.gz 包含不允许的目录项类型 3: linux-x64/null"},
      {"fifo", {{Item::Fifo, "linux-x64/pipe", "", 0644}},
       "tar.gz 包含不允许的目录项类型 6: linux-x64/pipe"},
      {"too many files", many, "archive 文件数超过安全上限（24810 > 24809）。"},
  };
  for (const auto& h : corpus) {
    SCOPED_TRACE(h.name);
    InstallRig rig;
    const fs::path archive = rig.dir / "hostile.tar.gz";
    build(archive, ar::TarGz, h.items);
    // Created empty before the install, so that anything found in it later can only have been put
    // there by the unpacking.
    const fs::path outside = rig.dir / "outside";
    fs::create_directories(outside);
    Pdf2zhInstallOptions options;
    // The pinned digest gets the archive past the source check. Without it the refusal would come
    // earlier and the extraction rules would not be tested.
    use_pinned_local_archive(options, archive);
    auto result = rig.install(options);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, h.message);
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists("/tmp/kestrin-escape.txt"));
    const auto layout = rig.layout();
    // The staging directory goes as a whole, including entries that were unpacked before the bad
    // one was reached.
    EXPECT_FALSE(fs::exists(layout.root / "extract-staging"));
    EXPECT_FALSE(fs::exists(layout.pack_dir));
    // The refused archive is not kept in the downloads folder.
    EXPECT_TRUE(fs::is_empty(layout.downloads_dir));
    // Nothing named like an entry appeared anywhere under the test's directory.
    for (const auto& entry : fs::recursive_directory_iterator(rig.dir.path())) {
      EXPECT_NE(entry.path().filename(), "escape.txt") << entry.path();
    }
  }
}

// The request is made from inside a progress event of the phase under test, so it lands in that
// phase without depending on timing.
TEST(Pdf2zhInstall, CancelInEachPhaseKeepsTheInstalledPack) {
  for (const std::string phase : {"preflight", "downloading", "verifying", "extracting"}) {
    SCOPED_TRACE(phase);
    InstallRig rig;
    install_built_pack(rig.local_data_dir());
    const auto layout = rig.layout();
    // The record is kept separately because tree_listing leaves manifest.json out; the tree
    // comparison alone would miss a changed record.
    const auto manifest_before = read_file(layout.manifest_path);
    const auto tree_before = tree_listing(layout.pack_dir);
    bool asked = false;
    rig.set_listener([&](const std::string& event, const Json& payload) {
      // A phase can send several events, and the flag limits the request to the first of them.
      if (event == install::kProgressEvent.name && payload["phase"] == phase && !asked) {
        asked = true;
        // The answer must be true already in preflight: the install is registered before it sends
        // its first event.
        EXPECT_TRUE(managed_pdf2zh::cancel_pdf2zh_install(rig.registry).cancelled);
      }
    });
    Pdf2zhInstallOptions options;
    // Needed because the pack is ready; without repair the install would be skipped and there
    // would be nothing to cancel.
    options.repair = true;
    options.pack_url = file_url(kPackArchive);
    auto result = rig.install(options);
    // The listener refers to locals of this loop pass, so it is removed before they go out of
    // scope.
    rig.set_listener(nullptr);
    ASSERT_FALSE(result.has_value());
    // Equality covers the error code as well as the text, so a cancel reported as an ordinary
    // failure would not pass.
    EXPECT_EQ(result.error(),
              kestrin_common::Error(kestrin_common::ErrorCode::Cancelled, kCancelled));
    const auto progress = rig.registry.snapshot();
    EXPECT_EQ(progress.phase, Pdf2zhInstallPhase::Cancelled);
    EXPECT_EQ(progress.message, kCancelled);
    EXPECT_EQ(progress.speed_bytes_per_sec, 0u);
    EXPECT_EQ(read_file(layout.manifest_path), manifest_before);
    EXPECT_EQ(tree_listing(layout.pack_dir), tree_before);
    EXPECT_TRUE(leftovers(layout).empty());
    wait_for_final_event(rig);
    // The install has answered: nothing is left to cancel.
    const auto none = managed_pdf2zh::cancel_pdf2zh_install(rig.registry);
    EXPECT_FALSE(none.cancelled);
    EXPECT_EQ(none.message, "当前没有正在进行的 PDF 版面处理组件安装任务。");
  }
}

// The late case of a cancel: the old pack has already been moved aside, so keeping it means moving
// it back rather than just stopping.
TEST(Pdf2zhInstall, CancelAfterTheSwapRestoresThePreviousPack) {
  InstallRig rig;
  install_built_pack(rig.local_data_dir());
  const auto layout = rig.layout();
  const auto manifest_before = read_file(layout.manifest_path);
  const auto tree_before = tree_listing(layout.pack_dir);
  // The extra file makes the new tree differ from the old one. With identical trees the comparison
  // at the end could not tell a rollback from a finished swap.
  const auto v2 = derived_pack(rig.dir / "v2", rig.dir / "v2.tar.gz", [](const fs::path& pack) {
    write_file(pack / "VERSION-2", "two");
  });
  // The request arrives while the new pack is being moved in: the scrub that
  // follows notices it.
  install::set_activation_hook([&](install::ActivationStep step) {
    // The hook returns 0 for each step, so no fault is simulated and the cancel request is the
    // sole reason for the rollback.
    if (step == install::ActivationStep::MoveIn) managed_pdf2zh::cancel_pdf2zh_install(rig.registry);
    return 0;
  });
  Pdf2zhInstallOptions options;
  options.repair = true;
  use_pinned_local_archive(options, v2);
  auto result = rig.install(options);
  // The hook is set for the whole process and refers to this rig, so it has to be cleared before
  // the test ends.
  install::set_activation_hook(nullptr);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            kestrin_common::Error(kestrin_common::ErrorCode::Cancelled, kCancelled));
  EXPECT_EQ(rig.registry.snapshot().phase, Pdf2zhInstallPhase::Cancelled);
  EXPECT_EQ(read_file(layout.manifest_path), manifest_before);
  EXPECT_EQ(tree_listing(layout.pack_dir), tree_before);
  EXPECT_TRUE(leftovers(layout).empty());
}

// A mirror (or a proxy) that sends its head and some bytes and then nothing
// is given up after the stall time, and the next address installs the pack;
// the bytes that did arrive were shown.
TEST(Pdf2zhInstall, AStalledMirrorIsGivenUpForTheNextAddress) {
  MirrorServer server;
  const auto body = read_file(kPackArchive);
  // The server sends 1000 bytes of the archive and then goes quiet with the connection open, so
  // neither an error nor an end of data tells the client to stop.
  server.serve("/stalled.tar.gz", {.body = body, .stall_after = 1000});
  server.serve("/pack.tar.gz", {.body = body});
  const std::array<std::string, 2> urls{server.url("/stalled.tar.gz"), server.url("/pack.tar.gz")};
  InstallRig rig;
  // Short, but not so short that a healthy transfer paused by a loaded machine
  // counts as stalled: the limit holds for every address, the good one too.
  rig.registry.stall_timeout = std::chrono::seconds(5);
  auto result = rig.install({}, profile_with_urls(urls));
  ASSERT_TRUE(result.has_value()) << result.error();
  // The result names the address that delivered the pack, not the first one that began to send.
  EXPECT_EQ(result->source_url, urls[1]);
  wait_for_final_event(rig);
  bool stalled_bytes_shown = false;
  for (const auto& e : rig.progress_events()) {
    // Both conditions are needed: the count must belong to the stalled address, as the second
    // transfer reports counts of its own.
    if (e["sourceUrl"] == urls[0] && e["bytesDone"] == 1000) stalled_bytes_shown = true;
  }
  EXPECT_TRUE(stalled_bytes_shown);
  server.release_stalls();
}

// Covers three things on one registry: a second install is refused while the first is running, a
// cancel ends a transfer that receives nothing, and the registry accepts a new install afterwards.
TEST(Pdf2zhInstall, AStalledDownloadIsCancelledPromptly) {
  MirrorServer server;
  const auto body = read_file(kPackArchive);
  server.serve("/pack.tar.gz", {.body = body, .stall_after = 200000});
  InstallRig rig;
  Pdf2zhInstallOptions options;
  options.pack_url = server.url("/pack.tar.gz");
  options.pack_sha256 = built_sha();
  // The install runs on its own thread and refers to the rig and the options. The future is
  // declared after them, so if an ASSERT leaves the test early, its destructor waits for the
  // install before they are destroyed.
  auto running = std::async(std::launch::async, [&] { return rig.install(options); });
  const auto partial = rig.layout().downloads_dir / "kestrin-pdf2zh-linux-x64.tar.gz.part";
  // Exactly 200000 bytes on disk means that all the server will send has been written and the
  // transfer is now waiting. While the file does not exist, the error_code overload returns the
  // largest value instead of throwing, so the wait goes on.
  ASSERT_TRUE(rig.wait_until([&] {
    std::error_code ec;
    return fs::file_size(partial, ec) == 200000;
  }));
  // A second install while the first one runs is refused at once, with no
  // event and no change to the running one. Only events emitted on this
  // thread can come from the refused call; the running install emits on its
  // own.
  std::atomic<int> emitted{0};
  const auto this_thread = std::this_thread::get_id();
  rig.set_listener([&](const std::string&, const Json&) {
    // The counter is atomic because the listener can be called from the running install's thread
    // as well as from this one.
    if (std::this_thread::get_id() == this_thread) ++emitted;
  });
  auto refused = rig.install(options);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kestrin_common::Error(kestrin_common::ErrorCode::Busy,
                                                   "已有 PDF 版面处理组件安装任务在进行中。"));
  EXPECT_EQ(emitted.load(), 0);
  rig.set_listener(nullptr);
  // The refused call must not have overwritten the shared progress with a preflight entry of its
  // own.
  EXPECT_EQ(rig.registry.snapshot().phase, Pdf2zhInstallPhase::Downloading);

  // The clock starts before the request, so the measured time includes the whole cancel and cannot
  // come out too short.
  const auto asked = std::chrono::steady_clock::now();
  const auto cancel = managed_pdf2zh::cancel_pdf2zh_install(rig.registry);
  // True means that the request was accepted, not that the install has ended; that is known only
  // when get() returns below.
  EXPECT_TRUE(cancel.cancelled);
  EXPECT_EQ(cancel.message, "已请求取消 PDF 版面处理组件安装。");
  auto result = running.get();
  const auto waited = std::chrono::steady_clock::now() - asked;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            kestrin_common::Error(kestrin_common::ErrorCode::Cancelled, kCancelled));
  // The server never sends again: only the flag can have ended the transfer.
  // The bound is generous for a loaded machine; the client looks at the flag
  // every 50 ms (see the install benchmark for the measured figure).
  EXPECT_LT(waited, std::chrono::seconds(30));
  // The partial file is deleted, so the next install does not find 200000 bytes of an abandoned
  // transfer.
  EXPECT_FALSE(fs::exists(partial));
  wait_for_final_event(rig);
  const auto last = rig.progress_events().back();
  EXPECT_EQ(last["phase"], "cancelled");
  EXPECT_EQ(last["speedBytesPerSec"], 0);
  EXPECT_EQ(last["message"], kCancelled);

  // A new install after the cancelled one is accepted and starts afresh.
  const auto cancelled_at = rig.registry.snapshot().started_at;
  Pdf2zhInstallOptions local;
  local.pack_url = file_url(kPackArchive);
  // The same rig and registry are used on purpose: the cancelled flag of the first install must
  // not carry over to this one.
  auto again = rig.install(local);
  ASSERT_TRUE(again.has_value()) << again.error();
  const auto progress = rig.registry.snapshot();
  EXPECT_EQ(progress.phase, Pdf2zhInstallPhase::Done);
  EXPECT_EQ(progress.last_error, std::nullopt);
  EXPECT_TRUE(progress.started_at.has_value());
  // The start times are decimal strings and are compared as numbers. Equality is allowed because
  // both installs may start within the same clock tick.
  EXPECT_GE(std::stoull(*progress.started_at), std::stoull(*cancelled_at));
}

// Failures on both sides of the swap: a malformed pack is refused while the worker keeps running,
// and two faults after the move must bring the old pack back in a state that can start a worker
// again.
TEST(Pdf2zhInstall, AFailedReplacementBringsTheWorkingPackBackAndItStillRuns) {
  InstallRig rig;
  install_built_pack(rig.local_data_dir());
  const auto layout = rig.layout();
  const auto manifest_before = read_file(layout.manifest_path);
  const auto tree_before = tree_listing(layout.pack_dir);
  // The worker is started first so that its state afterwards shows whether an attempt touched the
  // installed pack: still ready if not, idle if the swap had begun.
  ASSERT_EQ(managed_pdf2zh::worker::prewarm_worker(*rig.app), true);

  // A pack without its layout model is refused before anything is swapped.
  const auto no_model = derived_pack(rig.dir / "nm", rig.dir / "nm.tar.gz", [](const fs::path& p) {
    fs::remove(p / "models" / managed_pdf2zh::layout::kModelFileName);
  });
  Pdf2zhInstallOptions options;
  options.repair = true;
  use_pinned_local_archive(options, no_model);
  auto refused = rig.install(options);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "PDF 版面处理组件结构不正确，缺少 models/doclayout_yolo_docstructbench_imgsz1024.onnx");
  EXPECT_EQ(rig.worker_state_name(), "ready");  // not touched: nothing was replaced

  // A pack that is swapped in but whose install record cannot be written
  // (before its temporary file exists) or cannot be put in place (after).
  const auto v2 = derived_pack(rig.dir / "v2", rig.dir / "v2.tar.gz", [](const fs::path& pack) {
    write_file(pack / "VERSION-2", "two");
  });
  use_pinned_local_archive(options, v2);
  const std::vector<std::pair<install::ActivationStep, std::string>> faults = {
      {install::ActivationStep::ManifestTemp,
       "无法创建 PDF 组件安装记录临时文件: Input/output error"},
      {install::ActivationStep::ManifestReplace, "无法激活 PDF 组件安装记录: Input/output error"},
  };
  for (const auto& [faulty, message] : faults) {
    SCOPED_TRACE(message);
    // A value other than 0 from the hook makes that step fail with this errno; EIO is what puts
    // "Input/output error" at the end of the expected messages.
    install::set_activation_hook(
        [faulty](install::ActivationStep step) { return step == faulty ? EIO : 0; });
    auto failed = rig.install(options);
    install::set_activation_hook(nullptr);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, message);
    // The new pack was already in place when the record failed, so the old record and the old tree
    // have to come back together.
    EXPECT_EQ(read_file(layout.manifest_path), manifest_before);
    EXPECT_EQ(tree_listing(layout.pack_dir), tree_before);
    // No temporary record and no rollback copy stay behind.
    EXPECT_TRUE(leftovers(layout).empty()) << testing::PrintToString(leftovers(layout));
    // The warm worker was stopped before the swap and is not restarted by a
    // failure; the restored pack starts a new one.
    EXPECT_EQ(rig.worker_state_name(), "idle");
    // Starting a worker proves more than matching files: the restored pack actually runs. It also
    // gives the next pass a warm worker to stop.
    ASSERT_EQ(managed_pdf2zh::worker::prewarm_worker(*rig.app), true);
    EXPECT_EQ(rig.worker_state_name(), "ready");
    EXPECT_EQ(managed_pdf2zh::status::build_static_status(*rig.app)->ready, true);
  }
}

// Removing the old pack comes after the commit, so a failure there may leave files behind but must
// not undo the new pack.
TEST(Pdf2zhInstall, AnOldPackThatCannotBeRemovedDoesNotFailTheInstall) {
  InstallRig rig;
  install_built_pack(rig.local_data_dir());
  const auto layout = rig.layout();
  const auto v2 = derived_pack(rig.dir / "v2", rig.dir / "v2.tar.gz", [](const fs::path& pack) {
    write_file(pack / "VERSION-2", "two");
  });
  // Taken from the directory the archive was packed from, so it describes the new pack
  // independently of the installer.
  const auto v2_listing = tree_listing(rig.dir / "v2" / "linux-x64");
  install::set_activation_hook([](install::ActivationStep step) {
    // EACCES at this one step simulates an old pack whose removal is denied; the other steps run
    // normally.
    return step == install::ActivationStep::RemoveBackup ? EACCES : 0;
  });
  Pdf2zhInstallOptions options;
  options.repair = true;
  use_pinned_local_archive(options, v2);
  auto result = rig.install(options);
  install::set_activation_hook(nullptr);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->message, "PDF 版面处理组件已安装。");
  EXPECT_EQ(tree_listing(layout.pack_dir), v2_listing);
  // The old pack stays under a name that marks it for removal, never as a
  // rollback copy: the next start removes it and keeps the new pack.
  const auto left = leftovers(layout);
  ASSERT_EQ(left.size(), 1u);
  // The name decides what the next start does with the directory. Under a ".previous-" name it
  // would count as a rollback copy.
  EXPECT_TRUE(left[0].starts_with(".linux-x64.discard-")) << left[0];
  // The recovery answers false here while still clearing the directory; the checks that follow
  // show that the new pack stayed in place.
  EXPECT_FALSE(install::recover_interrupted_activation(layout));
  EXPECT_TRUE(leftovers(layout).empty());
  EXPECT_EQ(tree_listing(layout.pack_dir), v2_listing);
  EXPECT_TRUE(layout.managed_pack_ready(managed_pdf2zh::profile::current_profile()));
}

// The bytecode is planted at several depths, next to names that merely look similar, to pin down
// both what is removed and what must survive.
TEST(Pdf2zhInstall, PythonBytecodeIsScrubbedAndNothingElse) {
  InstallRig rig;
  const auto pack = derived_pack(rig.dir / "w", rig.dir / "pyc.tar.gz", [](const fs::path& p) {
    write_file(p / "pdf2zh/__pycache__/kestrin_engine.cpython-311.pyc", "bytecode");
    write_file(p / "pdf2zh/stray.pyc", "bytecode");
    // The suffix is matched with its letter case, so .PYC stays, and .pyo on the next line is a
    // different suffix that stays as well.
    write_file(p / "pdf2zh/upper.PYC", "kept");
    write_file(p / "pdf2zh/optimised.pyo", "kept");
    write_file(p / "pdf2zh/deep/er/__pycache__/x.pyc", "bytecode");
  });
  Pdf2zhInstallOptions options;
  use_pinned_local_archive(options, pack);
  auto result = rig.install(options);
  ASSERT_TRUE(result.has_value()) << result.error();
  const auto dir = rig.layout().pack_dir / "pdf2zh";
  // The cache directory itself goes, not just the files in it, while its parent deep/er is kept
  // although the scrub leaves nothing in it.
  EXPECT_FALSE(fs::exists(dir / "__pycache__"));
  EXPECT_FALSE(fs::exists(dir / "stray.pyc"));
  EXPECT_FALSE(fs::exists(dir / "deep/er/__pycache__"));
  EXPECT_TRUE(fs::exists(dir / "deep/er"));
  EXPECT_EQ(read_file(dir / "upper.PYC"), "kept");
  EXPECT_EQ(read_file(dir / "optimised.pyo"), "kept");
  EXPECT_TRUE(fs::exists(dir / "kestrin_engine.py"));
}

TEST(Pdf2zhInstall, OptionsAreReadStrictly) {
  const auto read = [](const char* text) {
    return kestrin_common::strict_json::read_parsed<install::Pdf2zhInstallOptions>(
        Json::parse(text));
  };
  // An explicit null counts the same as a missing key, and an unknown key is ignored whatever its
  // value.
  auto defaults = read(R"({"repair":null,"packUrl":null,"unknown":[1,2]})");
  ASSERT_TRUE(defaults.has_value()) << defaults.error();
  EXPECT_FALSE(defaults->repair);
  EXPECT_FALSE(defaults->pack_url.has_value());
  auto full = read(R"({"repair":true,"proxyUrl":"http://127.0.0.1:1","packUrl":"file:///p",)"
                   R"("packSha256":"ab","packSizeBytes":12})");
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_TRUE(full->repair);
  EXPECT_EQ(full->proxy_url, "http://127.0.0.1:1");
  EXPECT_EQ(full->pack_size_bytes, 12u);
  // One wrong kind of value each: a negative size, a fractional size, text for a flag and a number
  // for an address. None of them is converted.
  for (const char* bad : {R"({"packSizeBytes":-1})", R"({"packSizeBytes":1.5})",
                          R"({"repair":"yes"})", R"({"packUrl":3})"}) {
    EXPECT_FALSE(read(bad).has_value()) << bad;
  }
}

TEST(Pdf2zhInstall, DownloadLimitsAndTheEnvironment) {
  EXPECT_EQ(*install::archive_download_limit(std::nullopt), 681574400u);
  // 681508864 plus the margin of 65536 is exactly 681574400, the largest declared size that still
  // gets its full margin.
  EXPECT_EQ(*install::archive_download_limit(681508864), 681574400u);
  EXPECT_EQ(*install::archive_download_limit(1000), 66536u);
  // The sum wraps to 0, which would lie below any limit, so the overflow has to be caught before
  // the comparison.
  EXPECT_EQ(install::checked_download_size(~0ull, 1, ~0ull).error(),
            "PDF 版面处理组件下载大小溢出。");
  const auto& profile = managed_pdf2zh::profile::current_profile();
  // A value that is not a whole number from start to end is ignored and the profile's size stays
  // in force. Unlike the address below, the size is not trimmed, so " 12" is ignored too.
  for (const char* value : {"12a", " 12", "-1", ""}) {
    ScopedEnv env("KESTRIN_PDF2ZH_PACK_SIZE_BYTES", value);
    EXPECT_EQ(install::effective_size(profile, {}), profile.size_bytes) << value;
  }
  {
    // A leading plus sign is accepted. The block ends the setting here, because the last check of
    // this test needs the variable to be out of the way.
    ScopedEnv env("KESTRIN_PDF2ZH_PACK_SIZE_BYTES", "+12");
    EXPECT_EQ(install::effective_size(profile, {}), 12u);
  }
  ScopedEnv url("KESTRIN_PDF2ZH_PACK_URL", "  file:///srv/pack.tar.gz ");
  // One address from the environment replaces the profile's whole list, so there is no fallback to
  // the profile's own addresses.
  EXPECT_EQ(*install::effective_urls(profile, {}),
            std::vector<std::string>{"file:///srv/pack.tar.gz"});
  // The profile's digest and size describe the profile's own archive. Once another address is set
  // they no longer apply, so both are empty unless they are given as well.
  EXPECT_EQ(install::effective_sha(profile, {}), std::nullopt);
  EXPECT_EQ(install::effective_size(profile, {}), std::nullopt);
}

}  // namespace
}  // namespace kestrin_test
