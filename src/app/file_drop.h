#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/event.h"

namespace kestrin_app {

// Files dragged onto a window from outside the application reach that window's
// page as one event whose payload says what happened: {"type":"enter"},
// {"type":"over"}, {"type":"leave"}, or {"type":"drop","paths":[…]} with the
// local paths in the order the source listed them.
enum class DragDropKind { Enter, Over, Leave, Drop };

struct DragDropEvent {
  DragDropKind kind = DragDropKind::Enter;
  std::vector<std::string> paths;  // only for a drop

  bool operator==(const DragDropEvent&) const = default;
};

// The payload is a tagged union, written here and typed for the interface
// beside it: the two must change together.
nlohmann::json drag_drop_payload(const DragDropEvent& event);
constexpr std::string_view typescript_type(std::type_identity<DragDropEvent>) {
  return "{ type: \"enter\" } | { type: \"over\" } | { type: \"leave\" } | "
         "{ type: \"drop\"; paths: string[] }";
}

// Only the desktop window sends it, into the page under the pointer.
inline constexpr kestrin_shell::Event<DragDropEvent> kWindowDragDropEvent{
    "kestrin-window-drag-drop"};

// The local paths named by a "text/uri-list" (one URI a line, lines ending in
// CRLF, "#" lines are comments). URIs that do not name a local file (http,
// a file URI on another host) are skipped: the page can only import paths.
std::vector<std::string> paths_from_uri_list(std::string_view uri_list);

// Follows the drags of files over one window and decides which events its page
// sees. The toolkit reports pointer motions, a leave, the drop and then the
// dropped data; it also reports a leave just before every drop, so a leave is
// only final once the toolkit has had its turn to report a drop after it
// (settle_leave, called from the next turn of the main loop).
//
// Main thread only.
class DropTracker {
 public:
  // The pointer moved over the window with files: "enter" the first time,
  // "over" after that.
  DragDropEvent motion();
  // The pointer left the window, or a drop is about to follow.
  void leave();
  // Called on the main loop's next turn after leave(): "leave" when no drop
  // came in between.
  std::optional<DragDropEvent> settle_leave();
  // The files were dropped; their list is requested. False when no drag of
  // files is known (the drop then belongs to the page).
  bool drop();
  // The dropped list arrived: the "drop" event with its paths, or nothing when
  // no drop of ours was waiting for it.
  std::optional<DragDropEvent> data(std::string_view uri_list);
  // True between drop() and data(): the data that arrives is ours.
  bool dropping() const { return state_ == State::Dropping; }

 private:
  enum class State { Outside, Inside, LeavePending, Dropping };
  State state_ = State::Outside;
};

}  // namespace kestrin_app
