/*
 * Turns a verified archive into the installed server runtime of a profile. Local imports, mirror
 * downloads and the Downloads fallback all end in one file, `layout.runtimePackDownload`, so a
 * single size and digest check covers every source. The checks on the unpacked pack take a layout
 * as argument, which lets `install_runtime_pack` run them on a staged copy before anything
 * installed is replaced. Failures travel as message strings in `std::expected`, while progress
 * goes through the shared `InstallRegistry`. The cancel flag is polled between steps and also
 * handed to the long-running ones.
 */
#include "managed_vesk/runtime_pack.h"

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "common/atomic_file.h"
#include "common/child_process.h"
#include "common/http_client.h"
#include "common/sha256.h"
#include "common/text.h"
#include "managed_vesk/download.h"
#include "managed_vesk/extract.h"
#include "managed_vesk/manifest.h"
#include "managed_vesk/mirrors.h"

namespace managed_vesk::install {

namespace fs = std::filesystem;
namespace http = kestrin_common::http;
using kestrin_common::atomic_file::display;

namespace {

// The value is copied because the pointer from `getenv` can be invalidated by a later change to
// the environment. A variable that is set but empty comes back as an empty string, not as
// `nullopt`.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Folds unset, empty and blank values into `nullopt`, so the fallback chains below treat a blank
// setting as absent and move on to the next source.
std::optional<std::string> trimmed_nonempty(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const auto trimmed = kestrin_common::text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

// The option wins over the environment variable, which wins over the profile. The option is taken
// as it is. `nullopt` means that none of the three has a size, and `install_runtime_pack` then
// refuses to start.
std::optional<std::uint64_t> effective_runtime_pack_size(const RuntimeProfile& profile,
                                                         const InstallOptions& options) {
  if (options.runtimePackSizeBytes) return options.runtimePackSizeBytes;
  if (const auto env = trimmed_nonempty(env_text("KESTRIN_VESK_RUNTIME_PACK_SIZE_BYTES"))) {
    // Text that does not parse as a length is passed over and the profile's size applies, so a
    // malformed variable does not stop the install.
    if (const auto number = parse_content_length(*env)) return number;
  }
  return profile.runtimePackSizeBytes;
}

// Same precedence as for the size. The option and the variable are trimmed but not otherwise
// changed, and the result is later compared with `hex_digest()` character by character, so an
// override has to use the same letter case.
std::optional<std::string> effective_runtime_pack_sha(const RuntimeProfile& profile,
                                                      const InstallOptions& options) {
  if (auto value = trimmed_nonempty(options.runtimePackSha256)) return value;
  if (auto value = trimmed_nonempty(env_text("KESTRIN_VESK_RUNTIME_PACK_SHA256"))) return value;
  if (profile.runtimePackSha256) return std::string(*profile.runtimePackSha256);
  return std::nullopt;
}

// Tries the option first, then the environment variable. A path that does not name a file is
// skipped without an error: if the option points at a missing file and the variable at an existing
// one, the variable's file is used, and if neither exists the caller goes on to download.
std::optional<fs::path> resolve_explicit_runtime_pack(const InstallOptions& options) {
  for (const auto& candidate :
       {trimmed_nonempty(options.runtimePackPath),
        trimmed_nonempty(env_text("KESTRIN_VESK_RUNTIME_PACK"))}) {
    if (candidate && layout::is_file(*candidate)) return fs::path(*candidate);
  }
  return std::nullopt;
}

// `USERPROFILE` is the Windows home variable; where it is not set there is no folder to look in
// and the result is `nullopt`. The file must carry exactly the archive name of the profile.
std::optional<fs::path> resolve_downloads_runtime_pack(std::string_view archive_name) {
  const auto home = env_text("USERPROFILE");
  if (!home) return std::nullopt;
  const auto path = fs::path(*home) / "Downloads" / std::string(archive_name);
  if (layout::is_file(path)) return path;
  return std::nullopt;
}

std::expected<void, std::string> ensure_runtime_executable_permissions(
    const layout::RuntimeLayout& layout) {
  // A layout without a server is no error at this point; `validate_runtime_pack` reports it by
  // name afterwards.
  if (!layout.runtimeServer) return {};
  std::error_code ec;
  const auto status = fs::status(*layout.runtimeServer, ec);
  if (ec) return std::unexpected(fmt::format("读取 VESK 运行时权限失败: {}", ec.message()));
  // The new bits are OR-ed onto the current ones, so nothing already granted is taken away: 0644
  // becomes 0755, and 0775 stays 0775.
  fs::permissions(*layout.runtimeServer, status.permissions() | static_cast<fs::perms>(0755),
                  fs::perm_options::replace, ec);
  if (ec) return std::unexpected(fmt::format("设置 VESK 运行时执行权限失败: {}", ec.message()));
  return {};
}

// Stops at the first missing piece and names it in the error. The server is checked first because
// the tokenizer and the DLL are looked up in its parent directory.
std::expected<void, std::string> validate_runtime_pack(const layout::RuntimeLayout& layout,
                                                       const RuntimeProfile& profile) {
  const auto missing = [](std::string_view name) {
    return std::unexpected(fmt::format("Windows VESK 运行包结构不正确，缺少 {}。", name));
  };
  if (!layout.runtimeServer || !layout::is_file(*layout.runtimeServer)) {
    return missing(profile.serverFilename);
  }
  const auto dir = layout.runtimeServer->parent_path();
  if (dir.empty()) return std::unexpected(std::string("Windows VESK 运行目录无效。"));
  // llama.cpp packs are accepted without a separate tokenizer file; for other providers it must
  // lie next to the server.
  if (profile.providerKind != RuntimeProviderKind::LlamaCpp &&
      !layout::is_file(dir / std::string(profile.tokenizerFilename))) {
    return missing(profile.tokenizerFilename);
  }
  // A Windows llama.cpp build without the Vulkan backend, such as a CPU-only one, is refused here
  // by file name, before the server is run to list devices.
  if (profile.providerKind == RuntimeProviderKind::LlamaCpp && profile.platformOs == "windows" &&
      !layout::is_file(dir / "ggml-vulkan.dll")) {
    return std::unexpected(
        std::string("Windows llama.cpp Vulkan 运行包结构不正确，缺少 ggml-vulkan.dll。"));
  }
  // A layout without a library directory requires none. The `error_code` overload returns false on
  // failure, so a directory that cannot be examined counts as missing instead of throwing.
  if (layout.runtimeLibDir) {
    std::error_code ec;
    if (!fs::is_directory(*layout.runtimeLibDir, ec)) {
      return std::unexpected(std::string("Windows VESK 运行包结构不正确，缺少 lib 目录。"));
    }
  }
  return {};
}

// Runs the unpacked llama.cpp server itself with `--list-devices`, so it must come after the
// execute bits are set and the structure is checked. Other providers pass without a test.
std::expected<void, std::string> validate_runtime_hardware_after_install(
    const layout::RuntimeLayout& layout, const RuntimeProfile& profile) {
  if (profile.providerKind != RuntimeProviderKind::LlamaCpp) return {};
  if (!layout.runtimeServer) {
    return std::unexpected(std::string("Windows llama.cpp runtime layout 缺少 llama-server.exe。"));
  }
  kestrin_common::ChildProcess::Options options;
  options.program = *layout.runtimeServer;
  options.args = {"--list-devices"};
  const auto output = kestrin_common::run_and_capture(options);
  if (!output) return std::unexpected(fmt::format("无法检测 Vulkan 设备: {}", output.error()));
  // Both output streams are searched together, so it does not matter which one carries the device
  // list. The lossy conversion keeps bytes that are not valid UTF-8 from ending the check.
  const auto joined = fmt::format("{}\n{}", kestrin_common::text::to_utf8_lossy(output->out),
                                  kestrin_common::text::to_utf8_lossy(output->err));
  // The match is case-sensitive and rests on the text alone; a device line such as "Vulkan0: ..."
  // satisfies it.
  if (joined.find("Vulkan") != std::string::npos) {
    fmt::print(stderr, "[vesk-install] llama.cpp Vulkan devices:\n{}\n", joined);
    return {};
  }
  return std::unexpected(std::string(
      "未检测到 llama.cpp Vulkan 设备。请更新显卡驱动，或改用外部 API；NVIDIA 用户建议使用 VESK "
      "Lightning。"));
}

// Statuses outside the table are shown as the bare number: 503 gives "503 Service Unavailable",
// 418 gives "418".
std::string status_with_reason(std::uint16_t status) {
  std::string_view reason;
  switch (status) {
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 410: reason = "Gone"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 429: reason = "Too Many Requests"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    default: break;
  }
  if (reason.empty()) return fmt::format("{}", status);
  return fmt::format("{} {}", status, reason);
}

namespace {

// One download attempt of the archive; every failure moves on to the next URL.
std::expected<void, std::string> download_runtime_pack(const kestrin_shell::AppHandle& app,
                                                       InstallRegistry& registry,
                                                       const std::string& url,
                                                       const fs::path& target,
                                                       std::uint64_t expected_size,
                                                       const InstallProxy& proxy,
                                                       const kestrin_common::CancelFlag& cancel) {
  // The proxy chosen for this URL is checked before the request is built, so a malformed proxy
  // setting gets its own message instead of surfacing as a failed send. A URL without a proxy
  // skips the check.
  if (const auto proxy_url = proxy.for_url(url)) {
    if (const auto checked = http::check_proxy_url(*proxy_url); !checked) {
      return std::unexpected(fmt::format("Windows VESK 运行包代理 URL 无效: {}", checked.error()));
    }
  }
  http::DownloadRequest request;
  request.url = url;
  request.file = target;
  request.connect_timeout = std::chrono::seconds(20);
  proxy.route(request, url);
  request.follow_redirects = true;
  // The digest is taken from the finished file, as for a local archive.
  kestrin_common::sha256::Hasher unused;
  http::DownloadObserver observer;
  // The observer captures this function's arguments by reference, which holds because it is used
  // only by the `download_to_file` call below. The total shown is the expected pack size, not a
  // length announced by the server.
  observer.received = [&](std::uint64_t offset) {
    update_progress(app, registry, [&](InstallProgress& p) {
      p.phase = InstallPhase::Downloading;
      p.bytesDone = offset;
      p.bytesTotal = expected_size;
      p.sourceUrl.reset();
      p.message = "正在下载 Windows VESK 运行包…";
    });
  };
  const auto done = http::download_to_file(request, unused, cancel, observer);
  if (done) return {};
  const auto& failure = done.error();
  // Each fault becomes the text that `install_runtime_pack` lists beside the URL. The cancelled
  // text does not get that far when the flag is set, since the caller checks the flag first and
  // returns its own cancellation message.
  switch (failure.fault) {
    case http::DownloadFault::Cancelled:
      return std::unexpected(std::string("Windows VESK 运行包安装已取消。"));
    case http::DownloadFault::Build:
      return std::unexpected(fmt::format("无法创建 Windows VESK 下载 client: {}", failure.detail));
    case http::DownloadFault::Send:
      return std::unexpected(fmt::format("下载 Windows VESK 运行包失败: {}", failure.detail));
    case http::DownloadFault::Status:
      // A fault that carries no status code is shown as "HTTP 0".
      return std::unexpected(fmt::format("下载 Windows VESK 运行包返回 HTTP {}",
                                         status_with_reason(failure.status.value_or(0))));
    case http::DownloadFault::OpenFile:
      return std::unexpected(fmt::format("无法创建 Windows VESK 运行包文件: {}", failure.detail));
    case http::DownloadFault::Stream:
      return std::unexpected(fmt::format("读取 Windows VESK 下载流失败: {}", failure.detail));
    case http::DownloadFault::WriteFile:
      return std::unexpected(fmt::format("写入 Windows VESK 运行包失败: {}", failure.detail));
    case http::DownloadFault::CloseFile:
      return std::unexpected(fmt::format("刷新 Windows VESK 运行包失败: {}", failure.detail));
    case http::DownloadFault::Refused:  // this download sets no acceptance hooks
      break;
  }
  return std::unexpected(failure.detail);
}

// The layout of a pack unpacked into `root` instead of the runtime directory.
layout::RuntimeLayout staged_layout(const layout::RuntimeLayout& layout,
                                    const RuntimeProfile& profile, const fs::path& root) {
  // Starting from a full copy keeps the fields that do not belong to the unpacked pack, such as
  // `runtimePackDownload`, at their real values.
  auto staged = layout;
  staged.runtimeDir = root;
  staged.runtimeServer = root / std::string(profile.serverFilename);
  staged.runtimeManifest = root / "manifest.json";
  // A profile without a library subdirectory leaves the copied `runtimeLibDir` as it was.
  if (profile.runtimeLibSubdir) staged.runtimeLibDir = root / std::string(*profile.runtimeLibSubdir);
  return staged;
}

}  // namespace

std::expected<void, std::string> install_runtime_pack(const kestrin_shell::AppHandle& app,
                                                      InstallRegistry& registry,
                                                      const RuntimeProfile& profile,
                                                      const layout::RuntimeLayout& layout,
                                                      const InstallOptions& options,
                                                      const InstallProxy& proxy,
                                                      const kestrin_common::CancelFlag& cancel) {
  // Cancellation exits go through this helper: it marks the registry first and emits afterwards,
  // so the emitted progress follows the cancelled state. Other failures just return their message.
  const auto cancelled = [&]() -> std::expected<void, std::string> {
    registry.set_cancelled();
    emit_progress(app, registry);
    return std::unexpected(std::string(kCancelledMessage));
  };
  using Fail = std::unexpected<std::string>;

  if (layout::server_placed_by_hand(profile)) {
    return Fail(layout::server_by_hand_message(profile, layout));
  }
  // The checks from here to the download path run before any disk or network work, and the
  // dereferences of the size, digest and archive path further down rely on them. Size and digest
  // are both mandatory, so a pack that cannot be verified is never fetched.
  if (!profile.runtimePackFilename) return Fail("Windows runtime profile 缺少 ZIP 文件名。");
  const auto expected_size = effective_runtime_pack_size(profile, options);
  if (!expected_size) return Fail("Windows runtime profile 缺少 ZIP 文件大小。");
  const auto expected_sha = effective_runtime_pack_sha(profile, options);
  if (!expected_sha) return Fail("Windows runtime profile 缺少 ZIP SHA256。");
  if (!layout.runtimePackDownload) return Fail("Windows runtime layout 缺少下载路径。");
  // This is a reference into the caller's layout, and every source below writes to this path.
  const auto& archive = *layout.runtimePackDownload;
  std::error_code ec;

  const auto copy_local = [&](const fs::path& from) -> std::expected<void, std::string> {
    // An error from this call is not examined on its own: without the directory `copy_file` fails
    // too and puts its own error into `ec`.
    fs::create_directories(archive.parent_path(), ec);
    // The file is copied, not moved, because the archive is deleted at the end of an install and
    // the user's own file has to survive. An archive left from an earlier run is overwritten.
    fs::copy_file(from, archive, fs::copy_options::overwrite_existing, ec);
    if (ec) return Fail(fmt::format("复制 Windows VESK 运行包失败: {}", ec.message()));
    return {};
  };

  std::string source;
  // A local pack that was named explicitly replaces the download entirely. If it cannot be copied
  // or fails verification, the install fails and does not fall back to the network.
  if (const auto local = resolve_explicit_runtime_pack(options)) {
    update_progress(app, registry, [&](InstallProgress& p) {
      p.phase = InstallPhase::Downloading;
      p.bytesDone = 0;
      p.bytesTotal = *expected_size;
      p.sourceUrl = display(*local);
      p.message = "正在导入 Windows VESK 运行包…";
    });
    if (auto copied = copy_local(*local); !copied) return copied;
    source = display(*local);
  } else {
    const std::vector<std::string> listed(profile.runtimePackUrls.begin(),
                                          profile.runtimePackUrls.end());
    const auto ranked = ranked_download_urls(expected_size, listed, proxy, cancel);
    std::vector<std::string> failures;
    bool delivered = false;
    for (std::size_t i = 0; i < ranked.size(); ++i) {
      if (cancel.is_cancelled()) return cancelled();
      // Removes what an earlier attempt or run left, so the bytes of two sources cannot mix in one
      // file. A file that does not exist is not an error for `fs::remove`.
      fs::remove(archive, ec);
      update_progress(app, registry, [&](InstallProgress& p) {
        p.message = i == 0 ? "正在下载 Windows VESK 运行包…"
                           : "正在尝试备用地址下载 Windows VESK 运行包…";
        p.lastError.reset();
      });
      const auto attempt = download_runtime_pack(app, registry, ranked[i], archive,
                                                 *expected_size, proxy, cancel);
      // Success here means only that the transfer finished. Size and digest are judged after the
      // loop, so a mismatch ends the install without trying the remaining URLs.
      if (attempt) {
        source = ranked[i];
        delivered = true;
        break;
      }
      // An attempt interrupted by the user must not count as a mirror failure, or the code would
      // go on to the next URL or to the Downloads folder.
      if (cancel.is_cancelled()) return cancelled();
      failures.push_back(fmt::format("{}: {}", ranked[i], attempt.error()));
    }
    if (!delivered) {
      // Last resort when no URL delivered, or when the ranked list was empty: a pack the user
      // fetched by hand. It goes through the same verification as a download.
      if (const auto downloaded = resolve_downloads_runtime_pack(*profile.runtimePackFilename)) {
        if (auto copied = copy_local(*downloaded); !copied) return copied;
        source = display(*downloaded);
      } else {
        // With two failed mirrors the message ends in "url1: error1；url2: error2".
        std::string joined;
        for (std::size_t i = 0; i < failures.size(); ++i) {
          if (i > 0) joined += "；";
          joined += failures[i];
        }
        return Fail(fmt::format("无法下载 Windows VESK 运行包。{}", joined));
      }
    }
  }

  update_progress(app, registry, [](InstallProgress& p) {
    p.phase = InstallPhase::Verifying;
    p.message = "正在校验 Windows VESK 运行包…";
  });
  const auto size = fs::file_size(archive, ec);
  if (ec) return Fail(fmt::format("无法读取 Windows VESK 运行包: {}", ec.message()));
  // Comparing sizes first is cheap and catches a truncated file without hashing it: with 1000
  // bytes expected and 998 on disk, the function returns here.
  if (size != *expected_size) {
    return Fail(fmt::format("Windows VESK 运行包大小不匹配（预期 {}，实际 {}）。", *expected_size,
                            size));
  }
  kestrin_common::sha256::Hasher hasher;
  const auto hashed = rehash_existing_part(archive, hasher, cancel);
  if (!hashed) return Fail(fmt::format("读取 Windows VESK 运行包失败: {}", hashed.error()));
  // Checked before the digest is used, so that hashing cut short by a cancellation is not reported
  // as a mismatch.
  if (cancel.is_cancelled()) return cancelled();
  const auto actual = hasher.hex_digest();
  if (actual != *expected_sha) {
    return Fail(fmt::format("Windows VESK 运行包 SHA256 不匹配（预期 {}，实际 {}）。",
                            *expected_sha, actual));
  }

  update_progress(app, registry, [](InstallProgress& p) {
    p.phase = InstallPhase::Extracting;
    p.message = "正在安装 Windows VESK 运行包…";
  });
  if (!layout.runtimeDir) return Fail("Windows runtime layout 缺少安装目录。");
  // The pack is unpacked and checked beside the runtime directory; the
  // installed pack is replaced only once the new one has passed every check.
  const auto prepared = extract_to_staging(archive, *layout.runtimeDir, cancel);
  // A pack its extraction or its checks refused is not kept in the downloads
  // folder: nothing can use it, and it may be hostile.
  const auto remove_refused_archive = [&] {
    // A separate error code keeps a failed removal from affecting anything else; the caller still
    // sees why the pack was refused.
    std::error_code ignored;
    fs::remove(archive, ignored);
  };
  if (!prepared) {
    // Cancelling is not a refusal of the pack, so the verified archive stays on disk in this case.
    if (prepared.error().cancelled) return cancelled();
    remove_refused_archive();
    return Fail(fmt::format("解压 Windows VESK 运行包失败: {}", prepared.error().message));
  }
  const auto staged = staged_layout(layout, profile, *prepared);
  const auto finish = [&]() -> std::expected<void, std::string> {
    // The order matters: the hardware check runs the server, so it needs the execute bits and a
    // complete pack. The manifest is written last and into the staging directory, so it exists
    // only for a pack that passed and arrives together with it in the swap.
    if (auto r = ensure_runtime_executable_permissions(staged); !r) return r;
    if (auto r = validate_runtime_pack(staged, profile); !r) return r;
    if (auto r = validate_runtime_hardware_after_install(staged, profile); !r) return r;
    return write_runtime_manifest(staged, profile, *expected_sha, *expected_size, source);
  };
  if (auto finished = finish(); !finished) {
    remove_stale_staging(*layout.runtimeDir);
    remove_refused_archive();
    return finished;
  }
  // This is the last point at which a cancellation is honoured; once the swap begins the flag is
  // not read again.
  if (cancel.is_cancelled()) {
    remove_stale_staging(*layout.runtimeDir);
    return cancelled();
  }
  // If the swap fails the staging directory is removed, but the archive is kept, since it passed
  // every check.
  if (auto swapped = swap_into_place(*prepared, *layout.runtimeDir); !swapped) {
    remove_stale_staging(*layout.runtimeDir);
    return Fail(fmt::format("无法清理旧 Windows VESK 运行包 {}: {}", display(*layout.runtimeDir),
                            swapped.error()));
  }
  // The pack is already in place, so a failure to delete the archive does not turn the install
  // into an error.
  fs::remove(archive, ec);
  return {};
}

}  // namespace managed_vesk::install
