#pragma once

// The live state of the layout pack installer: the progress of the current or
// last install and the cancel flag of the running one, kept in the
// installers' shared slot (common/install_slot.h), with the records the three
// install commands read and answer. One Pdf2zhInstallRegistry is registered at
// start-up.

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
#include "shell/app_handle.h"

namespace managed_pdf2zh::install {

enum class Pdf2zhInstallPhase : std::uint8_t {
  Idle,
  Preflight,
  Downloading,
  Verifying,
  Extracting,
  Done,
  Failed,
  Cancelled,
};

constexpr auto enum_words(std::type_identity<Pdf2zhInstallPhase>) {
  return kestrin_common::record_fields::words<Pdf2zhInstallPhase>({
      {Pdf2zhInstallPhase::Idle, "idle"},
      {Pdf2zhInstallPhase::Preflight, "preflight"},
      {Pdf2zhInstallPhase::Downloading, "downloading"},
      {Pdf2zhInstallPhase::Verifying, "verifying"},
      {Pdf2zhInstallPhase::Extracting, "extracting"},
      {Pdf2zhInstallPhase::Done, "done"},
      {Pdf2zhInstallPhase::Failed, "failed"},
      {Pdf2zhInstallPhase::Cancelled, "cancelled"},
  });
}
// The lower-case word of a phase ("idle", "preflight", …).
inline std::string_view phase_word(Pdf2zhInstallPhase phase) {
  return kestrin_common::record_fields::word_of(phase);
}
// Preflight, Downloading, Verifying and Extracting: a new install is refused.
bool is_running(Pdf2zhInstallPhase phase);

// The snapshot the interface sees; every key is always written.
struct Pdf2zhInstallProgress {
  Pdf2zhInstallPhase phase = Pdf2zhInstallPhase::Idle;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::optional<std::string> source_url;
  std::uint64_t speed_bytes_per_sec = 0;
  std::optional<std::string> started_at;
  std::string message;
  std::optional<std::string> last_error;

  static Pdf2zhInstallProgress idle();
  bool operator==(const Pdf2zhInstallProgress&) const = default;
};
constexpr auto record_table(std::type_identity<Pdf2zhInstallProgress>) {
  namespace rf = kestrin_common::record_fields;
  using P = Pdf2zhInstallProgress;
  return rf::table("Pdf2zhInstallProgress", rf::field("phase", &P::phase),
                   rf::field("bytesDone", &P::bytes_done), rf::field("bytesTotal", &P::bytes_total),
                   rf::field("sourceUrl", &P::source_url),
                   rf::field("speedBytesPerSec", &P::speed_bytes_per_sec),
                   rf::field("startedAt", &P::started_at), rf::field("message", &P::message),
                   rf::field("lastError", &P::last_error));
}

// The optional argument `options` of install_pdf2zh_pack; null means absent.
struct Pdf2zhInstallOptions {
  bool repair = false;
  std::optional<std::string> proxy_url;
  std::optional<std::string> pack_url;
  std::optional<std::string> pack_sha256;
  std::optional<std::uint64_t> pack_size_bytes;
  // A local pack archive the user chose, as a plain absolute path: names with
  // "#", "%", "?" or blanks stay what they are.
  std::optional<std::string> pack_path;
};
constexpr auto record_table(std::type_identity<Pdf2zhInstallOptions>) {
  namespace rf = kestrin_common::record_fields;
  using O = Pdf2zhInstallOptions;
  return rf::table("Pdf2zhInstallOptions",
                   rf::field("repair", &O::repair, rf::null_or_default(false)),
                   rf::field("proxyUrl", &O::proxy_url), rf::field("packUrl", &O::pack_url),
                   rf::field("packSha256", &O::pack_sha256), rf::field("packPath", &O::pack_path),
                   rf::field("packSizeBytes", &O::pack_size_bytes));
}

// The successful answer of install_pdf2zh_pack; `phase` is always "done".
struct Pdf2zhInstallResult {
  bool ready = true;
  bool installed = false;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::optional<std::string> source_url;
  std::string message;
  std::string manifest_path;
  Pdf2zhInstallPhase phase = Pdf2zhInstallPhase::Done;
};
constexpr auto record_table(std::type_identity<Pdf2zhInstallResult>) {
  namespace rf = kestrin_common::record_fields;
  using R = Pdf2zhInstallResult;
  return rf::table("Pdf2zhInstallResult", rf::field("ready", &R::ready),
                   rf::field("installed", &R::installed), rf::field("phase", &R::phase),
                   rf::field("bytesDone", &R::bytes_done), rf::field("bytesTotal", &R::bytes_total),
                   rf::field("sourceUrl", &R::source_url), rf::field("message", &R::message),
                   rf::field("manifestPath", &R::manifest_path));
}

struct Pdf2zhCancelInstallResult {
  bool cancelled = false;
  std::string message;
};
constexpr auto record_table(std::type_identity<Pdf2zhCancelInstallResult>) {
  namespace rf = kestrin_common::record_fields;
  return rf::table("Pdf2zhCancelInstallResult",
                   rf::field("cancelled", &Pdf2zhCancelInstallResult::cancelled),
                   rf::field("message", &Pdf2zhCancelInstallResult::message));
}

inline constexpr kestrin_shell::Event<Pdf2zhInstallProgress> kProgressEvent{
    "managed-pdf2zh://install-progress"};
inline constexpr std::string_view kCancelledMessage = "PDF 版面处理组件安装已取消。";
inline constexpr std::string_view kAlreadyRunningMessage = "已有 PDF 版面处理组件安装任务在进行中。";

}  // namespace managed_pdf2zh::install

namespace managed_pdf2zh {

// snapshot, finish, request_cancel, wait_until_idle and update come from the
// slot.
class Pdf2zhInstallRegistry : public kestrin_common::InstallSlot<install::Pdf2zhInstallProgress> {
 public:
  using Progress = install::Pdf2zhInstallProgress;

  // Admits a new install: refused (none) while the stored phase is a running
  // one; otherwise, in the same critical section, stores `cancel` and
  // replaces the progress by `preflight`. The ticket names this install for
  // `finish`, so an install that has just ended can never drop the flag of
  // the next one.
  std::optional<std::uint64_t> try_begin(const kestrin_common::CancelFlag& cancel,
                                         Progress preflight) {
    return try_take_and_begin(install::is_running, cancel, std::move(preflight));
  }

  // A download from which no byte arrives for this long (a mirror or proxy
  // that sent its head and then nothing) is given up, and the next address is
  // tried. Tests shorten it.
  std::chrono::seconds stall_timeout{30};
};

}  // namespace managed_pdf2zh

namespace managed_pdf2zh::install {

template <class F>
void update_progress(Pdf2zhInstallRegistry& registry, F&& change) {
  registry.update(std::forward<F>(change));
}
// Phase "failed", speed 0, message and last error `message`.
void set_failed(Pdf2zhInstallRegistry& registry, const std::string& message);
// Phase "cancelled", speed 0, the cancelled message; the last error stays.
void set_cancelled(Pdf2zhInstallRegistry& registry);
// Phase "done", speed 0, `message`, no last error.
void set_done(Pdf2zhInstallRegistry& registry, const std::string& message);
// Announces a snapshot to every window; a failure to emit is ignored.
void emit_progress(const kestrin_shell::AppHandle& app, const Pdf2zhInstallRegistry& registry);
// Milliseconds since the Unix epoch, in decimal ("0" before the epoch).
std::string timestamp_ms_string();

}  // namespace managed_pdf2zh::install

namespace managed_pdf2zh {

// The commands `get_pdf2zh_install_progress` and `cancel_pdf2zh_install`.
install::Pdf2zhInstallProgress get_pdf2zh_install_progress(Pdf2zhInstallRegistry& registry);
install::Pdf2zhCancelInstallResult cancel_pdf2zh_install(Pdf2zhInstallRegistry& registry);

}  // namespace managed_pdf2zh
