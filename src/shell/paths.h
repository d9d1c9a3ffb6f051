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

// HOME joined with "Library/Application Support/com.kestrin.desktop/logs", or
// nothing when HOME is not set.
std::optional<std::filesystem::path> logs_dir();

}  // namespace kestrin_shell
