#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/cancel_flag.h"
#include "common/minisign.h"

// The application's own updater. It asks the update endpoint whether a newer
// version exists for this platform, downloads its package, checks the package's
// signature with the public key compiled into this build, and replaces the
// install folder in one step.
//
// Safety, in order: the endpoint and the package are fetched over HTTPS only
// (redirects too); the manifest must name a newer version for this target and
// carry a signature; the install folder must be one this updater can replace
// (a packaged install, writable, with a writable parent) before anything is
// downloaded; the package streams into a private temporary folder (0700) and
// may not pass its announced size or the size cap; its signature is checked
// over the exact bytes on disk before a single entry is unpacked; it is
// unpacked with the shared archive checks into a staging folder beside the
// install, must hold the executable and an install marker naming the same
// version and target, and is then exchanged with the install folder in one
// rename. The old version stays beside the install until the new one has
// started. Any failure removes the download and the staging folder and leaves
// the install as it was.
namespace kestrin_app::updater {

namespace fs = std::filesystem;

// This build's platform, as the endpoint's query and the manifest name it.
inline constexpr std::string_view kTarget = "linux";
inline constexpr std::string_view kArch = "x86_64";
// The manifest's and the install marker's `target`.
inline constexpr std::string_view kTargetTriple = "linux-x86_64";
// The file at the root of an install folder (and of a package) that marks it
// as a packaged install: {"version": "...", "target": "linux-x86_64"}.
inline constexpr std::string_view kInstallMarker = "kestrin-install.json";
// The largest package the updater downloads.
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{1} << 30;

struct Config {
  // The endpoint with the placeholders {{target}}, {{arch}} and {{current_version}}.
  std::string endpoint;
  // The minisign public key update packages must be signed with: the standard
  // base64 of the key file's text.
  std::string public_key;
  // Certificates trusted instead of the system's (test builds only).
  std::optional<fs::path> ca_file;
  // A package download that receives no byte for this long ends with a
  // message: a server that stops sending must not hold the download for ever.
  std::chrono::seconds stall_timeout{30};
};

// Where this copy of the application lives.
struct InstallLocation {
  fs::path dir;            // the folder that holds the executable
  std::string executable;  // the executable's file name in it
};

// The running executable's folder and name, from /proc/self/exe.
std::expected<InstallLocation, std::string> current_install_location();

// The endpoint's answer when it offers a version.
struct Manifest {
  std::string version;
  std::string target;
  std::string url;        // the package, https only
  std::string signature;  // the minisign signature file's text
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::uint64_t> size;
};

// Reads a manifest: `version`, `target`, `url` and `signature` are required
// (the signature as the signature file's text or its base64), `notes`,
// `pub_date` and `size` optional. The message is the user's.
std::expected<Manifest, std::string> parse_manifest(std::string_view body);

// The endpoint with its placeholders filled in.
std::string endpoint_url(std::string_view endpoint_template, std::string_view current_version);

// An update the check found.
struct Available {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;
  std::optional<std::string> notes;
};

struct Progress {
  enum class Kind { Started, Chunk, Finished };
  Kind kind = Kind::Chunk;
  std::optional<std::uint64_t> content_length;  // Started: the announced length
  std::uint64_t chunk_length = 0;               // Chunk: bytes since the last one
};

// The folder beside the install where the replaced version waits until the
// new one has started.
fs::path previous_dir(const InstallLocation& location);

// Refuses an install folder the updater must not replace: one without the
// install marker (not a packaged install), or one that this user cannot write
// to, or whose parent this user cannot write to (a system install).
std::expected<void, std::string> check_replaceable(const InstallLocation& location);

// Verifies a downloaded package and switches the install to it: the signature
// over the file's bytes, then the archive unpacked into a staging folder beside
// the install, its contents checked against the manifest, and the exchange.
// On failure nothing of the install has changed and the staging folder is gone.
std::expected<void, std::string> install_package(const InstallLocation& location,
                                                 const fs::path& package,
                                                 const Manifest& manifest,
                                                 const kestrin_common::minisign::PublicKey& key,
                                                 const std::optional<kestrin_common::CancelFlag>& cancel =
                                                     std::nullopt);

// Once a version has started: removes the version an update left beside the
// install. Problems are reported on standard error.
void remove_previous_version(const InstallLocation& location);

// At start-up: removes what an update cut short by a crash or a kill left
// behind: its download folder in the temporary folder (up to the whole
// package) and its staging folder beside the install. Folders that a live
// process is still working in are passed over. Problems are reported on
// standard error.
void remove_update_leftovers(const std::optional<InstallLocation>& location);

// The updater of the running application. Any thread; one check or install at
// a time per call kind. Every check and download can be cancelled from another
// thread (the application's exit does), and a download whose server stops
// sending ends after the stall time-out.
class Updater {
 public:
  Updater(Config config, std::string current_version, std::optional<InstallLocation> location);

  // Asks the endpoint. None when no newer version exists for this platform.
  // The proxy, when given, carries the requests; otherwise the system's proxy
  // settings apply.
  std::expected<std::optional<Available>, std::string> check(const std::optional<std::string>& proxy);

  // Downloads and installs the version the last check found. `progress` is
  // called on this thread.
  std::expected<void, std::string> download_and_install(
      const std::string& version, const std::optional<std::string>& proxy,
      const std::function<void(const Progress&)>& progress);

  // Ends the checks and downloads running now: each returns within moments
  // with a message saying it was cancelled, and nothing is installed. Any
  // thread; calls started afterwards run as usual.
  void cancel();

  const std::optional<InstallLocation>& location() const { return location_; }
  const std::string& current_version() const { return current_version_; }

 private:
  Config config_;
  std::string current_version_;
  std::optional<InstallLocation> location_;
  std::mutex mutex_;
  std::optional<Manifest> found_;  // under mutex_
  std::atomic<bool> installing_{false};
  // The flags of the checks and downloads running now, under mutex_.
  std::map<std::uint64_t, kestrin_common::CancelFlag> running_;
  std::uint64_t next_call_ = 0;

  // Registers a flag for one call and removes it when the call ends.
  class Running;
};

}  // namespace kestrin_app::updater
