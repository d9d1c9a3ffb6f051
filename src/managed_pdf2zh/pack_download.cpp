/*
 * Settles which archive to fetch, what digest and size it is expected to have, whether it fits on
 * disk, and then brings it into a partial file. The effective_* functions look at the options
 * first, then the environment, then the profile, and drop the profile's digest and size once the
 * source is custom. AttemptContext carries the limit, partial path and cancel flag into
 * download_http and copy_file_url, which both count bytes through checked_download_size and change
 * the registry before emitting progress. Neither computes a digest, so sha256_file has to run on
 * the finished file. Failures return as text for the user.
 */
#include "managed_pdf2zh/pack_download.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "common/http_client.h"
#include "common/sha256.h"
#include "common/text.h"
#include "common/transfer_rate.h"
#include "common/write_all.h"

namespace managed_pdf2zh::install {

namespace http = kestrin_common::http;
namespace text = kestrin_common::text;

namespace {

constexpr std::uint64_t kLimitSlack = 65'536;
// Free space, 256 MiB, demanded on top of the unpacked size and the download estimate.
constexpr std::uint64_t kDiskReserve = 268'435'456;
constexpr std::size_t kCopyBlock = 262'144;

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// An environment value that is set and not blank after trimming.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  const std::string_view view(value);
  // Invalid UTF-8 counts as unset, so callers move on to their next source. The text is returned
  // with its surrounding whitespace; a caller that needs it trimmed does that itself.
  if (!text::is_valid_utf8(view) || text::is_blank(view)) return std::nullopt;
  return std::string(view);
}

std::optional<std::string> non_blank(const std::optional<std::string>& value) {
  if (!value || text::is_blank(*value)) return std::nullopt;
  return value;
}

// An optional "+" and decimal digits only, within 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view value) {
  // from_chars accepts no plus sign, so one is removed here. A second one, as in "++5", still
  // fails, and so does a minus sign because the target is unsigned.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t out = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  // Both tests are needed: ec reports overflow or a missing number, while the end pointer catches
  // trailing text such as "12MB", where parsing stops after 12 without an error.
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return out;
}

// The cancellation noticed by an attempt: recorded and announced here.
std::string attempt_cancelled(const AttemptContext& c) {
  // emit_progress is handed the registry, not a state, so the cancellation must be recorded there
  // before it is announced.
  set_cancelled(c.registry);
  emit_progress(c.app, c.registry);
  return std::string(kCancelledMessage);
}

// Integer division rounds down, so 199 of 200 bytes shows 99% and 100% first appears when bytes
// reaches total. A total of 0 shows 0% instead of dividing by zero.
std::string percent_message(std::uint64_t bytes, std::uint64_t total) {
  std::uint64_t percent = 0;
  if (total > 0) {
    // bytes × 100 without overflow: the limit keeps bytes far below 2^57.
    percent = bytes <= std::numeric_limits<std::uint64_t>::max() / 100 ? bytes * 100 / total : 0;
  }
  return fmt::format("下载 PDF 版面处理组件中 {}%", percent);
}

}  // namespace

// Takes the first source that is set: the options' path, the options' URL, the environment's URL,
// then the profile's list. The first three give a list of one. A relative path is an error and
// does not fall through to the next source, so a mistyped choice is not silently replaced by a
// download.
std::expected<std::vector<std::string>, std::string> effective_urls(
    const profile::Pdf2zhProfile& profile, const Pdf2zhInstallOptions& options) {
  if (auto path = non_blank(options.pack_path)) {
    // Kept as given: only its form is checked. The "file://" form below is
    // read literally, never decoded.
    if (!path->starts_with('/')) {
      return std::unexpected(fmt::format("文件路径不是绝对路径: {}", *path));
    }
    return std::vector{"file://" + *path};
  }
  if (auto url = non_blank(options.pack_url)) return std::vector{std::string(text::trim(*url))};
  if (auto url = env_text("KESTRIN_PDF2ZH_PACK_URL")) {
    return std::vector{std::string(text::trim(*url))};
  }
  std::vector<std::string> urls;
  for (const auto& url : profile.urls) {
    // Empty entries are skipped, so a profile holding nothing else ends in the same error as one
    // without URLs.
    if (!url.empty()) urls.emplace_back(url);
  }
  if (urls.empty()) {
    return std::unexpected(std::string(
        "尚未配置 PDF 版面处理组件下载地址。可先运行本地 staging 脚本，或设置 "
        "KESTRIN_PDF2ZH_PACK_URL 指向 .tar.gz。"));
  }
  return urls;
}

bool has_custom_pack_url(const Pdf2zhInstallOptions& options) {
  // These are the three sources that effective_urls prefers to the profile, under the same blank
  // rules. Keep the two in step: a custom source missed here would be held to the profile's digest
  // and size.
  return non_blank(options.pack_path).has_value() || non_blank(options.pack_url).has_value() ||
         env_text("KESTRIN_PDF2ZH_PACK_URL");
}

std::optional<std::string> effective_sha(const profile::Pdf2zhProfile& profile,
                                         const Pdf2zhInstallOptions& options) {
  if (auto sha = non_blank(options.pack_sha256)) return sha;
  // The environment's digest belongs to the environment's source, not to an
  // archive the user chose.
  if (non_blank(options.pack_path)) return std::nullopt;
  // This applies to an options URL as well as to the environment's own URL; just a chosen path has
  // been ruled out above.
  if (auto sha = env_text("KESTRIN_PDF2ZH_PACK_SHA256")) return sha;
  // The profile's digest describes the profile's archive. Without this return, a custom archive
  // given without a digest would be compared with the wrong one.
  if (has_custom_pack_url(options)) return std::nullopt;
  if (profile.sha256) return std::string(*profile.sha256);
  return std::nullopt;
}

// Follows the order of effective_sha, so size and digest are dropped under the same conditions: an
// explicit option wins, a chosen path ignores the environment, and a custom source ignores the
// profile. No value means the size is unknown, and archive_download_limit then falls back to the
// fixed maximum.
std::optional<std::uint64_t> effective_size(const profile::Pdf2zhProfile& profile,
                                            const Pdf2zhInstallOptions& options) {
  if (options.pack_size_bytes) return options.pack_size_bytes;
  if (non_blank(options.pack_path)) return std::nullopt;
  if (const char* value = std::getenv("KESTRIN_PDF2ZH_PACK_SIZE_BYTES")) {
    // Text that parse_u64 rejects is ignored, not reported, and the search goes on below as if the
    // variable were unset.
    if (auto size = parse_u64(value)) return size;
  }
  if (has_custom_pack_url(options)) return std::nullopt;
  return profile.size_bytes;
}

std::optional<fs::path> file_url_path(std::string_view url) {
  constexpr std::string_view kScheme = "file://";
  if (url.size() <= 6 || !url.starts_with(kScheme)) return std::nullopt;
  while (url.starts_with(kScheme)) url.remove_prefix(kScheme.size());
  return fs::path(std::string(url));
}

std::expected<void, std::string> check_custom_source_is_pinned(
    std::span<const std::string> urls, bool custom, const std::optional<std::string>& sha) {
  if (!custom || sha) return {};
  for (const auto& url : urls) {
    // One URL that is not a file URL refuses the whole list, because the digest is missing for all
    // of them alike.
    if (!file_url_path(url)) {
      return std::unexpected(std::string(
          "自定义 PDF 版面处理组件下载地址必须同时提供 SHA-256（packSha256 或 "
          "KESTRIN_PDF2ZH_PACK_SHA256），否则无法确认下载内容未被篡改。本地 file:// "
          "组件包须是本版本的官方组件包或带有效签名。"));
    }
  }
  return {};
}

std::expected<std::uint64_t, std::string> archive_download_limit(
    std::optional<std::uint64_t> expected_size) {
  if (!expected_size) return kMaxArchiveDownloadBytes;
  // Refusing larger sizes first also keeps the addition below from overflowing. A declared
  // 1,000,000 bytes gives a limit of 1,065,536, while 681,550,000 would give 681,615,536 and is
  // cut to 681,574,400.
  if (*expected_size > kMaxArchiveDownloadBytes) {
    return std::unexpected(fmt::format("PDF 版面处理组件声明大小超过安全上限（{} > {} bytes）。",
                                       *expected_size, kMaxArchiveDownloadBytes));
  }
  return std::min(*expected_size + kLimitSlack, kMaxArchiveDownloadBytes);
}

std::expected<std::uint64_t, std::string> checked_download_size(std::uint64_t so_far,
                                                                std::uint64_t chunk,
                                                                std::uint64_t limit) {
  // Compared by subtraction because so_far + chunk could wrap around to a small number and pass
  // the limit test. A total equal to the limit is still accepted.
  if (chunk > std::numeric_limits<std::uint64_t>::max() - so_far) {
    return std::unexpected(std::string("PDF 版面处理组件下载大小溢出。"));
  }
  const std::uint64_t total = so_far + chunk;
  if (total > limit) {
    return std::unexpected(
        fmt::format("PDF 版面处理组件下载超过安全上限（{} > {} bytes）。", total, limit));
  }
  return total;
}

ArchiveLimits archive_limits_for(const profile::Pdf2zhProfile& profile) {
  // The values fill ArchiveLimits by position: total unpacked bytes, files, symbolic links, bytes
  // of one file. Reordering the struct's fields would mix them up without a compile error. Every
  // platform other than "linux" gets the wider row, with 3 GiB in total and 512 MiB for one file.
  if (profile.platform_os == "linux") return {1'555'956'170, 24'809, 2'048, 268'435'456};
  return {3'221'225'472, 50'000, 2'048, 536'870'912};
}

std::expected<std::uint64_t, std::string> directory_regular_file_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  // An explicit stack replaces recursion, so a deep tree cannot exhaust the call stack. One
  // unreadable directory or entry fails the whole count instead of giving a total that is too
  // small.
  std::vector<fs::path> pending{dir};
  while (!pending.empty()) {
    const fs::path current = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(current, ec);
    if (ec) return std::unexpected(fmt::format("无法检查现有 PDF 组件目录: {}", ec.message()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return std::unexpected(fmt::format("无法读取现有 PDF 组件目录项: {}", ec.message()));
      // symlink_status looks at the link itself, so a link to a directory is neither entered nor
      // counted, and a loop of links cannot keep the walk going. A file with two hard links below
      // the directory is counted twice.
      const auto status = it->symlink_status(ec);
      if (ec) return std::unexpected(fmt::format("无法读取现有 PDF 组件文件信息: {}", ec.message()));
      if (fs::is_directory(status)) {
        pending.push_back(it->path());
      } else if (fs::is_regular_file(status)) {
        const auto size = it->file_size(ec);
        if (ec) {
          return std::unexpected(fmt::format("无法读取现有 PDF 组件文件信息: {}", ec.message()));
        }
        if (size > std::numeric_limits<std::uint64_t>::max() - total) {
          return std::unexpected(std::string("现有 PDF 组件体积计算溢出。"));
        }
        total += size;
      }
    }
    // When increment fails, the iterator becomes the end iterator and the loop stops before its
    // own check of ec. Without this test, a directory read halfway would pass as complete.
    if (ec) return std::unexpected(fmt::format("无法读取现有 PDF 组件目录项: {}", ec.message()));
  }
  return total;
}

std::expected<void, std::string> ensure_disk_capacity(const layout::Pdf2zhLayout& layout,
                                                      const profile::Pdf2zhProfile& profile,
                                                      std::uint64_t download_estimate,
                                                      const ArchiveLimits& limits, bool custom) {
  // The profile's unpacked size describes the profile's archive. For a custom source, or when that
  // size is absent, the most the extraction may unpack is assumed instead.
  const std::uint64_t unpacked = (!custom && profile.unpacked_size_bytes)
                                     ? *profile.unpacked_size_bytes
                                     : limits.unpacked_bytes_limit;
  // Used in the error text alone. It is not credited against the required space, because the old
  // pack stays in place until the new one is complete.
  std::uint64_t existing = 0;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(layout.pack_dir, ec)) && !ec) {
    auto measured = directory_regular_file_bytes(layout.pack_dir);
    if (!measured) return std::unexpected(measured.error());
    existing = *measured;
  }
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The order matters: the first test proves that unpacked + download_estimate fits in 64 bits,
  // and the second relies on that sum to leave room for the reserve.
  if (unpacked > kMax - download_estimate || unpacked + download_estimate > kMax - kDiskReserve) {
    return std::unexpected(std::string("PDF 版面处理组件磁盘空间计算溢出。"));
  }
  const std::uint64_t required = unpacked + download_estimate + kDiskReserve;
  struct statvfs info {};
  // Asks about the filesystem that holds layout.root, which must already exist or the call fails.
  if (::statvfs(layout.root.c_str(), &info) != 0) {
    return std::unexpected(
        fmt::format("无法检查 PDF 组件目录可用磁盘空间: {}", errno_text(errno)));
  }
  // f_bavail counts the blocks open to an unprivileged process, in units of f_frsize. With 1,000
  // MiB unpacked, a 200 MiB download and the 256 MiB reserve, 1,456 MiB must be available; exactly
  // that much is enough.
  const auto available =
      static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
  if (available < required) {
    return std::unexpected(fmt::format(
        "PDF 版面处理组件安装空间不足：需要至少 {} bytes 可用空间，当前为 {} bytes（现有 pack {} "
        "bytes 会保留到新 pack 完整安装）。",
        required, available, existing));
  }
  return {};
}

std::expected<void, std::string> download_http(const AttemptContext& c, const std::string& url) {
  http::DownloadRequest request;
  request.url = url;
  request.file = c.partial;
  request.expected_size = c.expected_size;
  request.connect_timeout = std::chrono::seconds(20);
  request.stall_timeout = c.registry.stall_timeout;
  request.proxy = http::Proxy::System;
  request.follow_redirects = true;
  if (auto proxy = http::configured_proxy(c.options.proxy_url)) {
    // A rejected proxy URL ends the attempt before a directory is created or a request is sent.
    if (auto checked = http::check_proxy_url(*proxy); !checked) {
      return std::unexpected(fmt::format("PDF 版面处理组件代理 URL 无效: {}", checked.error()));
    }
    request.proxy_url = std::move(proxy);
  }
  std::error_code ec;
  fs::create_directories(c.partial.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("无法创建下载目录: {}", ec.message()));

  // A refusal by the size checks below keeps its own message here.
  std::optional<std::string> refusal;
  using Clock = std::chrono::steady_clock;
  auto last_event = Clock::now();
  kestrin_common::TransferRate rate(0, last_event);

  http::DownloadObserver observer;
  // Refuses an oversized archive from its headers, before the body is taken. Header names are
  // compared in lower case because HTTP ignores their case. A Content-Length that is missing or
  // not a plain number is let through, as accept_chunk still holds the body to the same limit.
  observer.accept_head = [&](std::uint16_t, const std::vector<http::Header>& headers) {
    for (const auto& [name, value] : headers) {
      if (text::ascii_lower(name) != "content-length") continue;
      std::uint64_t declared = 0;
      const auto [end, parse_ec] =
          std::from_chars(value.data(), value.data() + value.size(), declared);
      if (parse_ec == std::errc() && end == value.data() + value.size() && declared > c.limit) {
        refusal = fmt::format("PDF 版面处理组件下载超过安全上限（上限 {} bytes）。", c.limit);
        return false;
      }
    }
    last_event = Clock::now();
    // The measurement starts again here so that the time spent connecting and waiting for headers
    // does not lower the shown speed.
    rate.restart(0, last_event);
    return true;
  };
  observer.accept_chunk = [&](std::uint64_t offset, std::size_t bytes) {
    auto total = checked_download_size(offset, bytes, c.limit);
    if (!total) {
      refusal = total.error();
      return false;
    }
    return true;
  };
  // The offset last put into a progress event. The callback uses 0 to recognise the first bytes,
  // and the code after the transfer uses it to see whether a final update is due.
  std::uint64_t shown = 0;
  const auto show_bytes = [&](std::uint64_t offset) {
    update_progress(c.registry, [&](Pdf2zhInstallProgress& p) {
      p.bytes_done = offset;
      if (c.expected_size) {
        p.message = percent_message(offset, *c.expected_size);
      } else {
        p.message = fmt::format("下载 PDF 版面处理组件中 ({} bytes)", offset);
      }
    });
    emit_progress(c.app, c.registry);
    shown = offset;
  };
  observer.received = [&](std::uint64_t offset) {
    const auto now = Clock::now();
    // Updates come at most every 100 ms, except the first bytes: a transfer
    // that stalls right after them must not go on showing none.
    if (shown > 0 && now - last_event < std::chrono::milliseconds(100)) return;
    shown = offset;
    const auto speed = rate.measure(offset, now);
    update_progress(c.registry, [&](Pdf2zhInstallProgress& p) {
      p.bytes_done = offset;
      p.speed_bytes_per_sec = speed;
      if (c.expected_size) {
        p.bytes_total = *c.expected_size;
        p.message = percent_message(offset, *c.expected_size);
      } else {
        p.message = fmt::format("下载 PDF 版面处理组件中 ({} bytes)", offset);
      }
    });
    emit_progress(c.app, c.registry);
    // Read again after emitting, so the 100 ms are counted from the end of the update and slow
    // event delivery does not lead to back-to-back events.
    last_event = Clock::now();
  };

  const auto done = http::download_to_file(request, c.cancel, observer);
  // The bytes that arrived after the last update are shown too, also when the
  // transfer ended in a stall.
  if (const std::uint64_t arrived = done ? done->offset : done.error().offset;
      arrived != shown && arrived > 0) {
    show_bytes(arrived);
  }
  if (!done) {
    const auto& f = done.error();
    // Each fault gets its own wording. Cancelled also records the cancellation in the registry,
    // and Refused prefers the text that accept_head or accept_chunk left in refusal, which names
    // the limit.
    switch (f.fault) {
      case http::DownloadFault::Cancelled: return std::unexpected(attempt_cancelled(c));
      case http::DownloadFault::Build:
        return std::unexpected(
            fmt::format("无法创建 PDF 版面处理组件下载 HTTP client: {}", f.detail));
      case http::DownloadFault::Send:
        return std::unexpected(fmt::format("下载 PDF 版面处理组件失败: {}", f.detail));
      case http::DownloadFault::Status:
        return std::unexpected(
            fmt::format("下载 PDF 版面处理组件返回 HTTP {}", f.status.value_or(0)));
      case http::DownloadFault::Stream:
        return std::unexpected(fmt::format("读取 pack 下载流失败: {}", f.detail));
      case http::DownloadFault::OpenFile:
        return std::unexpected(fmt::format("无法创建 pack 文件: {}", f.detail));
      case http::DownloadFault::WriteFile:
        return std::unexpected(fmt::format("写入 pack 文件失败: {}", f.detail));
      case http::DownloadFault::CloseFile:
        return std::unexpected(fmt::format("刷新 pack 文件失败: {}", f.detail));
      case http::DownloadFault::Refused:
        return std::unexpected(refusal.value_or(std::string("PDF 版面处理组件下载被拒绝。")));
    }
    // The switch has no default, so a compiler can warn when a new fault is added; until it is
    // given a case, its detail is shown as it is.
    return std::unexpected(f.detail);
  }
  const std::uint64_t bytes = done->offset;
  update_progress(c.registry, [&](Pdf2zhInstallProgress& p) {
    p.bytes_done = bytes;
    // Without an expected size, the byte count that arrived becomes the total, so that done and
    // total agree at the end.
    p.bytes_total = c.expected_size.value_or(bytes);
    p.speed_bytes_per_sec = 0;
  });
  emit_progress(c.app, c.registry);
  return {};
}

// Copies a local archive to the partial path under the same limit as a download. Progress is
// reported once, after the copy. A failed or cancelled copy leaves its bytes in the partial file;
// the next attempt truncates it when opening.
std::expected<void, std::string> copy_file_url(const AttemptContext& c, const fs::path& source) {
  if (c.cancel.is_cancelled()) return std::unexpected(attempt_cancelled(c));
  std::error_code ec;
  const auto length = fs::file_size(source, ec);
  if (ec) return std::unexpected(fmt::format("无法读取本地 PDF 版面处理组件: {}", ec.message()));
  // An early refusal that saves copying. The loop counts again, since the file may grow between
  // this look and the last read.
  if (length > c.limit) {
    return std::unexpected(
        fmt::format("本地 PDF 版面处理组件超过安全上限（{} > {} bytes）。", length, c.limit));
  }
  fs::create_directories(c.partial.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("无法创建下载目录: {}", ec.message()));
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    return std::unexpected(fmt::format("无法打开本地 PDF 版面处理组件: {}", errno_text(errno)));
  }
  const int out = ::open(c.partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    // Saved first because close may overwrite errno, and the message would then name the wrong
    // error.
    const int error = errno;
    ::close(in);
    return std::unexpected(fmt::format("无法创建 pack 文件: {}", errno_text(error)));
  }
  std::vector<char> buffer(kCopyBlock);
  std::uint64_t copied = 0;
  std::optional<std::string> failure;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = fmt::format("读取本地 PDF 版面处理组件失败: {}", errno_text(errno));
      break;
    }
    if (n == 0) break;
    auto total = checked_download_size(copied, static_cast<std::uint64_t>(n), c.limit);
    if (!total) {
      failure = total.error();
      break;
    }
    // Just the n bytes of this read are written; the rest of the buffer may hold data from an
    // earlier block.
    if (const int error = kestrin_common::write_all(out, buffer.data(), static_cast<std::size_t>(n));
        error != 0) {
      failure = fmt::format("复制本地 PDF 版面处理组件失败: {}", errno_text(error));
      break;
    }
    copied = *total;
    if (c.cancel.is_cancelled()) {
      failure = attempt_cancelled(c);
      break;
    }
  }
  ::close(in);
  // Flushes the data to the device, so that a delayed write error surfaces here and not after the
  // copy was reported as done.
  if (!failure && ::fsync(out) != 0) {
    failure = fmt::format("刷新本地 PDF 版面处理组件失败: {}", errno_text(errno));
  }
  // close comes first in the condition so that the descriptor is released after a failure too. The
  // earlier failure keeps its message.
  if (::close(out) != 0 && !failure) {
    failure = fmt::format("刷新本地 PDF 版面处理组件失败: {}", errno_text(errno));
  }
  if (failure) return std::unexpected(std::move(*failure));
  update_progress(c.registry, [&](Pdf2zhInstallProgress& p) {
    p.bytes_done = copied;
    p.bytes_total = c.expected_size.value_or(copied);
    p.message = "已复制本地 PDF 版面处理组件。";
  });
  emit_progress(c.app, c.registry);
  return {};
}

// Unlike the two fetching functions, this one has no registry: on cancellation it returns the
// message and records nothing, which is left to the caller.
std::expected<std::string, std::string> sha256_file(const fs::path& path,
                                                    const kestrin_common::CancelFlag& cancel) {
  if (cancel.is_cancelled()) return std::unexpected(std::string(kCancelledMessage));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("无法打开 pack 校验: {}", errno_text(errno)));
  kestrin_common::sha256::Hasher hasher;
  std::vector<std::uint8_t> buffer(kestrin_common::sha256::kFileReadBytes);
  std::optional<std::string> failure;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = fmt::format("读取 pack 校验失败: {}", errno_text(errno));
      break;
    }
    if (n == 0) break;
    // The span ends at n, because a short read leaves old bytes behind it and hashing those would
    // change the digest.
    hasher.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    if (cancel.is_cancelled()) {
      failure = std::string(kCancelledMessage);
      break;
    }
  }
  ::close(fd);
  if (failure) return std::unexpected(std::move(*failure));
  return hasher.hex_digest();
}

}  // namespace managed_pdf2zh::install
