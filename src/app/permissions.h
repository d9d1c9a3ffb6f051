#pragma once

#include <string_view>

namespace kestrin_app {

// Whether a window may call the shell function with this permission key
// ("plugin:" + group + "|" + command). One capability grants a fixed set of
// functions to every window whose label matches one of its patterns; anything
// the table does not list is refused. The application's own commands are not
// subject to the table.
bool window_may_call(std::string_view window_label, std::string_view permission_key);

// Whether the label matches one of the capability's window patterns.
bool window_has_capability(std::string_view window_label);

// Whether a page may open a window with this label showing this route: a
// preview window ("source-…" or "translation-…", letters, digits, '-' and '_'
// only) on a preview route ("#/preview/…" without spaces or quotes).
bool is_preview_window_request(std::string_view window_label, std::string_view route);

}  // namespace kestrin_app
