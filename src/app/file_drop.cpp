/*
 * Turns drag reports into page events and dropped URI lists into local paths, with state_ deciding
 * what each tracker call yields.
 */
#include "app/file_drop.h"

#include <glib.h>

namespace kestrin_app {

nlohmann::json drag_drop_payload(const DragDropEvent& event) {
  switch (event.kind) {
    case DragDropKind::Enter: return {{"type", "enter"}};
    case DragDropKind::Over: return {{"type", "over"}};
    case DragDropKind::Leave: return {{"type", "leave"}};
    case DragDropKind::Drop: break;
  }
  return {{"type", "drop"}, {"paths", event.paths}};
}

std::vector<std::string> paths_from_uri_list(std::string_view uri_list) {
  std::vector<std::string> paths;
  const std::string text(uri_list);
  gchar** uris = g_uri_list_extract_uris(text.c_str());
  if (uris == nullptr) return paths;
  for (gchar** uri = uris; *uri != nullptr; ++uri) {
    gchar* host = nullptr;
    // Fails for anything but a file URI; a host other than this machine's
    // names a file the page cannot open either.
    gchar* path = g_filename_from_uri(*uri, &host, nullptr);
    const bool local = host == nullptr || *host == '\0' || g_strcmp0(host, "localhost") == 0;
    if (path != nullptr && *path != '\0' && local) paths.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  g_strfreev(uris);
  return paths;
}

DragDropEvent DropTracker::motion() {
  // A motion while a leave is pending cancels that leave and continues as Over; one while Dropping
  // abandons the wait for data and starts a new drag.
  const bool entering = state_ == State::Outside || state_ == State::Dropping;
  state_ = State::Inside;
  return DragDropEvent{entering ? DragDropKind::Enter : DragDropKind::Over, {}};
}

void DropTracker::leave() {
  if (state_ == State::Inside) state_ = State::LeavePending;
}

std::optional<DragDropEvent> DropTracker::settle_leave() {
  if (state_ != State::LeavePending) return std::nullopt;
  state_ = State::Outside;
  return DragDropEvent{DragDropKind::Leave, {}};
}

bool DropTracker::drop() {
  // LeavePending is accepted because the leave comes first: Inside, LeavePending, Dropping. The
  // later settle_leave then finds no pending leave and yields nothing.
  if (state_ != State::Inside && state_ != State::LeavePending) return false;
  state_ = State::Dropping;
  return true;
}

std::optional<DragDropEvent> DropTracker::data(std::string_view uri_list) {
  if (state_ != State::Dropping) return std::nullopt;
  // Resetting first means a second data call yields nothing. A list without local files still
  // gives a Drop, with empty paths.
  state_ = State::Outside;
  return DragDropEvent{DragDropKind::Drop, paths_from_uri_list(uri_list)};
}

}  // namespace kestrin_app
