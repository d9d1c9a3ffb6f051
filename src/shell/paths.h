#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Where the application keeps its data and its logs on this platform. Both
// functions only compute paths from the environment; they create nothing and
// are safe from any thread. Every shell answers its data directories through
// these, so the headless stand-in and a window agree on where jobs live.
namespace kestrin_shell {

// "$XDG_DATA_HOME/<identifier>" when XDG_DATA_HOME is an absolute path, else
// "$HOME/.local/share/<identifier>"; an error when neither is usable.
std::expected<std::filesystem::path, std::string> default_app_data_dir(
    std::string_view identifier);

// "$XDG_STATE_HOME/com.kestrin.desktop/logs" when XDG_STATE_HOME is an absolute
// path, else "$HOME/.local/state/com.kestrin.desktop/logs"; nothing when
// neither is usable.
std::optional<std::filesystem::path> logs_dir();

// Where versions before this one kept their logs on Linux as well:
// HOME joined with "Library/Application Support/com.kestrin.desktop/logs", or
// nothing when HOME is not set. The application log moves a folder left there
// into logs_dir() once, at start-up.
std::optional<std::filesystem::path> old_logs_dir();

}  // namespace kestrin_shell
