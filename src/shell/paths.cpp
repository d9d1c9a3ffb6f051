#include "shell/paths.h"

#include <cstdlib>

namespace kestrin_shell {

std::expected<std::filesystem::path, std::string> default_app_data_dir(
    std::string_view identifier) {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / identifier;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home) / ".local/share" / identifier;
  }
  return std::unexpected(std::string("unable to resolve the application data directory"));
}

std::optional<std::filesystem::path> logs_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  return std::filesystem::path(home) / "Library/Application Support" / "com.kestrin.desktop" /
         "logs";
}

}  // namespace kestrin_shell
