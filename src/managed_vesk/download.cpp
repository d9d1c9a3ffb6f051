/*
 * Brings a model file from a list of mirrors to its final path, checks an installed one and clears
 * leftovers. download_model rehashes a partial file, tries the ranked URLs in turn through
 * download_from_mirror, and accepts the result on a SHA-256 match. Three pieces of state travel
 * together: the bytes in the .part file, the Hasher that has consumed them and the offset that
 * counts them. They must describe the same prefix of the model, so a restart has to clear all
 * three. Outcomes separate what another mirror may cure (Failed) from what ends the install
 * (Fatal).
 */
#include "managed_vesk/download.h"

#include <chrono>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "common/atomic_file.h"
#include "common/http_client.h"
#include "common/transfer_rate.h"
#include "managed_vesk/mirrors.h"

namespace managed_vesk::install {

namespace fs = std::filesystem;
namespace http = kestrin_common::http;
using kestrin_common::sha256::Hasher;

// Appends to the whole text instead of using replace_extension, so "m.bin" becomes "m.bin.part"
// and not "m.part".
fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  std::string text = path.native();
  text.append(suffix);
  return fs::path(std::move(text));
}

// Adds to whatever the hasher already holds, so callers pass a fresh one. They must look at the
// cancel flag afterwards, because a cancelled run also comes back as a value and not as an error.
std::expected<std::uint64_t, std::string> rehash_existing_part(const fs::path& path,
                                                               Hasher& hasher,
                                                               const kestrin_common::CancelFlag& cancel) {
  return kestrin_common::sha256::hash_file_into(path, hasher, cancel);
}

VerifyOutcome verify_existing_model(const fs::path& model_file, const RuntimeProfile& profile,
                                    const kestrin_common::CancelFlag& cancel) {
  std::error_code ec;
  // The size comparison costs one stat and spares hashing a large file that cannot match.
  const auto size = fs::file_size(model_file, ec);
  if (ec) return {VerifyOutcome::Kind::Bad, fmt::format("stat 失败: {}", ec.message())};
  if (size != profile.modelSizeBytes) {
    return {VerifyOutcome::Kind::Bad,
            fmt::format("字节数不符（预期 {}，实际 {}）", profile.modelSizeBytes, size)};
  }
  Hasher hasher;
  const auto hashed = rehash_existing_part(model_file, hasher, cancel);
  if (!hashed) return {VerifyOutcome::Kind::Bad, fmt::format("读取失败: {}", hashed.error())};
  // A cancelled hash returns no error, only a digest over part of the file. This test has to come
  // before the comparison, or a good model would be reported as Bad.
  if (cancel.is_cancelled()) return {VerifyOutcome::Kind::Cancelled, {}};
  const auto actual = hasher.hex_digest();
  if (actual != profile.modelSha256) {
    return {VerifyOutcome::Kind::Bad,
            fmt::format("SHA256 不匹配（预期 {}，实际 {}）", profile.modelSha256, actual)};
  }
  return {};
}

namespace {

std::expected<void, std::string> remove_file_if_present(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at the entry itself: a link whose target is gone still counts as present,
  // and the remove below takes the link, not its target.
  const auto status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) return {};
  if (!fs::remove(path, ec) && ec) {
    return std::unexpected(
        fmt::format("删除 {} 失败: {}", kestrin_common::atomic_file::display(path), ec.message()));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> cleanup_download_artifacts(const layout::RuntimeLayout& layout) {
  for (const auto& path : {with_suffix(layout.modelFile, ".part"),
                           with_suffix(layout.modelFile, ".part.broken")}) {
    // The first file that cannot be removed ends the cleanup, and the later ones stay.
    if (auto removed = remove_file_if_present(path); !removed) return removed;
  }
  if (layout.runtimePackDownload) {
    if (auto removed = remove_file_if_present(*layout.runtimePackDownload); !removed) {
      return removed;
    }
  }
  return {};
}

namespace {

// The speed and percentage line of a running download, at most every 100 ms.
class ProgressMeter {
 public:
  ProgressMeter(std::uint64_t offset, std::uint64_t total) : rate_(offset), total_(total) {}

  void restart(std::uint64_t offset) { rate_.restart(offset); }

  // Updates the progress when 100 ms have passed since the last update.
  void received(const kestrin_shell::AppHandle& app, InstallRegistry& registry,
                std::uint64_t offset) {
    const auto now = std::chrono::steady_clock::now();
    if (now - rate_.last_time() < std::chrono::milliseconds(100)) return;
    const auto speed = rate_.measure(offset, now);
    std::uint64_t percent = 0;
    // The bound keeps offset * 100 within 64 bits, and a zero total would divide by zero; in both
    // cases 0 is shown. With 512 MiB of 2 GiB done, 536870912 * 100 / 2147483648 gives 25.
    if (total_ > 0 && offset <= std::numeric_limits<std::uint64_t>::max() / 100) {
      percent = offset * 100 / total_;
    }
    const auto message = fmt::format("下载中 {}% ({:.1f} MB/s)", percent,
                                     static_cast<double>(speed) / 1048576.0);
    update_progress(app, registry, [&](InstallProgress& p) {
      p.bytesDone = offset;
      p.speedBytesPerSec = speed;
      p.message = message;
    });
    // Measuring starts again from this offset, so the next speed covers the stretch since this
    // update and not the average of the whole download.
    restart(offset);
  }

 private:
  kestrin_common::TransferRate rate_;
  std::uint64_t total_;
};

}  // namespace

// resume_offset goes in as the count of bytes already in the partial file and in the hasher, and
// is updated as more arrive. A Failed result lets the caller move on to the next mirror, a Fatal
// one makes it stop.
MirrorOutcome download_from_mirror(const kestrin_shell::AppHandle& app, InstallRegistry& registry,
                                   const std::string& url,
                                   const InstallProxy& proxy,
                                   const RuntimeProfile& profile, const fs::path& partial,
                                   Hasher& hasher, std::uint64_t& resume_offset,
                                   const kestrin_common::CancelFlag& cancel) {
  using Kind = MirrorOutcome::Kind;
  const auto proxy_url = proxy.for_url(url);
  if (proxy_url) {
    // A bad proxy URL is Fatal, so no further mirror is tried. The URL passes through
    // redact_proxy_url before it reaches a message or the log.
    if (const auto checked = http::check_proxy_url(*proxy_url); !checked) {
      return {Kind::Fatal, fmt::format("代理 URL 无效（{}）: {}", redact_proxy_url(*proxy_url),
                                       checked.error())};
    }
    fmt::print(stderr, "[vesk-install] mirror via proxy: {}\n", redact_proxy_url(*proxy_url));
  }

  http::Request head;
  head.method = "HEAD";
  head.url = url;
  head.timeout = std::chrono::seconds(15);
  head.connect_timeout = std::chrono::seconds(20);
  proxy.route(head, url);
  head.follow_redirects = true;
  const auto head_outcome = http::perform(head, cancel);
  if (!head_outcome) {
    if (head_outcome.error().cancelled) return {Kind::Cancelled, {}};
    if (head_outcome.error().phase == http::Phase::Build) {
      return {Kind::Fatal, fmt::format("HTTP client 创建失败: {}", head_outcome.error().detail)};
    }
    return {Kind::Failed, fmt::format("HEAD 请求失败: {}", head_outcome.error().detail)};
  }
  if (head_outcome->status < 200 || head_outcome->status > 299) {
    return {Kind::Failed, fmt::format("HEAD 返回 HTTP {}", head_outcome->status)};
  }
  // A missing or unparsable length is let through, since servers may leave it out of a HEAD
  // answer; the byte count is compared again after the GET. A length that differs rules the mirror
  // out before its body is fetched.
  if (const auto length = head_outcome->header("Content-Length")) {
    const auto number = parse_content_length(*length);
    if (number && *number != profile.modelSizeBytes) {
      return {Kind::Failed, fmt::format("镜像 Content-Length 与预期不符（预期 {}，实际 {}）",
                                        profile.modelSizeBytes, *number)};
    }
  }

  http::DownloadRequest request;
  request.url = url;
  request.file = partial;
  // A partial file as long as the model or longer is not resumed: the whole
  // file is asked for and the server's full answer restarts it.
  request.resume_offset = resume_offset < profile.modelSizeBytes ? resume_offset : 0;
  // Example with a 1000-byte model: an offset of 600 is resumed at 600, while 1000 or 1200 gives a
  // request offset of 0 and enters this branch.
  if (request.resume_offset == 0 && resume_offset > 0) {
    // Without a range request the answer is the whole file: start over now so
    // the hasher and the file agree.
    hasher.reset();
    std::error_code ec;
    fs::resize_file(partial, 0, ec);
    resume_offset = 0;
  }
  request.expected_size = profile.modelSizeBytes;
  request.connect_timeout = std::chrono::seconds(20);
  request.stall_timeout = registry.stall_timeout;
  proxy.route(request, url);
  request.follow_redirects = true;

  // Created after the possible reset above and started at the resumed offset, so bytes from an
  // earlier run do not count as speed.
  ProgressMeter meter(resume_offset, profile.modelSizeBytes);
  http::DownloadObserver observer;
  observer.restarted = [&] {
    resume_offset = 0;
    update_progress(app, registry, [](InstallProgress& p) {
      p.bytesDone = 0;
      p.message = "镜像未支持 Range，重新从头下载…";
    });
    meter.restart(0);
  };
  observer.received = [&](std::uint64_t offset) {
    // The caller's counter follows each call, while the meter may skip the display update because
    // of its 100 ms limit.
    resume_offset = offset;
    meter.received(app, registry, offset);
  };
  const auto done = http::download_to_file(request, hasher, cancel, observer);
  if (!done) {
    const auto& failure = done.error();
    resume_offset = failure.offset;
    // Faults of the connection or the server become Failed, because another mirror may do better.
    // Client setup and local file faults become Fatal, as they would most likely meet the next
    // mirror too.
    switch (failure.fault) {
      case http::DownloadFault::Cancelled: return {Kind::Cancelled, {}};
      case http::DownloadFault::Build:
        return {Kind::Fatal, fmt::format("HTTP client 创建失败: {}", failure.detail)};
      case http::DownloadFault::Send:
        return {Kind::Failed, fmt::format("GET 请求失败: {}", failure.detail)};
      case http::DownloadFault::Status:
        return {Kind::Failed, fmt::format("GET 返回 HTTP {}", failure.status.value_or(0))};
      case http::DownloadFault::Stream:
        return {Kind::Failed, fmt::format("流读取失败: {}", failure.detail)};
      case http::DownloadFault::OpenFile:
        return {Kind::Fatal, fmt::format("打开 .part 文件失败: {}", failure.detail)};
      case http::DownloadFault::WriteFile:
        return {Kind::Fatal, fmt::format("写入 .part 失败: {}", failure.detail)};
      case http::DownloadFault::CloseFile:
        return {Kind::Fatal, fmt::format("flush .part 失败: {}", failure.detail)};
      case http::DownloadFault::Refused:  // this download sets no acceptance hooks
        break;
    }
    return {Kind::Failed, failure.detail};
  }
  resume_offset = done->offset;
  // A wrong length is caught here, while the caller can still try another mirror; a digest
  // mismatch found later in download_model ends the install.
  if (resume_offset != profile.modelSizeBytes) {
    return {Kind::Failed, fmt::format("下载完成但字节数不符（预期 {}，实际 {}）",
                                      profile.modelSizeBytes, resume_offset)};
  }
  return {};
}

std::expected<std::string, std::string> download_model(const kestrin_shell::AppHandle& app,
                                                       InstallRegistry& registry,
                                                       const RuntimeProfile& profile,
                                                       const layout::RuntimeLayout& layout,
                                                       const InstallProxy& proxy,
                                                       const kestrin_common::CancelFlag& cancel) {
  const auto partial = with_suffix(layout.modelFile, ".part");
  const auto rejected = with_suffix(layout.modelFile, ".part.broken");
  // This helper and the next change the registry first and emit second, so the emitted progress
  // already carries the final state.
  const auto fail = [&](const std::string& message) -> std::expected<std::string, std::string> {
    registry.set_failed_message(message);
    emit_progress(app, registry);
    return std::unexpected(message);
  };
  const auto cancelled = [&]() -> std::expected<std::string, std::string> {
    registry.set_cancelled();
    emit_progress(app, registry);
    return std::unexpected(std::string(kCancelledMessage));
  };

  std::error_code ec;
  fs::remove(rejected, ec);

  Hasher hasher;
  std::uint64_t offset = 0;
  if (fs::is_regular_file(partial, ec)) {
    // The hash state is not stored between runs, so the kept bytes are read again to bring the
    // hasher to the point where the download continues.
    const auto hashed = rehash_existing_part(partial, hasher, cancel);
    if (hashed) {
      offset = *hashed;
    } else {
      fs::remove(partial, ec);
      registry.set_failed_message(fmt::format("无法读取既有断点文件，已删除: {}", hashed.error()));
      // The failed read may already have fed some bytes; without the reset they would precede the
      // new download and spoil its digest.
      hasher.reset();
    }
    // After a cancelled rehash the offset can be smaller than the file, so the download must not
    // go on with it. The partial file stays for a later run.
    if (cancel.is_cancelled()) return cancelled();
  }

  update_progress(app, registry, [&](InstallProgress& p) {
    p.phase = InstallPhase::Downloading;
    p.bytesDone = offset;
    p.bytesTotal = profile.modelSizeBytes;
    p.message = offset > 0 ? fmt::format("断点续传中（已恢复 {} bytes）…", offset) : "开始下载…";
  });
  update_progress(app, registry, [](InstallProgress& p) {
    p.message = "正在选择最快下载源…";
    p.sourceUrl.reset();
  });

  const std::vector<std::string> listed(profile.modelUrls.begin(), profile.modelUrls.end());
  const auto ranked = ranked_download_urls(profile.modelSizeBytes, listed, proxy, cancel);

  std::optional<std::string> source;
  std::optional<std::string> last_error;
  for (const auto& url : ranked) {
    if (cancel.is_cancelled()) return cancelled();
    fmt::print(stderr, "[vesk-install] trying mirror: {}\n", url);
    update_progress(app, registry, [](InstallProgress& p) {
      p.message = "正在连接下载源…";
      p.sourceUrl.reset();
    });
    const auto outcome = download_from_mirror(app, registry, url, proxy, profile, partial,
                                              hasher, offset, cancel);
    switch (outcome.kind) {
      case MirrorOutcome::Kind::Cancelled:
        fmt::print(stderr, "[vesk-install] mirror cancelled by user: {}\n", url);
        return cancelled();
      case MirrorOutcome::Kind::Failed:
        fmt::print(stderr, "[vesk-install] mirror failed: {} → {}\n", url, outcome.message);
        last_error = outcome.message;
        // The next mirror starts from byte 0. Hasher, offset and file are cleared together, so
        // nothing from a failed mirror is mixed with another one's bytes.
        hasher.reset();
        offset = 0;
        fs::remove(partial, ec);
        update_progress(app, registry, [&](InstallProgress& p) {
          p.bytesDone = 0;
          p.message = fmt::format("下载源失败，正在尝试下一个: {}", outcome.message);
          p.lastError = outcome.message;
        });
        continue;
      case MirrorOutcome::Kind::Fatal:
        fmt::print(stderr, "[vesk-install] fatal error: {}\n", outcome.message);
        // The partial file is left in place, as it is on cancelling, so a later install can resume
        // from it.
        return fail(outcome.message);
      case MirrorOutcome::Kind::Succeeded:
        fmt::print(stderr, "[vesk-install] mirror succeeded: {}\n", url);
        source = url;
        break;
    }
    // Reached only after success: the break inside the switch leaves just the switch, and the
    // Failed case has already continued with the next URL.
    break;
  }
  // With no URLs to try, both values are empty and the code goes on to verify what the partial
  // file held at the start; that path ends in "manual-model".
  if (!source && last_error) {
    const auto message = fmt::format("所有镜像都未能下载模型: {}", *last_error);
    fmt::print(stderr, "[vesk-install] all mirrors exhausted: {}\n", message);
    return fail(message);
  }

  update_progress(app, registry, [](InstallProgress& p) {
    p.phase = InstallPhase::Verifying;
    p.message = "校验 SHA256…";
  });
  // The hasher has consumed the resumed bytes and the downloaded ones in order, so the digest
  // covers the whole model without reading the file again.
  const auto actual = hasher.hex_digest();
  if (actual != profile.modelSha256) {
    // Moving the file off the .part name keeps a later run from resuming with bytes that failed
    // the check.
    fs::rename(partial, rejected, ec);
    return fail(fmt::format("SHA256 不匹配（预期 {}，实际 {}），已保留为 {} 以便排查。",
                            profile.modelSha256, actual,
                            kestrin_common::atomic_file::display(rejected)));
  }
  // The rename replaces an older model file in one step, so a repair keeps the
  // installed model until this moment.
  fs::rename(partial, layout.modelFile, ec);
  if (ec) return fail(fmt::format("无法重命名 .part 到最终文件: {}", ec.message()));
  return source ? *source : std::string("manual-model");
}

}  // namespace managed_vesk::install
