#pragma once

// The installer's live state: the progress of the current or last install, the
// cancel flag of the running one, and the marker that admits one install at a
// time, kept in the installers' shared slot (common/install_slot.h). One
// InstallRegistry is registered at start-up.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "common/cancel_flag.h"
#include "common/install_slot.h"
#include "common/record_fields.h"
#include "managed_vesk/profile.h"
#include "shell/app_handle.h"

namespace managed_vesk::install {

enum class InstallPhase : std::uint8_t {
  Idle,
  Preflight,
  Downloading,
  Verifying,
  Extracting,
  WritingManifest,
  Done,
  Failed,
  Cancelled,
};

constexpr auto enum_words(std::type_identity<InstallPhase>) {
  return kestrin_common::record_fields::words<InstallPhase>({
      {InstallPhase::Idle, "idle"},
      {InstallPhase::Preflight, "preflight"},
      {InstallPhase::Downloading, "downloading"},
      {InstallPhase::Verifying, "verifying"},
      {InstallPhase::Extracting, "extracting"},
      {InstallPhase::WritingManifest, "writing-manifest"},
      {InstallPhase::Done, "done"},
      {InstallPhase::Failed, "failed"},
      {InstallPhase::Cancelled, "cancelled"},
  });
}
inline std::string_view phase_name(InstallPhase phase) {
  return kestrin_common::record_fields::word_of(phase);
}
// Preflight up to WritingManifest.
bool is_active(InstallPhase phase);

struct InstallProgress {
  InstallPhase phase = InstallPhase::Idle;
  std::uint64_t bytesDone = 0;
  std::uint64_t bytesTotal = 0;
  std::optional<std::string> sourceUrl;
  std::uint64_t speedBytesPerSec = 0;
  std::optional<std::string> startedAt;
  std::string message;
  std::optional<std::string> lastError;

  static InstallProgress idle();
  bool operator==(const InstallProgress&) const = default;
};
constexpr auto record_table(std::type_identity<InstallProgress>) {
  namespace rf = kestrin_common::record_fields;
  return rf::table("InstallProgress", rf::field("phase", &InstallProgress::phase),
                   rf::field("bytesDone", &InstallProgress::bytesDone),
                   rf::field("bytesTotal", &InstallProgress::bytesTotal),
                   rf::field("sourceUrl", &InstallProgress::sourceUrl),
                   rf::field("speedBytesPerSec", &InstallProgress::speedBytesPerSec),
                   rf::field("startedAt", &InstallProgress::startedAt),
                   rf::field("message", &InstallProgress::message),
                   rf::field("lastError", &InstallProgress::lastError));
}

// The event every progress change is announced with.
inline constexpr kestrin_shell::Event<InstallProgress> kProgressEvent{
    "managed-vesk://install-progress"};

// The options of the install command; every key is optional, other keys are
// ignored.
struct InstallOptions {
  std::optional<std::string> profileId = std::nullopt;
  bool repair = false;
  std::optional<std::string> proxyUrl = std::nullopt;
  std::optional<std::string> runtimePackPath = std::nullopt;
  std::optional<std::string> runtimePackSha256 = std::nullopt;
  std::optional<std::uint64_t> runtimePackSizeBytes = std::nullopt;

  // The configured proxy trimmed at both ends; none when absent or blank.
  std::optional<std::string> effective_proxy_url() const;
};
constexpr auto record_table(std::type_identity<InstallOptions>) {
  namespace rf = kestrin_common::record_fields;
  return rf::table("InstallOptions", rf::field("profileId", &InstallOptions::profileId),
                   rf::field("repair", &InstallOptions::repair, rf::null_or_default(false)),
                   rf::field("proxyUrl", &InstallOptions::proxyUrl),
                   rf::field("runtimePackPath", &InstallOptions::runtimePackPath),
                   rf::field("runtimePackSha256", &InstallOptions::runtimePackSha256),
                   rf::field("runtimePackSizeBytes", &InstallOptions::runtimePackSizeBytes));
}

// The message the install ends with when it was cancelled.
inline constexpr std::string_view kCancelledMessage = "安装已取消。";

}  // namespace managed_vesk::install

namespace managed_vesk {

// snapshot, begin, finish, request_cancel, wait_until_idle and update come
// from the slot.
class InstallRegistry : public kestrin_common::InstallSlot<install::InstallProgress> {
 public:
  using Progress = install::InstallProgress;

  // Admission of a new install. Succeeds only while no install holds the
  // running marker (and no stored phase is an active one); the marker is taken
  // in the same critical section, so two commands can never both pass. The
  // marker covers the whole command, also the moments in which a running
  // install reports "failed" before it tries another source, so the stored
  // phase alone never decides. A refused admission changes nothing. The
  // returned ticket identifies this install for `begin` (its "preflight"
  // progress) and `finish`.
  std::optional<std::uint64_t> try_take_running_marker() { return try_take(install::is_active); }

  // A model download from which no byte arrives for this long (a mirror or
  // proxy that sent its head and then nothing) is given up, and the next
  // mirror is tried. Tests shorten it.
  std::chrono::seconds stall_timeout{30};

  // The flow's progress changes.
  void set_cancelled();
  void set_failed_message(const std::string& message);
  void set_done(const RuntimeProfile& profile, const std::string& message);
  void set_failed_if_active(const std::string& message);
};

namespace install {

// Announces the stored progress to every window; a failure to emit is ignored.
void emit_progress(const kestrin_shell::AppHandle& app, const InstallRegistry& registry);

// An in-flow change followed by its event.
template <class F>
void update_progress(const kestrin_shell::AppHandle& app, InstallRegistry& registry, F&& change) {
  registry.update(std::forward<F>(change));
  emit_progress(app, registry);
}

}  // namespace install

struct CancelInstallResult {
  bool cancelled = false;
  std::string message;
};
constexpr auto record_table(std::type_identity<CancelInstallResult>) {
  namespace rf = kestrin_common::record_fields;
  return rf::table("CancelInstallResult", rf::field("cancelled", &CancelInstallResult::cancelled),
                   rf::field("message", &CancelInstallResult::message));
}

// The commands.
install::InstallProgress get_managed_vesk_install_progress(InstallRegistry& registry);
CancelInstallResult cancel_managed_vesk_install(InstallRegistry& registry);

}  // namespace managed_vesk
