#pragma once

// The command that makes a runtime profile's model, and for profiles that have
// one its server runtime pack, ready on disk: profile and hardware checks,
// admission of one install at a time, the install state machine, and the final
// state in the progress registry and the answer.
//
// Nothing the installer writes is ever put where a running installation lives
// before it has been verified: the model lands by renaming its verified
// download into place, archives are unpacked into staging directories and
// swapped in whole, and manifests are written atomically. A failure or a
// cancellation at any point leaves the previous installation as it was.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "common/cancel_flag.h"
#include "managed_vesk/install_registry.h"
#include "managed_vesk/layout.h"
#include "managed_vesk/mirrors.h"
#include "managed_vesk/profile.h"
#include "managed_vesk/registry.h"
#include "shell/app_handle.h"

namespace managed_vesk {

struct InstallResult {
  bool ready = true;
  bool installed = false;
  install::InstallPhase phase = install::InstallPhase::Done;  // always "done"
  std::uint64_t bytesDone = 0;
  std::uint64_t bytesTotal = 0;
  std::optional<std::string> sourceUrl;
  std::string message;
  std::string manifestPath;
};
constexpr auto record_table(std::type_identity<InstallResult>) {
  namespace rf = kestrin_common::record_fields;
  return rf::table("InstallResult", rf::field("ready", &InstallResult::ready),
                   rf::field("installed", &InstallResult::installed),
                   rf::field("phase", &InstallResult::phase),
                   rf::field("bytesDone", &InstallResult::bytesDone),
                   rf::field("bytesTotal", &InstallResult::bytesTotal),
                   rf::field("sourceUrl", &InstallResult::sourceUrl),
                   rf::field("message", &InstallResult::message),
                   rf::field("manifestPath", &InstallResult::manifestPath));
}

// The command `install_managed_vesk_runtime`. Runs on a pool thread; blocks
// until the install has ended.
std::expected<InstallResult, kestrin_common::Error> install_managed_vesk_runtime(
    const kestrin_shell::AppHandle& app, InstallRegistry& registry,
    ManagedVeskRuntimeRegistry& runtime_registry,
    const std::optional<install::InstallOptions>& options);

namespace install {

// The install of an already resolved and checked profile into `layout`: from
// admission to the answer. The command calls it after resolving the profile,
// the hardware check and the layout; tests call it with profiles of their own.
std::expected<InstallResult, kestrin_common::Error> install_profile(
    const kestrin_shell::AppHandle& app, InstallRegistry& registry,
    ManagedVeskRuntimeRegistry& runtime_registry, const RuntimeProfile& profile,
    const layout::RuntimeLayout& layout, const InstallOptions& options);

// A model file that an install killed half-way had set aside (see
// install_inner) is put back when no model took its place, and removed when
// one did. Called before every install.
void restore_set_aside_model(const layout::RuntimeLayout& layout);

// The state machine: runtime pack, then model, then manifest. A model in place
// that fails its check is set aside under "<model>.previous" until a verified
// replacement is in place, and comes back on any failure or cancel.
std::expected<InstallResult, std::string> install_inner(const kestrin_shell::AppHandle& app,
                                                       InstallRegistry& registry,
                                                       const RuntimeProfile& profile,
                                                       const layout::RuntimeLayout& layout,
                                                       const InstallOptions& options,
                                                       const InstallProxy& proxy,
                                                       const kestrin_common::CancelFlag& cancel);

}  // namespace install

}  // namespace managed_vesk
