#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "shell/app_handle.h"
#include "common/command_value.h"
#include "managed_pdf2zh/layout.h"
#include "managed_pdf2zh/profile.h"

// Whether the layout pack can be used, computed afresh from the disk and the
// environment on every call. Holds no lock and writes nothing; safe anywhere.
namespace managed_pdf2zh::status {

enum class Pdf2zhPackState { Unsupported, NotInstalled, Installed };

const char* pack_state_name(Pdf2zhPackState state);

struct StaticStatus {
  layout::Pdf2zhLayout layout;
  std::string message;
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

// The command `get_pdf2zh_status`: {"state","message","profile","paths","installPlan"}.
std::expected<kestrin_common::RawJson, std::string> get_pdf2zh_status(
    const kestrin_shell::AppHandle& app);

}  // namespace managed_pdf2zh::status
