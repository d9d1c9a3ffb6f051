/*
 * Runs the application's windows on GTK and WebKit: it builds a web view per window, serves the
 * page over the kestrin scheme, and carries page requests to the handlers and answers back. A page
 * message enters through DesktopCallbacks, passes to handle_page_message, and its answer is posted
 * to the main loop. Widgets and windows_ are touched on the main thread alone, so work from other
 * threads goes through post or on_main. states_, guarded by state_mutex_, is what other threads
 * may read directly. run does the setup in a fixed order, then turns the loop until exit_code_ is
 * set.
 */
#include "app/desktop_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <fmt/core.h>

#include "app/bridge.h"
#include "app/file_drop.h"
#include "app/permissions.h"
#include "app/run.h"
#include "app/window_events.h"
#include "app/ui/ui_assets.h"
#include "shell/paths.h"

namespace kestrin_app {

using nlohmann::json;
namespace ks = kestrin_shell;

// One top-level window and its web view. Signal handlers and posted tasks keep its raw address, so
// the object must stay where it was allocated and outlive them; preview_destroyed shows how that
// is kept when the widget goes first.
struct DesktopShell::Window {
  DesktopShell* shell = nullptr;
  ks::WindowConfig config;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  // Null until set_menu builds one, which it does for the window labelled "main" alone.
  GtkWidget* menu_bar = nullptr;
  // Set to null once a preview's widget is destroyed, since the view goes with it.
  WebKitWebView* view = nullptr;
  bool page_loaded = false;
  DropTracker drops;
  gint last_width = 0;  // the size last reported to the page
  gint last_height = 0;
};

namespace {

// Bytes that are not valid UTF-8 are replaced instead of making dump throw. File names and
// messages from the system may hold such bytes, and an exception here would leave a page request
// without its answer.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// GLib allocates the text, so it is copied into a string and released with g_free. An empty input
// gives an empty string.
std::string base64(const std::vector<std::uint8_t>& bytes) {
  gchar* text = g_base64_encode(bytes.data(), bytes.size());
  std::string out(text);
  g_free(text);
  return out;
}

// A reply to the page: the same shapes as the headless protocol's answers.
std::string wire_reply(const ks::InvokeResult& result) {
  // An error answer carries the message under "err" and the error's code word under "code"; a
  // success carries either "ok" or "okBytes".
  if (!result) {
    return dump(json{{"err", result.error().message},
                     {"code", kestrin_common::code_word(result.error().code)}});
  }
  // The text is spliced in unparsed, so it must already be valid JSON: "null" becomes {"ok":null}.
  // An unquoted word here would break the whole answer.
  if (const auto* text = std::get_if<ks::JsonText>(&*result)) return "{\"ok\":" + text->text + "}";
  return dump(json{{"okBytes", base64(std::get<ks::BinaryBody>(*result).bytes)}});
}

// "CmdOrCtrl+Shift+O" → "<Primary><Shift>o".
std::string gtk_accelerator(const std::string& accelerator) {
  // Splits at each plus sign; the parts before the last one are modifiers and the last is the key.
  // For "CmdOrCtrl+Shift+O" the first plus is at 9 and the second at 15, which yields <Primary>
  // and <Shift>, and the rest from 16 is the key "o".
  std::string out;
  std::size_t start = 0;
  while (start <= accelerator.size()) {
    const auto plus = accelerator.find('+', start);
    std::string part = accelerator.substr(start, plus == std::string::npos ? std::string::npos
                                                                           : plus - start);
    if (plus == std::string::npos) {
      // gtk_accelerator_parse expects key names, not characters, for punctuation, so these two are
      // spelled out. Letters are lowered because Shift is already stated as a modifier.
      if (part == "\\") part = "backslash";
      if (part == ",") part = "comma";
      for (auto& c : part) c = static_cast<char>(g_ascii_tolower(c));
      out += part;
      break;
    }
    // A modifier that matches none of these words is dropped without an error.
    if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl") out += "<Primary>";
    else if (part == "Shift") out += "<Shift>";
    else if (part == "Alt") out += "<Alt>";
    start = plus + 1;
  }
  return out;
}

// An unknown direction falls through to the south-east corner, the same default that
// window_function uses when the page gives none.
GdkWindowEdge resize_edge(const std::string& direction) {
  if (direction == "North") return GDK_WINDOW_EDGE_NORTH;
  if (direction == "South") return GDK_WINDOW_EDGE_SOUTH;
  if (direction == "West") return GDK_WINDOW_EDGE_WEST;
  if (direction == "East") return GDK_WINDOW_EDGE_EAST;
  if (direction == "NorthWest") return GDK_WINDOW_EDGE_NORTH_WEST;
  if (direction == "NorthEast") return GDK_WINDOW_EDGE_NORTH_EAST;
  if (direction == "SouthWest") return GDK_WINDOW_EDGE_SOUTH_WEST;
  return GDK_WINDOW_EDGE_SOUTH_EAST;
}

// How the page receives an application event: the transport's entry point.
std::string event_script(const std::string& event, const json& payload) {
  // The test before the call makes the event a no-op in a page whose transport has not been set up
  // yet; such an event is lost, not queued. Name and payload are both written as JSON, which
  // quotes them for use as script literals.
  return "window.__kestrinEvent && window.__kestrinEvent(" + dump(json(event)) + ", " +
         dump(payload) + ");";
}

// Every window of the application carries the interface's own icon, which
// the window list and the task switcher show.
void set_default_window_icon() {
  const auto icon = ui::find_asset("/icon.png");
  // Without the asset, windows simply keep the desktop's default icon.
  if (!icon) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  const bool read =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon->body.data()),
                              icon->body.size(), nullptr) != FALSE;
  // The loader must be closed before it is released, even after a failed write, so the close comes
  // first in this condition. It also finishes decoding, so the image is asked for only afterwards.
  if (gdk_pixbuf_loader_close(loader, nullptr) != FALSE && read) {
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
      // The loader owns the image; GTK takes its own reference, which lets the loader go right
      // after.
      gtk_window_set_default_icon(pixbuf);
    }
  }
  g_object_unref(loader);
}

// Starts the script and does not wait: with no callback given, neither its result nor an exception
// it throws comes back here. Call it on the main thread.
void run_script(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Atoms are interned, so equal names give the same atom and the callers can compare them with ==.
GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

// A drag of files from another application (a file manager, the desktop). A
// drag that starts inside this application (text or a link in the page) has a
// source widget here and stays the page's own business.
bool drags_files_from_outside(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context) != nullptr) return false;
  // One matching target is enough; the source may offer the same files in several other formats
  // too.
  for (GList* target = gdk_drag_context_list_targets(context); target != nullptr;
       target = target->next) {
    if (GDK_POINTER_TO_ATOM(target->data) == uri_list_atom()) return true;
  }
  return false;
}

// The text must be JSON already, as wire_reply puts it into the answer unchanged. A plain string
// has to go through dump first, as the "title" command does.
ks::InvokeResult json_success(std::string text) {
  return ks::InvokeResult(std::in_place, ks::JsonText{std::move(text)});
}

// Receives the heap copy made by post and owns it. Returning G_SOURCE_REMOVE makes the task run
// once; keeping the source would call a deleted function on the next turn.
gboolean run_task(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  (*task)();
  delete task;
  return G_SOURCE_REMOVE;
}

}  // namespace

// The GTK and WebKit signal handlers, with access to the shell's insides.
struct DesktopCallbacks {
  static void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto asset = ui::find_asset(path != nullptr ? path : "/");
    // The request must be finished on this path as well, or the page would go on waiting for the
    // resource.
    if (!asset) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path);
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // WebKit reads the body after this function has returned, so the string moves to the heap and
    // belongs to the GBytes, whose free function deletes it when the last reference is dropped.
    auto* body = new std::string(std::move(asset->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); },
                                               body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    // The scheme response takes a bare MIME type; the charset is not part of it.
    const std::string mime = asset->content_type.substr(0, asset->content_type.find(';'));
    // A type with no semicolon passes whole, because find then gives npos. For example "text/html;
    // charset=utf-8" becomes "text/html", while "image/png" stays as it is.
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    // No release of these headers follows below, because set_http_headers takes ownership of them.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The policy governs a document, so it accompanies HTML only and not the scripts, styles or
    // images the document loads.
    if (asset->is_html) {
      soup_message_headers_append(headers, "Content-Security-Policy",
                                  ui::content_security_policy().c_str());
    }
    // With headers given, the response takes its type from them.
    soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The request keeps what it needs to send the body; these drop only the references created
    // here.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean page_message(WebKitUserContentManager*, JSCValue* message,
                               WebKitScriptMessageReply* reply, gpointer data) {
    auto* window = static_cast<DesktopShell::Window*>(data);
    // The converted text is a fresh allocation, so it is copied and freed at once.
    char* text = jsc_value_to_string(message);
    const std::string request = text != nullptr ? text : "";
    g_free(text);
    // The reply and the script context are both used after this handler returns, from a posted
    // task. The references taken here are released in handle_page_message's respond, so that must
    // run exactly once for each message.
    webkit_script_message_reply_ref(reply);
    JSCContext* context = jsc_value_get_context(message);
    g_object_ref(context);
    window->shell->handle_page_message(*window, request, reply, context);
    // TRUE tells WebKit that the reply will be given through the reference held above, possibly
    // later.
    return TRUE;
  }

  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<DesktopShell::Window*>(data);
    DesktopShell& shell = *window->shell;
    // The handler gets the event by reference and sets prevent_close to keep the window. Without a
    // handler the flag stays false and the window is closed.
    ks::WindowEvent event{ks::WindowEventKind::CloseRequested, false};
    if (shell.handlers_.window_event) shell.handlers_.window_event(shell, window->config.label, event);
    // TRUE stops GTK's default action, which is to destroy the window.
    return event.prevent_close ? TRUE : FALSE;
  }

  static void preview_destroyed(GtkWidget*, gpointer data) {
    auto* window = static_cast<DesktopShell::Window*>(data);
    DesktopShell& shell = *window->shell;
    const std::string label = window->config.label;
    {
      // The state entry goes first, in a short locked block of its own, so has_window answers
      // false on other threads from here on.
      std::lock_guard lock(shell.state_mutex_);
      shell.states_.erase(label);
    }
    auto it = shell.windows_.find(label);
    // Guards against moving the wrong object: the label may be gone from the map or belong to a
    // different window by now.
    if (it == shell.windows_.end() || it->second.get() != window) return;
    window->view = nullptr;
    // The object is parked rather than deleted, since a posted task, such as the one from
    // drag_leave, may still hold its raw pointer.
    shell.closed_windows_.push_back(std::move(it->second));
    shell.windows_.erase(it);
  }

  static gboolean state_event(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* window = static_cast<DesktopShell::Window*>(data);
    {
      // Written under the lock because window_state and has_window read the map from other
      // threads. The block ends before report_size, which needs no lock.
      std::lock_guard lock(window->shell->state_mutex_);
      auto& state = window->shell->states_[window->config.label];
      state.minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
      state.focused = (event->new_window_state & GDK_WINDOW_STATE_FOCUSED) != 0;
    }
    // Reported here even if the size stays the same, because the page also shows whether the
    // window is maximized. Other state changes, such as focus, send no resize event.
    if ((event->changed_mask & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) != 0) {
      report_size(window);
    }
    return FALSE;
  }

  // The window's resize event reaches its own page with the new size and
  // whether it is maximized: a page that reads the maximized state on its own
  // resize could run before the window manager has told the toolkit.
  static void report_size(DesktopShell::Window* window) {
    GtkWindow* gw = GTK_WINDOW(window->window);
    gint width = 0;
    gint height = 0;
    gtk_window_get_size(gw, &width, &height);
    // Negative sizes are cut to 0 first, as a conversion to unsigned would turn -1 into
    // 4294967295.
    const WindowResized resized{static_cast<std::uint32_t>(std::max(width, 0)),
                                static_cast<std::uint32_t>(std::max(height, 0)),
                                gtk_window_is_maximized(gw) != FALSE};
    run_script(window->view, event_script(std::string(kWindowResizedEvent.name),
                                          kestrin_shell::event_payload_json(resized)));
  }

  static gboolean configure_event(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* window = static_cast<DesktopShell::Window*>(data);
    // GTK sends this event for moves as well as for size changes. With 1280 by 780 last reported,
    // dragging the window brings the same numbers and nothing is sent; 1281 by 780 is sent. The
    // first event differs from the initial zeros and so gets through.
    if (event->width != window->last_width || event->height != window->last_height) {
      window->last_width = event->width;
      window->last_height = event->height;
      report_size(window);
    }
    // FALSE lets GTK go on with its own handling of the event, which lays out the window's
    // content.
    return FALSE;
  }

  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) static_cast<DesktopShell::Window*>(data)->page_loaded = true;
  }

  // Files dragged over a window. The web view is a drop target of its own (for
  // drags inside the page); these handlers run before its own and take over
  // drags of files from outside, which reach the page as window events with
  // the dropped paths instead of loading the file into the view.
  static gboolean drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time,
                              gpointer data) {
    // FALSE passes the drag on to the web view's own handler, so dragging text or links inside the
    // page keeps working.
    if (!drags_files_from_outside(context)) return FALSE;
    auto* window = static_cast<DesktopShell::Window*>(data);
    const GdkDragAction offered = gdk_drag_context_get_actions(context);
    // Each motion has to be answered with a status, or the source shows that a drop is refused.
    // Copy is preferred because the files are only read by path; if the source does not offer it,
    // the action it suggests is used.
    gdk_drag_status(context,
                    (offered & GDK_ACTION_COPY) != 0 ? GDK_ACTION_COPY
                                                     : gdk_drag_context_get_suggested_action(context),
                    time);
    window->shell->emit_to_window(*window, window->drops.motion());
    return TRUE;
  }

  static void drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
    if (!drags_files_from_outside(context)) return;
    auto* window = static_cast<DesktopShell::Window*>(data);
    // Only marks the leave. The task posted below asks settle_leave whether it still counts, and
    // by then a drop in the same turn has been recorded by drag_drop.
    window->drops.leave();
    g_signal_stop_emission_by_name(widget, "drag-leave");
    // The toolkit also reports a leave right before a drop, in the same turn
    // of the main loop; only a leave that no drop follows reaches the page.
    window->shell->post([window] {
      if (auto event = window->drops.settle_leave()) window->shell->emit_to_window(*window, *event);
    });
  }

  static gboolean drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                            gpointer data) {
    if (!drags_files_from_outside(context)) return FALSE;
    auto* window = static_cast<DesktopShell::Window*>(data);
    // The tracker may decline the drop, and then the web view's handler gets its turn.
    if (!window->drops.drop()) return FALSE;
    // The paths are not here yet: this asks the source for them, and they arrive in
    // drag_data_received.
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
    return TRUE;
  }

  static void drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                 GtkSelectionData* selection, guint, guint time, gpointer data) {
    auto* window = static_cast<DesktopShell::Window*>(data);
    // The web view requests drag data for its own use through the same signal, so data that does
    // not belong to a drop taken by drag_drop is left to it.
    if (!window->drops.dropping()) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    std::string text;
    const gint length = gtk_selection_data_get_length(selection);
    // The length is negative when the source failed to deliver. In that case, or with another
    // type, the text stays empty, and the tracker is still told so that the drop comes to an end.
    if (length > 0 && gtk_selection_data_get_data_type(selection) == uri_list_atom()) {
      text.assign(reinterpret_cast<const char*>(gtk_selection_data_get_data(selection)),
                  static_cast<std::size_t>(length));
    }
    auto event = window->drops.data(text);
    // The source must be told the drag is over. It counts as a success only if at least one path
    // came out, and the FALSE after it says that the source must not delete its files.
    gtk_drag_finish(context, event && !event->paths.empty() ? TRUE : FALSE, FALSE, time);
    if (event) {
      std::fprintf(stderr, "[window] %zu file(s) dropped on %s\n", event->paths.size(),
                   window->config.label.c_str());
      window->shell->emit_to_window(*window, *event);
    }
  }

  static void own_item(GtkMenuItem*, gpointer data) {
    // The pair belongs to the signal connection made in set_menu and is freed with it, so it must
    // not be deleted here: the item can be chosen again.
    auto* self = static_cast<std::pair<DesktopShell*, std::string>*>(data);
    if (self->first->handlers_.menu_event) self->first->handlers_.menu_event(*self->first, self->second);
  }

  static void standard_item(GtkMenuItem*, gpointer data) {
    auto* self = static_cast<std::pair<DesktopShell*, ks::StandardItem>*>(data);
    DesktopShell& shell = *self->first;
    // The command applies to the active window, so a menu shortcut or click acts where the user is
    // working. The main window is the fallback when none is active.
    DesktopShell::Window* main = shell.find("main");
    GtkWindow* gw = main != nullptr ? GTK_WINDOW(main->window) : nullptr;
    for (auto& [label, w] : shell.windows_) {
      if (gtk_window_is_active(GTK_WINDOW(w->window))) gw = GTK_WINDOW(w->window);
    }
    WebKitWebView* view = nullptr;
    // The editing commands need the web view of the chosen window, which is looked up by its GTK
    // window.
    for (auto& [label, w] : shell.windows_) {
      if (GTK_WINDOW(w->window) == gw) view = w->view;
    }
    switch (self->second) {
      case ks::StandardItem::About:
        gtk_show_about_dialog(gw, "program-name", "Kestrin", "version",
                              shell.options_.version.c_str(), nullptr);
        break;
      // Goes the same way as any other exit request, so the handlers have their say before the
      // loop ends.
      case ks::StandardItem::Quit: shell.request_exit(std::nullopt); break;
      case ks::StandardItem::CloseWindow:
        // Closing this way raises delete-event, so delete_event can still turn it into something
        // else.
        if (gw != nullptr) gtk_window_close(gw);
        break;
      case ks::StandardItem::Undo:
        webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_UNDO);
        break;
      case ks::StandardItem::Redo:
        webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_REDO);
        break;
      case ks::StandardItem::Cut:
        webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_CUT);
        break;
      case ks::StandardItem::Copy:
        webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_COPY);
        break;
      case ks::StandardItem::Paste:
        webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_PASTE);
        break;
      case ks::StandardItem::SelectAll:
        webkit_web_view_execute_editing_command(view,
                                                WEBKIT_EDITING_COMMAND_SELECT_ALL);
        break;
      case ks::StandardItem::Minimize:
        if (gw != nullptr) gtk_window_iconify(gw);
        break;
      case ks::StandardItem::Maximize:
        if (gw != nullptr) {
          if (gtk_window_is_maximized(gw)) gtk_window_unmaximize(gw);
          else gtk_window_maximize(gw);
        }
        break;
      case ks::StandardItem::Fullscreen:
        if (gw != nullptr) {
          // GTK offers no direct question for full screen, so the state is read from the
          // underlying GDK window. A window not yet realized has none and counts as not full
          // screen.
          GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gw));
          const bool full = gdk != nullptr && (gdk_window_get_state(gdk) &
                                               GDK_WINDOW_STATE_FULLSCREEN) != 0;
          if (full) gtk_window_unfullscreen(gw);
          else gtk_window_fullscreen(gw);
        }
        break;
      default: break;
    }
  }

  static void dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* cb = static_cast<ks::DialogCallback*>(data);
    // Stays empty for any answer but accept, which is how the callback learns that the user
    // cancelled.
    std::optional<std::string> path;
    if (response == GTK_RESPONSE_ACCEPT) {
      if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        path = file;
        g_free(file);
      }
    }
    (*cb)(path);
    // Callback and dialog were both created in open_dialog for this one answer, and GTK does not
    // free a native dialog by itself, so both are released here.
    delete cb;
    g_object_unref(dialog);
  }

  // Another launch of the application asks this one to come forward, as a dock
  // click would on other desktops.
  static void activate(GApplication*, gpointer data) {
    auto* shell = static_cast<DesktopShell*>(data);
    // During startup the windows and handlers are not ready for a reopen, so the request is
    // dropped until run sets started_.
    if (!shell->started_) return;
    bool any_visible = false;
    {
      // The lock is released before the handler runs, because the handler may call show_window,
      // which takes the same lock.
      std::lock_guard lock(shell->state_mutex_);
      for (const auto& [label, state] : shell->states_) any_visible = any_visible || state.visible;
    }
    ks::RunEvent event = ks::Reopen{any_visible};
    if (shell->handlers_.run_event) shell->handlers_.run_event(*shell, event);
    // With no window visible, what to show is left to the handler. Otherwise every visible window
    // is raised, which for several windows leaves the last one in label order on top.
    if (any_visible) {
      for (auto& [label, window] : shell->windows_) {
        if (gtk_widget_get_visible(window->window)) gtk_window_present(GTK_WINDOW(window->window));
      }
    }
  }
};

DesktopShell::DesktopShell(Options options) : options_(std::move(options)) {}

// Defined here because windows_ holds unique_ptr to Window, whose definition only this file has.
DesktopShell::~DesktopShell() = default;

// Queues the task for a later turn of the main loop, even when called on the main thread itself.
// May be called from any thread. Tasks share one priority and so run in the order they were
// posted, which keeps events in sequence.
void DesktopShell::post(std::function<void()> task) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)), nullptr);
}

// Runs the task on the main thread and returns when it is done. Do not hold state_mutex_ while
// calling it, since tasks such as the one in show_window take that lock. From another thread the
// main loop must be turning, or the wait does not end.
void DesktopShell::on_main(const std::function<void()>& task) {
  // Posting and then waiting on the main thread itself would block the loop that has to run the
  // task, so it is called directly. This holds during startup as well, because run acquires the
  // context before anything else.
  if (g_main_context_is_owner(g_main_context_default())) {
    task();
    return;
  }
  // Shared with the posted task, so the promise still exists while set_value finishes, even if the
  // waiter has already woken and returned. The task itself can be captured by reference, as the
  // caller stays in wait until it has run.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  post([&task, done] {
    task();
    done->set_value();
  });
  finished.wait();
}

// For the main thread only, since windows_ has no lock. Returns null for an unknown label. Other
// threads ask has_window first and call this inside on_main.
DesktopShell::Window* DesktopShell::find(const std::string& label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

// Builds the window, starts loading the page and registers both map entries, but does not show the
// window: that is left to show_window or open_preview_window. Needs application_ and web_context_,
// so run calls it only after creating those.
DesktopShell::Window* DesktopShell::create_window(const ks::WindowConfig& config,
                                                  const std::string& route) {
  auto owned = std::make_unique<Window>();
  // The signal connections below take this raw pointer, which stays valid when the unique_ptr
  // moves into the map at the end.
  Window* w = owned.get();
  w->shell = this;
  w->config = config;

  w->window = gtk_application_window_new(application_);
  GtkWindow* gw = GTK_WINDOW(w->window);
  gtk_window_set_title(gw, config.title.c_str());
  gtk_window_set_default_size(gw, static_cast<gint>(config.width), static_cast<gint>(config.height));
  // A side with no minimum is given 0, which sets no limit on it. The onboarding window has
  // neither, so no hints are set for it.
  if (config.min_width || config.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<gint>(config.min_width.value_or(0));
    hints.min_height = static_cast<gint>(config.min_height.value_or(0));
    gtk_window_set_geometry_hints(gw, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(gw, config.resizable ? TRUE : FALSE);
  if (config.center) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  // Closing hides the window; the application decides in its handler.
  gtk_window_set_hide_titlebar_when_maximized(gw, FALSE);
  g_signal_connect(w->window, "delete-event", G_CALLBACK(DesktopCallbacks::delete_event), w);
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(DesktopCallbacks::state_event), w);
  g_signal_connect(w->window, "configure-event", G_CALLBACK(DesktopCallbacks::configure_event), w);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The page learns its window's label before any of its scripts run.
  const std::string label_script = "window.__KESTRIN_WINDOW__ = " + dump(json(config.label)) + ";";
  WebKitUserScript* script = webkit_user_script_new(
      label_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  // The manager keeps its own reference to the script, so the one from its creation is dropped on
  // the next line.
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // Connected before the handler is registered, so that no message can arrive without a listener.
  // The part after the two colons must equal the name registered below.
  g_signal_connect(content, "script-message-with-reply-received::kestrin",
                   G_CALLBACK(DesktopCallbacks::page_message), w);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "kestrin",
                                                                         nullptr);

  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                         "user-content-manager", content, nullptr));
  // The web view holds the content manager from here on.
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Console lines go to the log with the rest of the diagnostics.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(DesktopCallbacks::load_changed), w);
  // When this is off, none of the four handlers is connected and drags are left entirely to the
  // web view. They work as a set through window->drops, so connecting only some would leave the
  // tracker out of step.
  if (config.drag_drop_enabled) {
    g_signal_connect(w->view, "drag-motion", G_CALLBACK(DesktopCallbacks::drag_motion), w);
    g_signal_connect(w->view, "drag-leave", G_CALLBACK(DesktopCallbacks::drag_leave), w);
    g_signal_connect(w->view, "drag-drop", G_CALLBACK(DesktopCallbacks::drag_drop), w);
    g_signal_connect(w->view, "drag-data-received",
                     G_CALLBACK(DesktopCallbacks::drag_data_received), w);
  }

  w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // Packed from the end and allowed to grow, so the menu bar that set_menu later packs at the
  // start sits above it and takes only its own height.
  gtk_box_pack_end(GTK_BOX(w->box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(w->window), w->box);
  // Shows the box and the view inside it, not the window.
  gtk_widget_show_all(w->box);
  // The route is appended as it is, so it has to begin with its own separator, such as a question
  // mark or a hash.
  webkit_web_view_load_uri(w->view, ("kestrin://app/index.html" + route).c_str());

  {
    std::lock_guard lock(state_mutex_);
    // From this point has_window knows the label on all threads.
    states_[config.label] = ks::WindowState{};
  }
  windows_[config.label] = std::move(owned);
  return w;
}

// Runs on the main thread, called from window_function inside on_main. Answers null both for a new
// window and for one that was already open.
ks::InvokeResult DesktopShell::open_preview_window(const json& args) {
  // A missing or non-string argument reads as an empty string, so the check below is the single
  // place that refuses a bad request.
  const auto text = [&args](const char* key) {
    return args.is_object() && args.contains(key) && args[key].is_string()
               ? args[key].get<std::string>()
               : std::string();
  };
  const std::string label = text("label");
  const std::string route = text("url");
  // The page chooses label and route, so nothing is created unless both pass as a preview request.
  if (!is_preview_window_request(label, route)) {
    return std::unexpected(fmt::format("cannot open a window {} at {}", label, route));
  }
  // One window per label: a second request raises the open one and ignores its route and title.
  if (Window* open = find(label)) {
    gtk_window_present(GTK_WINDOW(open->window));
    return json_success("null");
  }
  ks::WindowConfig config;
  config.label = label;
  config.title = text("title").empty() ? std::string("Kestrin") : text("title");
  config.width = 1100;
  config.height = 760;
  config.min_width = 640;
  config.min_height = 420;
  config.center = true;
  // A preview handles no dropped files, so the file drop handlers stay unconnected.
  config.drag_drop_enabled = false;
  Window* w = create_window(config, route);
  // A closed preview window is gone for good; the same file opens a new one.
  g_signal_connect(w->window, "destroy", G_CALLBACK(DesktopCallbacks::preview_destroyed), w);
  gtk_widget_show(w->window);
  return json_success("null");
}

// Returns the process's exit status: 1 without a display or a usable data folder, 0 when another
// instance took over, and otherwise what begin_run or an exit request decides.
int DesktopShell::run(ks::Handlers handlers) {
  // Stored first, since signal handlers can look at handlers_ as soon as the windows exist.
  handlers_ = std::move(handlers);
  // This thread owns the main loop from here on; other threads hand it work.
  g_main_context_acquire(g_main_context_default());
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr,
                 "[shell] no display to open the window on; run `kestrin --serve-ui` and open the "
                 "printed address in a browser\n");
    return 1;
  }

  application_ = gtk_application_new(options_.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  GError* error = nullptr;
  // Asked before the data folder is claimed, so a second launch hands over to the running instance
  // instead of failing on a folder that instance already holds.
  if (!g_application_register(G_APPLICATION(application_), nullptr, &error)) {
    // Without a session bus there is no single instance to ask; run on our own.
    std::fprintf(stderr, "[shell] running without single-instance registration: %s\n",
                 error != nullptr ? error->message : "unknown error");
    g_clear_error(&error);
    g_object_unref(application_);
    // An application that failed to register is replaced by one marked non-unique, which needs no
    // bus to register.
    application_ = gtk_application_new(options_.identifier.c_str(), G_APPLICATION_NON_UNIQUE);
    g_application_register(G_APPLICATION(application_), nullptr, nullptr);
  } else if (g_application_get_is_remote(G_APPLICATION(application_))) {
    // Another instance runs: bring its window forward and leave.
    g_application_activate(G_APPLICATION(application_));
    g_object_unref(application_);
    return 0;
  }
  if (options_.claim_data_dir) {
    if (auto claimed = options_.claim_data_dir(); !claimed) {
      // The terminal is not where a user who opened the window looks.
      GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                                 GTK_BUTTONS_CLOSE, "%s", "Kestrin 无法启动");
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog),
                                               "Kestrin 无法使用它的数据文件夹：\n%s",
                                               claimed.error().c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), "Kestrin");
      // Remembered while the dialog is up. gtk_dialog_run turns the main loop itself, so an exit
      // request posted meanwhile is still handled and uses this pointer to close the dialog.
      start_failure_dialog_ = dialog;
      gtk_dialog_run(GTK_DIALOG(dialog));
      start_failure_dialog_ = nullptr;
      gtk_widget_destroy(dialog);
      return 1;
    }
  }
  g_application_hold(G_APPLICATION(application_));
  g_signal_connect(application_, "activate", G_CALLBACK(DesktopCallbacks::activate), this);

  // The page's local storage lives with the application's data.
  std::string data_dir;
  // If the data folder cannot be determined, WebKit falls back to its default location instead of
  // stopping the start.
  if (auto dir = app_data_dir()) data_dir = (*dir / "webview").string();
  WebKitWebsiteDataManager* data_manager =
      data_dir.empty() ? webkit_website_data_manager_new(nullptr)
                       : webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                         "base-cache-directory", data_dir.c_str(),
                                                         nullptr);
  // The context keeps the data manager, so the reference from its creation is released next. Every
  // window's view is created with this one context and so shares its storage and the kestrin
  // scheme.
  web_context_ = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  webkit_web_context_register_uri_scheme(web_context_, "kestrin", DesktopCallbacks::serve_asset,
                                         this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, "kestrin");
  // The page's script and stylesheet are loaded in CORS mode from its own origin.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "kestrin");

  // Must exist before a page can send a message, because handle_page_message passes it to
  // call_shell_function. It refers to this shell and to *options_.credentials, so a store has to
  // be set by now.
  functions_ = std::make_unique<ShellFunctionContext>(
      ShellFunctionContext{*this, *options_.credentials, options_.version, {}, nullptr, {}});
  functions_->updater = options_.updater;
  functions_->restart = restart_;
  // Shell functions run on a side_work_ thread; window_function brings the window commands among
  // them back to the main thread.
  functions_->window = [this](const std::string& label, std::string_view command,
                              const json& args) { return window_function(label, command, args); };

  // Set before the first window is created.
  set_default_window_icon();
  for (const auto& config : options_.windows) create_window(config);

  // A status from begin_run ends the run before the loop starts. started_ is set only after it, so
  // an activation arriving in between is ignored.
  if (auto failed = ks::begin_run(*this, handlers_)) return *failed;
  started_ = true;

  // Each iteration blocks until there is something to do. exit_code_ is changed by a posted task
  // on this same thread, so the test after that iteration sees it without a lock.
  GMainContext* context = g_main_context_default();
  while (!exit_code_) g_main_context_iteration(context, TRUE);

  // The windows vanish at once, whatever the caller still has to finish before the process ends.
  for (auto& [label, window] : windows_) gtk_widget_hide(window->window);
  return *exit_code_;
}

// Reads states_ rather than windows_, which makes it callable from any thread.
bool DesktopShell::has_window(const std::string& label) const {
  std::lock_guard lock(state_mutex_);
  return states_.contains(label);
}

std::expected<void, std::string> DesktopShell::show_window(const std::string& label) {
  // A first check for the error answer. The window may be gone by the time the task runs, so find
  // is asked again on the main thread, and a window lost in between is passed over as a success.
  if (!has_window(label)) return std::unexpected(fmt::format("window not found: {}", label));
  on_main([&] {
    if (Window* w = find(label)) {
      gtk_widget_show(w->window);
      // Locked only after the toolkit call, which can run signal handlers such as state_event that
      // take the same lock.
      std::lock_guard lock(state_mutex_);
      states_[label].visible = true;
    }
  });
  return {};
}

std::expected<void, std::string> DesktopShell::hide_window(const std::string& label) {
  if (!has_window(label)) return std::unexpected(fmt::format("window not found: {}", label));
  on_main([&] {
    if (Window* w = find(label)) {
      gtk_widget_hide(w->window);
      std::lock_guard lock(state_mutex_);
      states_[label].visible = false;
      // A hidden window cannot have the focus, so the recorded state is corrected here without
      // waiting for an event.
      states_[label].focused = false;
    }
  });
  return {};
}

std::expected<void, std::string> DesktopShell::focus_window(const std::string& label) {
  if (!has_window(label)) return std::unexpected(fmt::format("window not found: {}", label));
  // The focus flag is not set here. The window manager may refuse the request, so the record
  // changes only when state_event reports it.
  on_main([&] {
    if (Window* w = find(label)) gtk_window_present(GTK_WINDOW(w->window));
  });
  return {};
}

std::expected<void, std::string> DesktopShell::unminimize_window(const std::string& label) {
  if (!has_window(label)) return std::unexpected(fmt::format("window not found: {}", label));
  on_main([&] {
    if (Window* w = find(label)) gtk_window_deiconify(GTK_WINDOW(w->window));
  });
  return {};
}

// Returns a copy made under the lock, so the caller can use it freely; it may be out of date by
// then. Unknown labels give nullopt.
std::optional<ks::WindowState> DesktopShell::window_state(const std::string& label) const {
  std::lock_guard lock(state_mutex_);
  auto it = states_.find(label);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

// Rebuilds the whole menu bar of the main window on every call. Without a main window it does
// nothing and still reports success.
std::expected<void, std::string> DesktopShell::set_menu(const ks::MenuBar& menu) {
  on_main([&] {
    Window* main = find("main");
    if (main == nullptr) return;
    // Destroying the old bar also drops the signal connections of its items, whose notify
    // functions free the pairs allocated below.
    if (main->menu_bar != nullptr) gtk_widget_destroy(main->menu_bar);
    GtkAccelGroup* accelerators = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(main->window), accelerators);
    GtkWidget* bar = gtk_menu_bar_new();
    for (const auto& submenu : menu.submenus) {
      GtkWidget* top = gtk_menu_item_new_with_label(submenu.title.c_str());
      GtkWidget* items = gtk_menu_new();
      // Starting at true drops a leading separator, and a repeated one is dropped as well. An item
      // with no text here leaves the flag alone, so the list A, separator, skipped item,
      // separator, B shows as A, separator, B.
      bool last_was_separator = true;  // no separator at the top
      for (const auto& item : submenu.items) {
        GtkWidget* entry = nullptr;
        if (std::holds_alternative<ks::Separator>(item)) {
          if (last_was_separator) continue;
          entry = gtk_separator_menu_item_new();
          last_was_separator = true;
        } else if (const auto* own = std::get_if<ks::OwnItem>(&item)) {
          entry = gtk_menu_item_new_with_label(own->text.c_str());
          gtk_widget_set_sensitive(entry, own->enabled ? TRUE : FALSE);
          // Every item gets its own heap copy of the shell pointer and id, since the MenuBar
          // passed in need not outlive this call. The notify function deletes it when the
          // connection ends.
          g_signal_connect_data(
              entry, "activate", G_CALLBACK(&DesktopCallbacks::own_item),
              new std::pair<DesktopShell*, std::string>(this, own->id),
              +[](gpointer data, GClosure*) {
                delete static_cast<std::pair<DesktopShell*, std::string>*>(data);
              },
              GConnectFlags{});
          if (!own->accelerator.empty()) {
            guint key = 0;
            GdkModifierType mods{};
            gtk_accelerator_parse(gtk_accelerator(own->accelerator).c_str(), &key, &mods);
            // Key 0 means that GTK did not understand the shortcut. The item then works by mouse
            // only.
            if (key != 0) {
              gtk_widget_add_accelerator(entry, "activate", accelerators, key, mods,
                                         GTK_ACCEL_VISIBLE);
            }
          }
          last_was_separator = false;
        } else {
          const auto standard = std::get<ks::StandardItem>(item);
          const char* text = nullptr;
          switch (standard) {
            case ks::StandardItem::About: text = "About Kestrin"; break;
            case ks::StandardItem::Quit: text = "Quit"; break;
            case ks::StandardItem::CloseWindow: text = "Close Window"; break;
            case ks::StandardItem::Undo: text = "Undo"; break;
            case ks::StandardItem::Redo: text = "Redo"; break;
            case ks::StandardItem::Cut: text = "Cut"; break;
            case ks::StandardItem::Copy: text = "Copy"; break;
            case ks::StandardItem::Paste: text = "Paste"; break;
            case ks::StandardItem::SelectAll: text = "Select All"; break;
            case ks::StandardItem::Minimize: text = "Minimize"; break;
            case ks::StandardItem::Maximize: text = "Maximize"; break;
            case ks::StandardItem::Fullscreen: text = "Toggle Full Screen"; break;
            // Services and hiding other applications have no counterpart here.
            default: break;
          }
          // Skipped before an entry is created, so last_was_separator keeps its value.
          if (text == nullptr) continue;
          entry = gtk_menu_item_new_with_label(text);
          g_signal_connect_data(
              entry, "activate", G_CALLBACK(&DesktopCallbacks::standard_item),
              new std::pair<DesktopShell*, ks::StandardItem>(this, standard),
              +[](gpointer data, GClosure*) {
                delete static_cast<std::pair<DesktopShell*, ks::StandardItem>*>(data);
              },
              GConnectFlags{});
          last_was_separator = false;
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(items), entry);
      }
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), items);
      gtk_widget_set_sensitive(top, submenu.enabled ? TRUE : FALSE);
      gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    // The window and the accelerators added above hold the group, so the creating reference can
    // go.
    g_object_unref(accelerators);
    main->menu_bar = bar;
    gtk_box_pack_start(GTK_BOX(main->box), bar, FALSE, FALSE, 0);
    // The box was shown when the window was created, so a bar added later has to be shown by
    // itself.
    gtk_widget_show_all(bar);
  });
  return {};
}

// Success means the event was queued, not that a page received it. The script is built once on the
// calling thread, and the windows are walked on the main thread, previews included.
std::expected<void, std::string> DesktopShell::emit(const std::string& event,
                                                    const json& payload) {
  const std::string script = event_script(event, payload);
  post([this, script] {
    for (auto& [label, window] : windows_) run_script(window->view, script);
  });
  return {};
}

// Sends straight away, without post, so it must run on the main thread. Drag events go to the
// window under the pointer only, unlike emit.
void DesktopShell::emit_to_window(Window& window, const DragDropEvent& event) {
  run_script(window.view, event_script(std::string(kWindowDragDropEvent.name), drag_drop_payload(event)));
}

// Returns at once. The answer reaches done later on a side_work_ thread, with an empty path if the
// user cancelled.
void DesktopShell::open_dialog(ks::DialogRequest request, ks::DialogCallback done) {
  post([this, request = std::move(request), done = std::move(done)]() mutable {
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    if (request.kind == ks::DialogKind::Save) action = GTK_FILE_CHOOSER_ACTION_SAVE;
    if (request.kind == ks::DialogKind::Folder) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    // The dialog is attached to a visible window; with several, the last in label order wins, and
    // with none it stands alone.
    GtkWindow* parent = nullptr;
    for (auto& [label, w] : windows_) {
      if (gtk_widget_get_visible(w->window)) parent = GTK_WINDOW(w->window);
    }
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        request.title.empty() ? nullptr : request.title.c_str(), parent, action, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    if (request.kind == ks::DialogKind::Save) {
      gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
      // A suggested name makes sense only for a file still to be written, so the open and folder
      // dialogs ignore it.
      if (request.default_file_name) {
        gtk_file_chooser_set_current_name(fc, request.default_file_name->c_str());
      }
    }
    // With no extensions the filter would match nothing and hide every file, so it is left out.
    if (request.filter && !request.filter->extensions.empty()) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, request.filter->name.c_str());
      for (const auto& ext : request.filter->extensions) {
        // Extensions match regardless of case, as the user expects on any desktop.
        std::string pattern = "*.";
        // Letters become a bracket pair and other characters stay: "pdf" gives *.[pP][dD][fF] and
        // "mp3" gives *.[mM][pP]3.
        for (char c : ext) {
          const char lower = static_cast<char>(g_ascii_tolower(c));
          const char upper = static_cast<char>(g_ascii_toupper(c));
          if (lower == upper) pattern.push_back(c);
          else pattern += std::string("[") + lower + upper + "]";
        }
        gtk_file_filter_add_pattern(filter, pattern.c_str());
      }
      gtk_file_chooser_add_filter(fc, filter);
    }
    // The answer may run a command's continuation: never on the main
    // thread's stack of a dialog.
    auto* callback =
        new ks::DialogCallback([this, done = std::move(done)](std::optional<std::string> path) {
          side_work_.post([done, path = std::move(path)] { done(path); });
        });
    // The callback is a heap object because the dialog outlives this task; dialog_response deletes
    // it after the one answer.
    g_signal_connect(chooser, "response", G_CALLBACK(&DesktopCallbacks::dialog_response),
                     callback);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
}

// Callable from any thread, because the decision is made in a posted task.
void DesktopShell::request_exit(std::optional<int> code) {
  post([this, code] {
    if (start_failure_dialog_ != nullptr) {
      // While the start failure dialog is up there is no main run to end. Closing the dialog lets
      // run return 1, and the requested code is not used.
      gtk_dialog_response(GTK_DIALOG(start_failure_dialog_), GTK_RESPONSE_CLOSE);
      return;
    }
    deliver_exit_request(code);
  });
}

void DesktopShell::deliver_exit_request(std::optional<int> code) {
  // The first decided status stands, and later requests are ignored without asking the handlers
  // again.
  if (exit_code_) return;
  exit_code_ = ks::exit_status_after_request(*this, handlers_, code);
}

// Gives up the application's name on the session bus while this process still runs, so that one
// started next does not find it and hand over to it. Does nothing without an application or a bus.
void DesktopShell::release_single_instance() {
  if (application_ == nullptr) return;
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application_));
  if (bus == nullptr) return;
  GError* error = nullptr;
  // Waits for the answer, at most 2000 ms, so the name is normally free when this returns. A
  // failure is logged and does not stop the caller.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
      g_variant_new("(s)", options_.identifier.c_str()), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  if (reply != nullptr) g_variant_unref(reply);
  if (error != nullptr) {
    std::fprintf(stderr, "[shell] cannot release the application's bus name: %s\n", error->message);
    g_error_free(error);
  }
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

std::expected<std::filesystem::path, std::string> DesktopShell::app_data_dir() const {
  return kestrin_shell::default_app_data_dir(options_.identifier);
}

// Local data shares the one folder with the other application data.
std::expected<std::filesystem::path, std::string> DesktopShell::app_local_data_dir() const {
  return app_data_dir();
}

// Takes over the two references acquired by page_message. Every path must lead to one call of
// respond: without it the page's promise stays open, and a second call would use released objects.
void DesktopShell::handle_page_message(Window& window, const std::string& text, void* reply_ptr,
                                       void* context_ptr) {
  auto* reply = static_cast<WebKitScriptMessageReply*>(reply_ptr);
  auto* context = static_cast<JSCContext*>(context_ptr);
  // Answers go back on the main thread, whichever thread finished the call.
  auto respond = [this, reply, context](ks::InvokeResult result) {
    // The answer is serialized on the thread that finished the call, and only the script value is
    // created on the main thread, where its context may be used.
    const std::string answer = wire_reply(result);
    post([reply, context, answer] {
      JSCValue* value = jsc_value_new_string(context, answer.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      g_object_unref(context);
      webkit_script_message_reply_unref(reply);
    });
  };

  json request;
  try {
    request = json::parse(text);
  } catch (const json::exception& e) {
    respond(kestrin_common::fail(kestrin_common::ErrorCode::InvalidInput,
                                 fmt::format("invalid request: {}", e.what())));
    return;
  }
  if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
    respond(kestrin_common::fail(kestrin_common::ErrorCode::InvalidInput,
                                 "invalid request: expected a command name"));
    return;
  }
  const std::string name = request["cmd"].get<std::string>();
  // A call without arguments is treated as one with an empty object. Another type is passed on as
  // it is, so receivers check is_object themselves.
  json args = request.contains("args") ? request["args"] : json::object();
  // Copied, because the work may still be running on another thread after this window has closed.
  const std::string label = window.config.label;

  if (is_shell_function(name)) {
    // The credential store may block on the session bus: off the main thread.
    const bool taken = side_work_.try_post([this, label, name, args = std::move(args), respond] {
      call_shell_function(*functions_, label, name, args, respond);
    });
    // try_post refuses instead of queueing when all workers are occupied. The page then gets the
    // busy message at once and can try again.
    if (!taken) {
      std::fprintf(stderr, "[shell] %s refused: every worker is busy\n", name.c_str());
      respond(std::unexpected(std::string(bridge::kBusyMessage)));
    }
    return;
  }
  ks::Invocation invocation;
  invocation.command = name;
  invocation.payload = std::move(args);
  invocation.window_label = label;
  invocation.respond = respond;
  // A true result means the handler has taken over respond, now or later. On false it must not
  // have answered, since the not-found error below is the answer.
  const bool handled = handlers_.command && handlers_.command(invocation);
  if (!handled) {
    respond(kestrin_common::fail(kestrin_common::ErrorCode::NotFound,
                                 fmt::format("command {} not found", name)));
  }
}

// Carries out a window command for the window with this label and waits for the result, from any
// thread. An unknown command leaves the result empty, which tells the caller that it was not
// handled here.
std::optional<ks::InvokeResult> DesktopShell::window_function(const std::string& label,
                                                              std::string_view command,
                                                              const json& args) {
  std::optional<ks::InvokeResult> result;
  const std::string name(command);
  on_main([&] {
    // Comes before the lookup because it acts on a new window and not on the caller's.
    if (name == "create_webview_window") {
      result = open_preview_window(args);
      return;
    }
    Window* w = find(label);
    if (w == nullptr) {
      result = std::unexpected(fmt::format("window not found: {}", label));
      return;
    }
    GtkWindow* gw = GTK_WINDOW(w->window);
    const ks::InvokeResult null = json_success("null");
    if (name == "minimize") {
      gtk_window_iconify(gw);
      result = null;
    } else if (name == "toggle_maximize" || name == "internal_toggle_maximize") {
      // A window configured as not maximizable, such as onboarding, ignores the request and still
      // answers null.
      if (!w->config.maximizable) {
        result = null;
      } else if (gtk_window_is_maximized(gw)) {
        gtk_window_unmaximize(gw);
        result = null;
      } else {
        gtk_window_maximize(gw);
        result = null;
      }
    } else if (name == "is_maximized") {
      result = json_success(gtk_window_is_maximized(gw) ? "true" : "false");
    } else if (name == "start_dragging" || name == "start_resize_dragging") {
      // The page's message does not carry the pointer's place in root coordinates, which the drag
      // needs, so the pointer is asked directly. Without a pointer device the position stays 0, 0.
      GdkDisplay* display = gtk_widget_get_display(w->window);
      GdkSeat* seat = gdk_display_get_default_seat(display);
      GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
      gint x = 0;
      gint y = 0;
      if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
      if (name == "start_dragging") {
        // Button 1 is the primary button the user is holding down; the window manager moves the
        // window until it is released.
        gtk_window_begin_move_drag(gw, 1, x, y, GDK_CURRENT_TIME);
      } else if (w->config.resizable) {
        const std::string direction =
            args.is_object() && args.contains("direction") && args["direction"].is_string()
                ? args["direction"].get<std::string>()
                : "SouthEast";
        gtk_window_begin_resize_drag(gw, resize_edge(direction), 1, x, y, GDK_CURRENT_TIME);
      }
      result = null;
    } else if (name == "set_theme") {
      // The window follows the page's theme; null returns to the desktop's.
      GtkSettings* settings = gtk_settings_get_default();
      // The desktop's own preference is read once, before the first override below replaces it. On
      // a light desktop it stores false; "dark" then sets TRUE, and a later null restores FALSE.
      // Reading it again each time would return the page's last choice instead.
      if (!desktop_prefers_dark_) {
        gboolean prefers = FALSE;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &prefers, nullptr);
        desktop_prefers_dark_ = prefers != FALSE;
      }
      const json theme = args.is_object() && args.contains("theme") ? args["theme"] : json(nullptr);
      // Any string other than "dark" means light. The setting belongs to the application, so all
      // its windows follow.
      const bool dark = theme.is_string() ? theme == "dark" : *desktop_prefers_dark_;
      g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
      result = null;
    } else if (name == "set_title") {
      if (args.is_object() && args.contains("title") && args["title"].is_string()) {
        gtk_window_set_title(gw, args["title"].get<std::string>().c_str());
      }
      result = null;
    } else if (name == "title") {
      const char* title = gtk_window_get_title(gw);
      // The title is dumped as a JSON string, which adds the quotes and escapes that json_success
      // does not.
      result = json_success(dump(json(title != nullptr ? title : "")));
    } else if (name == "is_visible") {
      result = json_success(gtk_widget_get_visible(w->window) ? "true" : "false");
    } else if (name == "close") {
      // Raises delete-event like the title bar's button, so the handler may keep the window. The
      // null answer therefore does not say that it closed.
      gtk_window_close(gw);
      result = null;
    }
  });
  return result;
}

}  // namespace kestrin_app
