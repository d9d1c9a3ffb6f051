/*
 * Finds a newer release, downloads its package and swaps it in for the install folder. check()
 * turns the endpoint's answer into a Manifest and keeps it in found_; download_and_install() works
 * from a copy of that manifest, so a successful check has to come first. The package goes to a
 * marked, locked temporary folder, and install_package() then verifies, unpacks, inspects and
 * exchanges it. mutex_ guards found_ and the flags through which cancel() reaches running calls,
 * while installing_ admits one install at a time. At start-up, remove_update_leftovers() and
 * remove_previous_version() clear what earlier updates left on disk.
 */
#include "app/updater.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/core.h>

#include "app/semver.h"
#include "common/archive.h"
#include "common/http_client.h"
#include "common/record_fields.h"
#include "common/strict_json.h"
#include "common/text.h"

namespace kestrin_app::updater {

namespace {

namespace http = kestrin_common::http;
namespace ms = kestrin_common::minisign;
namespace archive = kestrin_common::archive;
namespace rf = kestrin_common::record_fields;
namespace sj = kestrin_common::strict_json;

// An absent signature reads as an empty string rather than failing the whole read, so
// parse_manifest() can answer with its own message about a missing signature.
constexpr auto kManifestFields = rf::table(
    rf::field("version", &Manifest::version), rf::field("target", &Manifest::target),
    rf::field("url", &Manifest::url),
    rf::field("signature", &Manifest::signature, rf::or_default(std::string())),
    rf::field("notes", &Manifest::notes), rf::field("pub_date", &Manifest::pub_date),
    rf::field("size", &Manifest::size));

// The install marker inside an install folder and a package.
struct InstallMarker {
  std::string version;
  std::string target;
};
constexpr auto kMarkerFields = rf::table(rf::field("version", &InstallMarker::version),
                                         rf::field("target", &InstallMarker::target));

// How long a check may take, and how long a download may sit without a byte.
constexpr auto kCheckTimeout = std::chrono::seconds(30);
// Shared by the check and the download. In a check it runs inside the 30 seconds allowed for the
// whole request.
constexpr auto kConnectTimeout = std::chrono::seconds(20);
// Progress reaches the page at most this often; the bytes in between add up.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// The shifts start from std::uint64_t because 4 << 30 (4 GiB) and 2 << 30 (2 GiB) do not fit in an
// int. The total is four times kMaxPackageBytes, the most that is ever downloaded.
const archive::Limits kPackageLimits{
    .max_total_bytes = std::uint64_t{4} << 30,
    .max_files = 100'000,
    .max_symlinks = 4'096,
    .max_file_bytes = std::uint64_t{2} << 30,
    .max_ratio = 200,
};

// Takes the error number as an argument so that a caller can save errno before clean-up calls
// overwrite it.
std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Compares parsed versions, not text. If either side does not parse the answer is false, so two
// identical but invalid strings do not count as the same version.
bool same_version(std::string_view a, std::string_view b) {
  const auto x = semver::parse(a);
  const auto y = semver::parse(b);
  return x && y && semver::compare(*x, *y) == 0;
}

// The last path component of a URL, without its query and fragment.
std::string url_file_name(std::string_view url) {
  // With neither character present, cut is npos and substr keeps the whole text.
  // "dl/app.tar.gz?k=1" gives "app.tar.gz", and a URL ending in a slash gives an empty name. The
  // result never contains a slash, which callers rely on when they build a file name from it.
  const auto cut = url.find_first_of("?#");
  url = url.substr(0, cut);
  const auto slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

// Leaves only the unreserved URL characters as they are and writes each other byte as % and two
// hex digits: "1.2.0+b1" becomes "1.2.0%2Bb1". The loop variable is unsigned so that bytes above
// 0x7F do not turn negative and break the two-digit form.
std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) out.push_back(static_cast<char>(c));
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that itself contains `from` is
  // not expanded again. `from` must not be empty, as an empty match would be found again without
  // end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Returns a fragment without a closing full stop, because download_and_install() sets it into a
// longer sentence and adds the stop. Free-form details pass through the redaction, since they may
// quote a URL that holds a user name and password.
std::string download_detail(const http::DownloadFailure& failure) {
  switch (failure.fault) {
    case http::DownloadFault::Status:
      return fmt::format("服务器返回 HTTP {}", failure.status.value_or(0));
    case http::DownloadFault::Stream:
      return fmt::format("下载在 {} 字节处中断", failure.offset);
    case http::DownloadFault::Send:
      // Connecting or waiting for the answer's head outlasted its time-out.
      if (failure.timed_out) return "更新服务器没有响应";
      return http::redact_url_credentials(failure.detail);
    case http::DownloadFault::Cancelled:
      return "已取消";
    default:
      return http::redact_url_credentials(failure.detail);
  }
}

// Unlike download_detail(), these are whole sentences shown to the user as they are. The return
// after the switch catches a fault value that has no case of its own.
std::string signature_failure(const ms::Failure& failure) {
  switch (failure.fault) {
    case ms::Fault::KeyMismatch:
      return "更新包不是用 Kestrin 的发布密钥签名的。";
    case ms::Fault::BadSignature:
    case ms::Fault::BadTrustedComment:
      return "更新包的签名与内容不符，可能已被篡改或下载不完整。";
    case ms::Fault::MalformedSignature:
      return "更新包的签名格式无效。";
    case ms::Fault::MalformedKey:
      return "这个版本内置的更新公钥无效。";
    case ms::Fault::Read:
      return fmt::format("无法读取下载的更新包：{}", failure.detail);
    case ms::Fault::Cancelled:
      return "已取消。";
  }
  return "更新包签名校验失败。";
}

// The prefix of the folders an update works in: the download's in the
// temporary folder, and the staging folder beside the install (after the
// install folder's name). mkdtemp completes each with six characters.
constexpr std::string_view kDownloadPrefix = "kestrin-update-";
// Must match the number of X characters in both mkdtemp patterns, in private_temp_dir() and
// install_package(); otherwise the start-up removal no longer recognises the folders by length.
constexpr std::size_t kMkdtempSuffix = 6;

// For an install folder named "kestrin" this gives ".kestrin.update-". Creation and start-up
// removal both call it, so the two agree on the name, and installs with different names in one
// parent keep their staging folders apart.
std::string staging_prefix(const fs::path& install) {
  return "." + install.filename().string() + ".update-";
}

// Falls back to /tmp when the configured temporary folder is unusable. Downloads and their later
// removal both start here, so leftovers are found only if the environment still names the same
// folder.
fs::path temp_base() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  return base;
}

// A folder an update works in, locked for as long as the work lasts: start-up
// removes the folders of an update cut short (a crash, a SIGKILL, a power
// cut), and passes over those whose lock a live process still holds (another
// Kestrin of this user, on another data folder). The lock goes with the
// process, however it ends.
class WorkFolderLock {
 public:
  // flock belongs to the open descriptor, so the lock lasts until that is closed. O_CLOEXEC keeps
  // a program started meanwhile from inheriting it and holding the lock on, and O_NOFOLLOW refuses
  // a link in the folder's place. If the open fails, fd_ stays negative and the work goes on
  // without a lock.
  explicit WorkFolderLock(const fs::path& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
    // Not waiting: a start-up that holds it is removing the folder, and the
    // work then fails on its own.
    if (fd_ >= 0) ::flock(fd_, LOCK_EX | LOCK_NB);
  }
  ~WorkFolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice and drop the lock while the other object still
  // counts on it.
  WorkFolderLock(const WorkFolderLock&) = delete;
  WorkFolderLock& operator=(const WorkFolderLock&) = delete;

 private:
  int fd_;
};

// Removes the folders in `parent` named `prefix` and mkdtemp's six
// characters that are real folders of this user and that no live process
// holds locked. Links and other users' folders are left alone.
// A download folder's own mark, made right after the folder: the temporary
// folder is shared with every other program, and a folder there that merely
// has a look-alike name is not the updater's to remove.
constexpr std::string_view kDownloadMark = ".kestrin-update-download";

// With `mark`, only a folder holding that file is removed whole (an empty one,
// which a kill between its creation and its mark leaves, goes too).
void remove_abandoned_work_folders(const fs::path& parent, std::string_view prefix,
                                   std::optional<std::string_view> mark = std::nullopt) {
  std::error_code ec;
  // An unreadable parent sets ec at once and the loop body never runs. ec also ends the walk, so
  // calls inside the body must not leave an error in it.
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The length is compared first, so the suffix check below looks at exactly six characters. For
    // downloads the prefix has 15 characters and a matching name therefore 21.
    if (name.size() != prefix.size() + kMkdtempSuffix || !name.starts_with(prefix)) continue;
    const bool mkdtemp_suffix =
        std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                    [](unsigned char c) { return std::isalnum(c) != 0; });
    if (!mkdtemp_suffix) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info {};
    // The lock is tried last, so folders of other users are never locked. A failed non-blocking
    // flock means that another descriptor holds the folder, which also covers an update running in
    // this same process.
    const bool abandoned = ::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() &&
                           ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    // Stays true when no mark is asked for, as with staging folders: there the name and the owner
    // decide alone.
    bool ours = true;
    if (abandoned && mark) {
      struct stat marked {};
      // Looks the mark up relative to the open descriptor and does not follow links, so a symbolic
      // link with the mark's name does not count; it has to be a regular file.
      ours = ::fstatat(fd, std::string(*mark).c_str(), &marked, AT_SYMLINK_NOFOLLOW) == 0 &&
             S_ISREG(marked.st_mode);
      // An unmarked folder goes only when empty, and by rmdir, which itself refuses a folder that
      // has gained an entry since the test. `ours` stays false, so the recursive removal below is
      // skipped.
      if (!ours && fs::is_empty(it->path(), ec)) {
        ::rmdir(it->path().c_str());
        ec.clear();
      }
      // is_empty() shares ec with the loop condition; an error left here would end the walk before
      // the remaining folders were seen.
      ec.clear();
    }
    if (abandoned && ours) {
      // A separate error code, so that one folder that cannot be removed is reported and the walk
      // carries on.
      std::error_code removed;
      fs::remove_all(it->path(), removed);
      if (removed) {
        std::fprintf(stderr, "[updater] cannot remove the unfinished update %s: %s\n",
                     it->path().c_str(), removed.message().c_str());
      } else {
        std::fprintf(stderr, "[updater] removed the unfinished update %s\n", it->path().c_str());
      }
    }
    ::close(fd);
  }
}

// A private folder for one download: created 0700 by mkdtemp.
std::expected<fs::path, std::string> private_temp_dir() {
  // mkdtemp writes the chosen name over the six X characters in place, so the pattern has to be a
  // writable string and afterwards holds the real path.
  std::string pattern = (temp_base() / fmt::format("{}XXXXXX", kDownloadPrefix)).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(fmt::format("无法创建临时下载目录：{}", errno_text(errno)));
  }
  const fs::path dir(pattern);
  const int marked = ::open((dir / std::string(kDownloadMark)).c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (marked < 0) {
    // Saved before the clean-up, which may change errno. The folder is still empty at this point,
    // so the plain remove() is enough.
    const int error = errno;
    std::error_code ec;
    fs::remove(dir, ec);
    return std::unexpected(fmt::format("无法创建临时下载目录：{}", errno_text(error)));
  }
  ::close(marked);
  return dir;
}

// Removes a folder this updater made; links inside are removed, never followed.
void remove_tree(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) std::fprintf(stderr, "[updater] cannot remove %s: %s\n", dir.c_str(), ec.message().c_str());
}

// Callers only test whether a marker was read and show a message of their own, so the error text
// here does not reach the user.
std::expected<InstallMarker, std::string> read_marker(const fs::path& dir) {
  std::ifstream in(dir / kInstallMarker, std::ios::binary);
  if (!in) return std::unexpected(std::string("missing"));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto tree = sj::parse(text);
  if (!tree) return std::unexpected(tree.error());
  return kMarkerFields.read(*tree, sj::text_source(text), "struct InstallMarker");
}

// The verified staging folder's contents against the manifest.
std::expected<void, std::string> check_staged(const fs::path& staging, const InstallLocation& location,
                                              const Manifest& manifest) {
  const auto marker = read_marker(staging);
  if (!marker) {
    return std::unexpected(fmt::format("更新包内容不完整：缺少可读的 {}。", kInstallMarker));
  }
  // The version is compared as a parsed version, the target below as exact text.
  if (!same_version(marker->version, manifest.version)) {
    return std::unexpected(fmt::format("更新包的版本（{}）与更新清单（{}）不符。", marker->version,
                                       manifest.version));
  }
  if (marker->target != kTargetTriple) {
    return std::unexpected(
        fmt::format("更新包的目标平台（{}）与本机（{}）不符。", marker->target, kTargetTriple));
  }
  struct stat info {};
  // The name is that of the executable running now, so a package that renames it is refused. lstat
  // makes a symbolic link under that name fail the regular-file test, and the owner's execute bit
  // must be set.
  const fs::path executable = staging / location.executable;
  if (::lstat(executable.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      (info.st_mode & S_IXUSR) == 0) {
    return std::unexpected(
        fmt::format("更新包内容不完整：缺少可执行文件 {}。", location.executable));
  }
  return {};
}

// Exchanges two folders in one step where the file system can, else with two
// renames that are undone when the second fails.
std::expected<void, std::string> switch_in(const fs::path& staging, const fs::path& install,
                                           const fs::path& previous) {
  std::error_code ec;
  // The error is ignored here because a folder that could not be cleared shows up later: rename
  // does not replace a directory that still has contents.
  fs::remove_all(previous, ec);  // a version left by an earlier update
  // The exchange leaves no moment without an install folder, but works only within one file
  // system, which is why staging is created in the install's parent. The folder is replaced as a
  // whole: files the user added to the old one move away with it.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, install.c_str(), RENAME_EXCHANGE) == 0) {
    // The old version now sits at the staging name; it waits beside the
    // install until the new one has started.
    if (::rename(staging.c_str(), previous.c_str()) != 0) {
      // Not a failure, since the new version is already in place. The old one keeps a name with
      // the staging prefix, which remove_update_leftovers() looks for at a later start.
      std::fprintf(stderr, "[updater] the previous version stays at %s: %s\n", staging.c_str(),
                   errno_text(errno).c_str());
    }
    return {};
  }
  const int exchange_error = errno;
  // These three codes say that the kernel or file system does not offer the exchange, so the two
  // renames are tried. For others, such as a denied permission, the update ends here with both
  // folders where they were.
  if (exchange_error != EINVAL && exchange_error != ENOSYS && exchange_error != ENOTSUP) {
    return std::unexpected(fmt::format("无法切换到新版本：{}", errno_text(exchange_error)));
  }
  // Between this rename and the next there is no folder at the install path, which is why the
  // exchange is tried first.
  if (::rename(install.c_str(), previous.c_str()) != 0) {
    return std::unexpected(fmt::format("无法切换到新版本：{}", errno_text(errno)));
  }
  if (::rename(staging.c_str(), install.c_str()) != 0) {
    // Saved before the rename back, so the message gives the reason the switch failed and not the
    // result of undoing it.
    const int error = errno;
    if (::rename(previous.c_str(), install.c_str()) != 0) {
      std::fprintf(stderr, "[updater] cannot put the install back from %s: %s\n",
                   previous.c_str(), errno_text(errno).c_str());
    }
    return std::unexpected(fmt::format("无法切换到新版本：{}", errno_text(error)));
  }
  return {};
}

}  // namespace

// Ties a call's entry in running_ to a scope, so each return path removes it. Constructor and
// destructor both lock mutex_, which is not recursive: create the object before taking the mutex
// and let it go only after the mutex is released. It holds a reference, so the Updater must
// outlive the call.
class Updater::Running {
 public:
  explicit Running(Updater& updater) : updater_(updater) {
    std::lock_guard lock(updater_.mutex_);
    // The id exists only so that the destructor erases its own entry while several calls overlap.
    id_ = ++updater_.next_call_;
    updater_.running_.emplace(id_, flag_);
  }
  ~Running() {
    std::lock_guard lock(updater_.mutex_);
    updater_.running_.erase(id_);
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  const kestrin_common::CancelFlag& flag() const { return flag_; }

 private:
  Updater& updater_;
  kestrin_common::CancelFlag flag_;
  std::uint64_t id_ = 0;
};

std::expected<InstallLocation, std::string> current_install_location() {
  std::error_code ec;
  // The kernel's link names the real file, so a start through a symbolic link still yields the
  // folder the program is in. "/opt/kestrin/kestrin" gives the folder "/opt/kestrin" and the
  // executable "kestrin".
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(fmt::format("cannot read /proc/self/exe: {}", ec.message()));
  return InstallLocation{exe.parent_path(), exe.filename().string()};
}

std::expected<Manifest, std::string> parse_manifest(std::string_view body) {
  auto tree = sj::parse(body);
  if (!tree) return std::unexpected(fmt::format("更新清单无法读取：{}", tree.error()));
  auto manifest = kManifestFields.read(*tree, sj::text_source(body), "struct Manifest");
  if (!manifest) return std::unexpected(fmt::format("更新清单无法读取：{}", manifest.error()));
  // check() dereferences its own parse of this version without testing it, and relies on this
  // refusal.
  if (!semver::parse(manifest->version)) {
    return std::unexpected(fmt::format("更新清单的版本号无效：{}", manifest->version));
  }
  if (kestrin_common::text::is_blank(manifest->signature)) {
    return std::unexpected(std::string("更新清单缺少签名，不能安装。"));
  }
  // The signature file's text begins with this comment line; anything else is taken as base64 of
  // that text. From here on manifest->signature holds the plain form that install_package()
  // parses.
  if (!manifest->signature.starts_with("untrusted comment:")) {
    // The signature file's text may come base64-encoded.
    const auto decoded = ms::base64_decode(kestrin_common::text::trim(manifest->signature));
    if (!decoded) return std::unexpected(std::string("更新包的签名格式无效。"));
    manifest->signature = *decoded;
  }
  if (!manifest->url.starts_with("https://")) {
    return std::unexpected(fmt::format("更新包地址必须使用 HTTPS：{}",
                                       http::redact_url_credentials(manifest->url)));
  }
  return manifest;
}

std::string endpoint_url(std::string_view endpoint_template, std::string_view current_version) {
  std::string url(endpoint_template);
  // The inserted values are percent-encoded and so contain no braces; one value cannot form a
  // placeholder that a later step would fill in.
  url = replace_all(std::move(url), "{{target}}", percent_encode(kTarget));
  url = replace_all(std::move(url), "{{arch}}", percent_encode(kArch));
  url = replace_all(std::move(url), "{{current_version}}", percent_encode(current_version));
  return url;
}

fs::path previous_dir(const InstallLocation& location) {
  const fs::path dir = location.dir.lexically_normal();
  // A path with a trailing slash has no file name of its own, so the name and the parent are taken
  // one level up. Both "/opt/kestrin" and "/opt/kestrin/" give "/opt/.kestrin.previous".
  const std::string name = dir.has_filename() ? dir.filename().string()
                                              : dir.parent_path().filename().string();
  const fs::path parent = dir.has_filename() ? dir.parent_path() : dir.parent_path().parent_path();
  return parent / ("." + name + ".previous");
}

std::expected<void, std::string> check_replaceable(const InstallLocation& location) {
  const fs::path dir = location.dir.lexically_normal();
  if (!read_marker(dir)) {
    return std::unexpected(fmt::format(
        "这份 Kestrin 不是从安装包安装的（{} 中没有 {}），无法自动更新。", dir.string(),
        kInstallMarker));
  }
  const fs::path parent = previous_dir(location).parent_path();
  // Write access to the parent is needed as well, because the staging folder is created there and
  // the renames change its entries.
  if (::access(dir.c_str(), W_OK) != 0 || ::access(parent.c_str(), W_OK) != 0) {
    return std::unexpected(fmt::format(
        "Kestrin 安装在没有写入权限的目录（{}），无法自动更新。请使用系统的软件包管理器更新。",
        dir.string()));
  }
  return {};
}

std::expected<void, std::string> install_package(const InstallLocation& location,
                                                 const fs::path& package, const Manifest& manifest,
                                                 const ms::PublicKey& key,
                                                 const std::optional<kestrin_common::CancelFlag>& cancel) {
  // Nothing is unpacked before the signature has been checked over the exact
  // bytes that will be unpacked.
  const auto signature = ms::parse_signature(manifest.signature);
  if (!signature) return std::unexpected(signature_failure(signature.error()));
  if (auto verified = ms::verify_file(key, *signature, package, cancel); !verified) {
    return std::unexpected(signature_failure(verified.error()));
  }

  // The format comes from the name in the manifest's URL, not from the downloaded file's name or
  // contents.
  const auto format = archive::format_from_name(url_file_name(manifest.url));
  if (!format) {
    return std::unexpected(std::string("更新包格式不受支持（需要 .tar.gz、.tgz 或 .zip）。"));
  }
  const fs::path install = location.dir.lexically_normal();
  const fs::path parent = previous_dir(location).parent_path();
  std::string pattern = (parent / (staging_prefix(install) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(fmt::format("无法创建更新暂存目录：{}", errno_text(errno)));
  }
  const fs::path staging(pattern);
  const WorkFolderLock staging_lock(staging);
  // Only for failures before the switch has succeeded. After that the staging name may hold the
  // previous version, which must not be deleted as a failed attempt.
  auto fail = [&](std::string message) -> std::expected<void, std::string> {
    remove_tree(staging);
    return std::unexpected(std::move(message));
  };
  if (auto unpacked = archive::extract(package, *format, staging, kPackageLimits, cancel); !unpacked) {
    if (unpacked.error().fault == archive::Fault::Cancelled) return fail("已取消。");
    return fail(fmt::format("更新包解压失败：{}", archive::describe(unpacked.error())));
  }
  if (auto staged = check_staged(staging, location, manifest); !staged) return fail(staged.error());
  // The new install folder keeps the old one's permissions (mkdtemp made it 0700).
  struct stat info {};
  // Without this the install would stay readable by its owner alone. The mask keeps the permission
  // bits and drops the file type; 040755 becomes 0755. If the old folder cannot be read, staging
  // stays 0700.
  if (::stat(install.c_str(), &info) == 0) ::chmod(staging.c_str(), info.st_mode & 07777);
  if (auto switched = switch_in(staging, install, previous_dir(location)); !switched) {
    return fail(switched.error());
  }
  return {};
}

void remove_previous_version(const InstallLocation& location) {
  const fs::path previous = previous_dir(location);
  std::error_code ec;
  // symlink_status looks at the entry itself, so a dangling link under this name counts as present
  // and is removed. Having nothing to remove is the usual case and is not logged.
  if (!fs::exists(fs::symlink_status(previous, ec))) return;
  fs::remove_all(previous, ec);
  if (ec) {
    std::fprintf(stderr, "[updater] cannot remove the previous version %s: %s\n", previous.c_str(),
                 ec.message().c_str());
  } else {
    std::fprintf(stderr, "[updater] removed the previous version %s\n", previous.c_str());
  }
}

void remove_update_leftovers(const std::optional<InstallLocation>& location) {
  // The mark is required here because other programs use the temporary folder too. The staging
  // folders below are matched by the install's own name in its own parent, without a mark.
  remove_abandoned_work_folders(temp_base(), kDownloadPrefix, kDownloadMark);
  if (location) {
    const fs::path install = location->dir.lexically_normal();
    remove_abandoned_work_folders(previous_dir(*location).parent_path(), staging_prefix(install));
  }
}

Updater::Updater(Config config, std::string current_version, std::optional<InstallLocation> location)
    : config_(std::move(config)),
      current_version_(std::move(current_version)),
      location_(std::move(location)) {}

// Reaches only calls registered at this moment. Nothing is remembered, so with no call running
// this has no effect on the next one.
void Updater::cancel() {
  std::lock_guard lock(mutex_);
  for (const auto& [id, flag] : running_) flag.cancel();
}

std::expected<std::optional<Available>, std::string> Updater::check(
    const std::optional<std::string>& proxy) {
  const Running call(*this);
  if (!config_.endpoint.starts_with("https://")) {
    return std::unexpected(std::string("更新服务器地址必须使用 HTTPS。"));
  }
  http::Request request;
  request.method = "GET";
  request.url = endpoint_url(config_.endpoint, current_version_);
  request.headers = {{"Accept", "application/json"}};
  request.timeout = kCheckTimeout;
  request.connect_timeout = kConnectTimeout;
  request.proxy = http::Proxy::System;
  // A blank setting counts as no proxy, and the system's settings then stay in force.
  if (proxy && !kestrin_common::text::is_blank(*proxy)) {
    if (auto checked = http::check_proxy_url(*proxy); !checked) {
      return std::unexpected(fmt::format("下载代理地址无效：{}", checked.error()));
    }
    request.proxy_url = std::string(kestrin_common::text::trim(*proxy));
  }
  request.follow_redirects = true;
  request.https_only = true;
  request.ca_file = config_.ca_file;
  // A check now and then: nothing to gain from keeping the connection.
  request.keep_connection = false;
  // The mutex is not held during the request; cancel() needs it to raise this call's flag.
  const auto outcome = http::perform(request, call.flag());
  if (!outcome && outcome.error().cancelled) {
    return std::unexpected(std::string("已取消检查更新。"));
  }
  if (!outcome) {
    return std::unexpected(
        fmt::format("无法连接更新服务器：{}", http::redact_url_credentials(outcome.error().detail)));
  }
  // 204 means there is no update. The earlier offer is dropped so that it can no longer be
  // installed, whereas a check that fails leaves found_ as it was.
  if (outcome->status == 204) {
    std::lock_guard lock(mutex_);
    found_.reset();
    return std::nullopt;
  }
  if (outcome->status != 200) {
    return std::unexpected(fmt::format("更新服务器返回了 HTTP {}。", outcome->status));
  }
  auto manifest = parse_manifest(outcome->body);
  if (!manifest) return std::unexpected(manifest.error());
  if (manifest->target != kTargetTriple) {
    return std::unexpected(fmt::format("更新清单的目标平台（{}）与本机（{}）不符。",
                                       manifest->target, kTargetTriple));
  }
  const auto offered = semver::parse(manifest->version);
  const auto running = semver::parse(current_version_);
  // Declared after `call` and therefore released before it: the destructor of Running takes this
  // same mutex and would otherwise block on it.
  std::lock_guard lock(mutex_);
  // With 1.4.0 running, an offer of 1.4.0 or 1.3.9 counts as no update, so the updater does not
  // downgrade. If the running version does not parse, nothing is offered.
  if (!running || semver::compare(*offered, *running) <= 0) {
    found_.reset();
    return std::nullopt;
  }
  found_ = *manifest;
  return Available{manifest->version, current_version_, manifest->pub_date, manifest->notes};
}

std::expected<void, std::string> Updater::download_and_install(
    const std::string& version, const std::optional<std::string>& proxy,
    const std::function<void(const Progress&)>& progress) {
  // A copy, so a check that runs during the download can replace found_ without changing the
  // package being installed.
  std::optional<Manifest> manifest;
  {
    std::lock_guard lock(mutex_);
    if (found_ && same_version(found_->version, version)) manifest = found_;
  }
  if (!manifest) return std::unexpected(std::string("没有可安装的更新，请先检查更新。"));
  // exchange() sets the flag and returns its former value in one step, so of two callers arriving
  // together only one goes on. The Release guard must come after this line; otherwise a refused
  // call would clear the flag of the install that is running.
  if (installing_.exchange(true)) return std::unexpected(std::string("已有更新正在安装。"));
  const Running call(*this);
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{installing_};

  if (!location_) return std::unexpected(std::string("无法确定 Kestrin 的安装目录，无法自动更新。"));
  if (auto replaceable = check_replaceable(*location_); !replaceable) return replaceable;
  const auto key = ms::parse_encoded_public_key(config_.public_key);
  if (!key) return std::unexpected(signature_failure(key.error()));
  if (manifest->size && *manifest->size > kMaxPackageBytes) {
    return std::unexpected(fmt::format("更新包超过大小上限（{} > {} 字节）。", *manifest->size,
                                       kMaxPackageBytes));
  }

  auto temp = private_temp_dir();
  if (!temp) return std::unexpected(temp.error());
  // Released once the folder is gone (declared before its removal).
  const WorkFolderLock temp_lock(*temp);
  // The download goes whatever happens next: installed, refused or failed.
  struct RemoveTemp {
    fs::path dir;
    ~RemoveTemp() { remove_tree(dir); }
  } remove_temp{*temp};

  // The manifest's size, already known to be within the cap, becomes the exact limit. With a size
  // of 50,000,000 a response announcing 50,000,001 bytes is refused before its body is read.
  const std::uint64_t limit = manifest->size.value_or(kMaxPackageBytes);
  http::DownloadRequest request;
  request.url = manifest->url;
  // The name has no slash, and the fixed prefix keeps a URL ending in ".." from naming the parent
  // folder: it becomes the ordinary file name "package-..".
  request.file = *temp / ("package-" + url_file_name(manifest->url));
  request.connect_timeout = kConnectTimeout;
  // No bound on the whole transfer (a large package on a slow line may take
  // long), but one on silence.
  request.stall_timeout = config_.stall_timeout;
  request.proxy = http::Proxy::System;
  if (proxy && !kestrin_common::text::is_blank(*proxy)) {
    if (auto checked = http::check_proxy_url(*proxy); !checked) {
      return std::unexpected(fmt::format("下载代理地址无效：{}", checked.error()));
    }
    request.proxy_url = std::string(kestrin_common::text::trim(*proxy));
  }
  request.https_only = true;
  request.ca_file = config_.ca_file;
  request.keep_connection = false;

  // Set by the callbacks when they stop the transfer. It is read before the download's own error,
  // so the user sees the size message and not a generic failure.
  std::optional<std::string> refusal;
  std::uint64_t unreported = 0;
  auto last_report = std::chrono::steady_clock::now();
  http::DownloadObserver observer;
  observer.accept_head = [&](std::uint16_t, const std::vector<http::Header>& headers) {
    std::optional<std::uint64_t> length;
    for (const auto& [name, value] : headers) {
      // Header names are case-insensitive, hence the lower-casing. A value that does not start
      // with a number leaves the length unknown, and then only the count of received bytes applies
      // the limit.
      if (kestrin_common::text::ascii_lower(name) != "content-length") continue;
      std::uint64_t parsed = 0;
      if (std::sscanf(value.c_str(), "%lu", &parsed) == 1) length = parsed;
    }
    if (length && *length > limit) {
      refusal = fmt::format("更新包超过大小上限（{} > {} 字节）。", *length, limit);
      return false;
    }
    progress(Progress{Progress::Kind::Started, length ? length : manifest->size, 0});
    return true;
  };
  observer.accept_chunk = [&](std::uint64_t offset, std::size_t bytes) {
    // Counts the bytes themselves, because a response need not announce its length and may send
    // more than it announced.
    if (offset + bytes > limit) {
      refusal = fmt::format("更新包超过大小上限（{} 字节）。", limit);
      return false;
    }
    return true;
  };
  std::uint64_t last_offset = 0;
  observer.received = [&](std::uint64_t offset) {
    // The callback gets a running total while the page expects increments. Totals of 1,000 and
    // 5,000 inside one interval and 9,000 after it produce a single report of 9,000 bytes.
    unreported += offset - last_offset;
    last_offset = offset;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_report >= kProgressInterval) {
      progress(Progress{Progress::Kind::Chunk, std::nullopt, unreported});
      unreported = 0;
      last_report = now;
    }
  };
  const auto downloaded = http::download_to_file(request, call.flag(), observer);
  // Sends what the last interval held back, also after a failure, so the reported chunks add up to
  // the last offset received.
  if (unreported > 0) progress(Progress{Progress::Kind::Chunk, std::nullopt, unreported});
  if (!downloaded) {
    if (refusal) return std::unexpected(*refusal);
    if (downloaded.error().fault == http::DownloadFault::Cancelled) {
      return std::unexpected(std::string("更新下载已取消。"));
    }
    if (downloaded.error().fault == http::DownloadFault::Stream && downloaded.error().timed_out) {
      return std::unexpected(
          fmt::format("更新包下载失败：更新服务器 {} 秒没有发送任何数据（已收到 {} "
                      "字节），下载已停止。请稍后再试。",
                      config_.stall_timeout.count(), downloaded.error().offset));
    }
    return std::unexpected(fmt::format("更新包下载失败：{}。", download_detail(downloaded.error())));
  }
  // More than the announced size was already stopped during the transfer, so this catches a
  // download that ended short of it.
  if (manifest->size && downloaded->offset != *manifest->size) {
    return std::unexpected(fmt::format("更新包大小与更新清单不符（收到 {} 字节，应为 {} 字节）。",
                                       downloaded->offset, *manifest->size));
  }
  // Means that the download is complete, not the installation: the signature check, the unpacking
  // and the switch follow and can still fail.
  progress(Progress{Progress::Kind::Finished, std::nullopt, 0});
  return install_package(*location_, request.file, *manifest, *key, call.flag());
}

}  // namespace kestrin_app::updater
