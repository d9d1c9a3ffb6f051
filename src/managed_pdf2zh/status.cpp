/*
 * Works out whether the PDF layout pack can run and turns the answer into the record the interface
 * reads. build_static_status resolves the layout for the current profile, picks a program and a
 * model (environment override first, then the pack's own file) and derives readiness, message and
 * error code from them. get_pdf2zh_status calls it and copies the result into plain strings and
 * optionals. Nothing is cached between calls, so a changed file or variable shows in the next one.
 */
#include "managed_pdf2zh/status.h"

#include <cstdlib>
#include <string_view>

#include <fmt/core.h>

#include "common/atomic_file.h"
#include "common/strict_json.h"
#include "common/text.h"

namespace managed_pdf2zh::status {

namespace fs = std::filesystem;

namespace {

// The value of a path override when it is UTF-8 and names a regular file.
std::optional<fs::path> override_file(const char* variable) {
  const char* value = std::getenv(variable);
  // The null test comes first because both the UTF-8 check and the path need a real string. A
  // variable that is set but unusable gives the same result as an unset one, so the caller falls
  // back to the pack's file.
  if (value == nullptr || !kestrin_common::text::is_valid_utf8(value)) return std::nullopt;
  const fs::path path(value);
  if (std::string_view(value).empty() || !layout::names_regular_file(path)) return std::nullopt;
  return path;
}

// Called when a file is missing: without a program the whole pack counts as absent, and with one
// the model must be the missing part.
std::string missing_file_message(const std::optional<fs::path>& bin) {
  if (!bin) return "尚未安装 PDF 版面处理组件。请先在设置中安装，或点击 PDF 翻译时自动准备。";
  return fmt::format("PDF 版面处理组件需要更新：缺少内置版面模型 models/{}。请重新安装 PDF 组件。",
                     layout::kModelFileName);
}

}  // namespace

const char* pack_state_name(Pdf2zhPackState state) {
  switch (state) {
    case Pdf2zhPackState::Unsupported: return "unsupported";
    case Pdf2zhPackState::NotInstalled: return "not-installed";
    case Pdf2zhPackState::Installed: return "installed";
  }
  // Reached only by a value outside the enumerators.
  return "not-installed";
}

bool override_mode() {
  return std::getenv("KESTRIN_PDF2ZH_BIN") != nullptr ||
         std::getenv("KESTRIN_DOCLAYOUT_MODEL") != nullptr;
}

std::expected<StaticStatus, std::string> build_static_status(const kestrin_shell::AppHandle& app) {
  const auto& profile = profile::current_profile();
  auto resolved = layout::Pdf2zhLayout::from_app(app, profile);
  if (!resolved) return std::unexpected(resolved.error());
  StaticStatus status;
  status.layout = std::move(*resolved);
  // Only the pointer is kept, so the profile must outlive the status.
  status.profile = &profile;

  status.bin = override_file("KESTRIN_PDF2ZH_BIN");
  if (!status.bin) {
    const fs::path entry = status.layout.pack_dir / fs::path(std::string(profile.entry));
    if (layout::names_regular_file(entry)) status.bin = entry;
  }
  status.model = override_file("KESTRIN_DOCLAYOUT_MODEL");
  if (!status.model && layout::names_regular_file(status.layout.model_path())) {
    status.model = status.layout.model_path();
  }
  const bool files_present = status.bin && status.model && layout::names_regular_file(*status.bin) &&
                             layout::names_regular_file(*status.model);

  using kestrin_common::ErrorCode;
  // Without the entry program nothing is installed; with it, a missing model
  // or a manifest of another version is an install to renew.
  const ErrorCode missing_code = status.bin ? ErrorCode::PackNeedsUpdate : ErrorCode::PackMissing;
  // Override mode depends on the variables being set, not on their being usable. With a bad
  // KESTRIN_PDF2ZH_BIN, the pack's own program is used and the manifest is still not checked.
  if (override_mode()) {
    status.ready = files_present;
    if (!files_present) {
      status.message = missing_file_message(status.bin);
      status.code = missing_code;
    }
  } else if (status.layout.managed_pack_ready(profile)) {
    status.ready = true;
  } else if (files_present) {
    // Both files exist but the pack was not accepted; this result only chooses the wording, and
    // the code is PackNeedsUpdate either way.
    auto compatible = status.layout.pack_manifest_compatibility(profile);
    status.message =
        compatible ? std::string("PDF 版面处理组件需要更新：当前组件版本或内置字体与此版本不匹配。"
                                 "请在设置中重新安装 PDF 组件。")
                   : fmt::format("PDF 版面处理组件需要更新：{}。请在设置中重新安装 PDF 组件。",
                                 compatible.error());
    status.code = ErrorCode::PackNeedsUpdate;
  } else {
    status.message = missing_file_message(status.bin);
    status.code = missing_code;
  }
  if (status.ready) status.message = "PDF 版面处理可用。";
  status.state = status.ready ? Pdf2zhPackState::Installed : Pdf2zhPackState::NotInstalled;
  return status;
}

std::expected<Pdf2zhPackStatus, std::string> get_pdf2zh_status(
    const kestrin_shell::AppHandle& app) {
  auto status = build_static_status(app);
  if (!status) return std::unexpected(status.error());
  using kestrin_common::atomic_file::display;
  const profile::Pdf2zhProfile& p = *status->profile;
  Pdf2zhPackStatus out;
  out.state = pack_state_name(status->state);
  // When ready, this text differs from the one in install_plan; otherwise both carry the same
  // reason.
  out.message = status->ready ? std::string("PDF 版面处理已就绪。") : status->message;
  out.code = status->code;
  out.profile = {std::string(p.id), std::string(p.platform_os), std::string(p.platform_arch),
                 std::string(p.pack_directory_name)};
  out.paths = {status->bin ? std::optional<std::string>(display(*status->bin)) : std::nullopt,
               display(status->layout.pack_dir), display(status->layout.logs_dir)};
  out.install_plan = {status->ready, status->message};
  return out;
}

}  // namespace managed_pdf2zh::status
