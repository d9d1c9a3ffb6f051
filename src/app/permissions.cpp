/*
 * Decides by a fixed table and string checks what a window may call and which preview windows a
 * page may open. A call passes three gates: its key must split into group and command, the
 * window's label must match a pattern, and the pair must stand in the grant table. The preview
 * check is stricter than the label patterns, as it also limits length and characters. Nothing here
 * changes state, and whatever matches no rule is refused.
 */
#include "app/permissions.h"

#include <array>
#include <string>

namespace kestrin_app {

namespace {

struct Group {
  std::string_view name;
  std::initializer_list<std::string_view> commands;
};

// The capability granted to every application window.
const std::array<Group, 13> kGranted = {{
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
      "supports_multiple_windows", "version", "shell_version"}},
    {"dialog", {"message", "open", "save"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
      "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
      "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
      "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"}},
    {"process", {"exit", "restart"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
      "set_title", "set_tooltip", "set_visible"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"webview",
     {"create_webview_window", "get_all_webviews", "internal_toggle_devtools", "webview_position",
      "webview_size"}},
    {"window",
     {"activity_name", "available_monitors", "close", "current_monitor", "cursor_position",
      "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
      "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
      "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
      "is_resizable", "is_visible", "minimize", "monitor_from_point", "outer_position",
      "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "set_theme",
      // A preview window names itself after the file it shows.
      "set_title", "start_dragging", "start_resize_dragging", "theme", "title",
      "toggle_maximize"}},
    // The credential store that keeps the interface's two model-server secrets
    // out of local storage.
    {"credentials", {"get", "set", "delete", "where"}},
}};

// Glob match where '*' stands for any run of characters.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Literal characters are used up in pairs, so both strings must end together: "main" against
  // "main2" leaves "2" over and fails.
  if (pattern.empty()) return text.empty();
  if (pattern.front() == '*') {
    // The star may also take nothing or the whole text, hence `<=`. For "source-*" and "source-7"
    // the empty rest of the pattern is tried on "7", which fails, then on the empty text, which
    // matches.
    for (std::size_t skip = 0; skip <= text.size(); ++skip) {
      if (glob_match(pattern.substr(1), text.substr(skip))) return true;
    }
    return false;
  }
  return !text.empty() && pattern.front() == text.front() &&
         glob_match(pattern.substr(1), text.substr(1));
}

}  // namespace

bool window_has_capability(std::string_view window_label) {
  for (std::string_view pattern : {"main", "onboarding", "source-*", "translation-*"}) {
    if (glob_match(pattern, window_label)) return true;
  }
  return false;
}

bool is_preview_window_request(std::string_view window_label, std::string_view route) {
  const bool preview_label =
      window_label.starts_with("source-") || window_label.starts_with("translation-");
  if (!preview_label || window_label.size() > 200) return false;
  for (char c : window_label) {
    // Explicit ASCII ranges keep the answer independent of the locale, and a '*' in a label is
    // refused here.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_';
    if (!plain) return false;
  }
  constexpr std::string_view kPreview = "#/preview/";
  // A route that is just the prefix is refused: at least one character must follow it. The limit
  // of 2000 counts bytes, prefix included.
  if (!route.starts_with(kPreview) || route.size() == kPreview.size() || route.size() > 2000) {
    return false;
  }
  for (char c : route) {
    // Where char is signed, the bytes of a UTF-8 name would be negative and fall under the 0x20
    // limit. As unsigned values they are 0x80 or more and pass.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f || c == '"' || c == '\\' || c == '\'' || c == '<' ||
        c == '>') {
      return false;
    }
  }
  return true;
}

bool window_may_call(std::string_view window_label, std::string_view permission_key) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!permission_key.starts_with(kPrefix)) return false;
  const std::string_view rest = permission_key.substr(kPrefix.size());
  // "plugin:window|close" gives the group "window" and the command "close". Only the first bar
  // splits, so a second one stays in the command, which then equals no entry.
  const auto bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  const std::string_view group = rest.substr(0, bar);
  const std::string_view command = rest.substr(bar + 1);
  if (!window_has_capability(window_label)) return false;
  for (const auto& granted : kGranted) {
    if (granted.name != group) continue;
    for (std::string_view allowed : granted.commands) {
      if (allowed == command) return true;
    }
  }
  return false;
}

}  // namespace kestrin_app
