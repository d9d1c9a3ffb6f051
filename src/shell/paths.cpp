/*
 * Works out the data and log folders from environment variables, read anew on each call, with the
 * XDG variable tried before HOME.
 */
#include "shell/paths.h"

#include <cstdlib>

namespace kestrin_shell {

std::expected<std::filesystem::path, std::string> default_app_data_dir(
    std::string_view identifier) {
  // An empty or relative value is passed over: with XDG_DATA_HOME=data and HOME=/home/u, the
  // identifier "app" gives /home/u/.local/share/app.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / identifier;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home) / ".local/share" / identifier;
  }
  return std::unexpected(std::string("unable to resolve the application data directory"));
}

namespace {
// Used for the log folders only; default_app_data_dir takes its identifier from the caller, so a
// rename has to reach both.
constexpr std::string_view kIdentifier = "com.kestrin.desktop";
}  // namespace

std::optional<std::filesystem::path> logs_dir() {
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / kIdentifier / "logs";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home) / ".local/state" / kIdentifier / "logs";
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> old_logs_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return std::nullopt;
  return std::filesystem::path(home) / "Library/Application Support" / kIdentifier / "logs";
}

}  // namespace kestrin_shell
