#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "common/command_value.h"
#include "common/error.h"
#include "common/record_fields.h"
#include "managed_pdf2zh/layout.h"
#include "managed_pdf2zh/profile.h"
#include "shell/app_handle.h"

// Whether the layout pack can be used, computed afresh from the disk and the
// environment on every call. Holds no lock and writes nothing; safe anywhere.
namespace managed_pdf2zh::status {

enum class Pdf2zhPackState { Unsupported, NotInstalled, Installed };

const char* pack_state_name(Pdf2zhPackState state);

struct StaticStatus {
  layout::Pdf2zhLayout layout;
  std::string message;
  // Why the pack is not ready: missing, or installed but out of date.
  std::optional<kestrin_common::ErrorCode> code;
  bool ready = false;
  std::optional<std::filesystem::path> bin;
  std::optional<std::filesystem::path> model;
  const profile::Pdf2zhProfile* profile = nullptr;
  Pdf2zhPackState state = Pdf2zhPackState::NotInstalled;
};

// True when `KESTRIN_PDF2ZH_BIN` or `KESTRIN_DOCLAYOUT_MODEL` is set, with
// any value: the pack's own files are then not judged.
bool override_mode();

// The status of the current pack profile; fails only when the layout cannot
// be resolved ("无法定位应用数据目录: {}").
std::expected<StaticStatus, std::string> build_static_status(const kestrin_shell::AppHandle& app);

// The pack's status as the interface reads it.
struct Pdf2zhPackProfile {
  std::string id;
  std::string platform_os;
  std::string platform_arch;
  std::string pack_directory_name;
};
constexpr auto record_table(std::type_identity<Pdf2zhPackProfile>) {
  namespace rf = kestrin_common::record_fields;
  using P = Pdf2zhPackProfile;
  return rf::table("Pdf2zhPackProfile", rf::field("id", &P::id),
                   rf::field("platformOs", &P::platform_os),
                   rf::field("platformArch", &P::platform_arch),
                   rf::field("packDirectoryName", &P::pack_directory_name));
}

struct Pdf2zhPackPaths {
  std::optional<std::string> bin;  // none until the pack's program is there
  std::string pack_dir;
  std::string logs_dir;
};
constexpr auto record_table(std::type_identity<Pdf2zhPackPaths>) {
  namespace rf = kestrin_common::record_fields;
  return rf::table("Pdf2zhPackPaths", rf::field("bin", &Pdf2zhPackPaths::bin),
                   rf::field("packDir", &Pdf2zhPackPaths::pack_dir),
                   rf::field("logsDir", &Pdf2zhPackPaths::logs_dir));
}

struct Pdf2zhPackPlan {
  bool ready = false;
  std::string message;
};
constexpr auto record_table(std::type_identity<Pdf2zhPackPlan>) {
  namespace rf = kestrin_common::record_fields;
  return rf::table("Pdf2zhPackPlan", rf::field("ready", &Pdf2zhPackPlan::ready),
                   rf::field("message", &Pdf2zhPackPlan::message));
}

struct Pdf2zhPackStatus {
  std::string state;  // "installed", "not-installed" or "unsupported"
  std::string message;
  Pdf2zhPackProfile profile;
  Pdf2zhPackPaths paths;
  Pdf2zhPackPlan install_plan;
  // Whether a PDF run is live: set by the application's command only (the
  // pack's floor knows nothing of runs), and left out otherwise.
  std::optional<bool> pdf_run_active;
  // Not installed: `pack-missing` or `pack-needs-update`; null otherwise
  // (written after the message).
  std::optional<kestrin_common::ErrorCode> code;
};
constexpr auto record_table(std::type_identity<Pdf2zhPackStatus>) {
  namespace rf = kestrin_common::record_fields;
  using S = Pdf2zhPackStatus;
  return rf::table("Pdf2zhPackStatus", rf::field("state", &S::state),
                   rf::field("message", &S::message), rf::field("code", &S::code),
                   rf::field("profile", &S::profile), rf::field("paths", &S::paths),
                   rf::field("installPlan", &S::install_plan),
                   rf::field("pdfRunActive", &S::pdf_run_active, rf::omitted_when_absent));
}

// The command `get_pdf2zh_status`, without `pdfRunActive`.
std::expected<Pdf2zhPackStatus, std::string> get_pdf2zh_status(
    const kestrin_shell::AppHandle& app);

}  // namespace managed_pdf2zh::status
