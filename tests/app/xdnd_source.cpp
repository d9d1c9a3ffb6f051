// A file manager's side of a drag of files, spoken over the X display's own
// drag-and-drop protocol (XDND) to a window of another program: it enters the
// window with a "text/uri-list", moves over it twice, and then either drops
// (answering the window's request for the list) or leaves. Each answer of the
// window is printed as one line on standard output:
//
//   target <title>
//   status accept=<0|1> action=<atom name>
//   finished accepted=<0|1> action=<atom name>
//   left
//
// Usage: xdnd_source <drop|leave> <title> [uri ...]
// Exits 0 when the exchange completed, 1 on a protocol failure, 2 when no
// window with that title showed up within a minute.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Main opens this once, and every helper below uses it, so none of them may run before
// XOpenDisplay has succeeded.
Display* display = nullptr;
// Zero until main has found a target. Afterwards it identifies this side of the drag: send() puts
// it in each message, and the same window becomes owner of the selection, so answers and requests
// for the list both come back here.
Window source = 0;

// False makes the server create a name it doesn't know yet, so the result is usable even when no
// other program has interned it.
Atom atom(const char* name) { return XInternAtom(display, name, False); }

std::string atom_name(Atom value) {
  // XGetAtomName on None raises a BadAtom error, and Xlib's default handler would end the program.
  if (value == None) return "None";
  char* name = XGetAtomName(display, value);
  std::string out = name != nullptr ? name : "?";
  if (name != nullptr) XFree(name);
  return out;
}

// Prefers the UTF-8 title and falls back to the older WM_NAME. An absent title is nullopt, which
// is not the same as an empty one.
std::optional<std::string> title_of(Window window) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // The length is counted in 32-bit units, so at most 4096 bytes are read. A missing property
  // still returns Success, hence the extra test of data.
  if (XGetWindowProperty(display, window, atom("_NET_WM_NAME"), 0, 1024, False,
                         atom("UTF8_STRING"), &type, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    std::string out(reinterpret_cast<char*>(data), count);
    XFree(data);
    return out;
  }
  char* name = nullptr;
  if (XFetchName(display, window, &name) != 0 && name != nullptr) {
    std::string out = name;
    XFree(name);
    return out;
  }
  return std::nullopt;
}

long xdnd_version(Window window) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // Stays -1 for a window without XdndAware, which then fails the minimum of 3 in find_target.
  long version = -1;
  if (XGetWindowProperty(display, window, atom("XdndAware"), 0, 1, False, XA_ATOM, &type, &format,
                         &count, &after, &data) == Success &&
      data != nullptr) {
    // Xlib hands out 32-bit items as longs, whatever the width of a long, so reading one through
    // an Atom pointer matches the layout.
    if (count == 1) version = static_cast<long>(*reinterpret_cast<Atom*>(data));
    XFree(data);
  }
  return version;
}

// A viewable top-level window with that title that takes drops.
Window find_target(const std::string& title) {
  Window root_return = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  Window found = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count) ==
      0) {
    return 0;
  }
  // The children come in stacking order from the bottom up, and the first match ends the loop, so
  // the lowest of several matching windows is taken.
  for (unsigned int i = 0; i < count && found == 0; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, children[i], &attributes) == 0) continue;
    if (attributes.map_state != IsViewable) continue;
    // A nullopt title compares unequal to any string, so an untitled window doesn't match even an
    // empty title.
    if (title_of(children[i]) == title && xdnd_version(children[i]) >= 3) found = children[i];
  }
  if (children != nullptr) XFree(children);
  return found;
}

void send(Window target, const char* type, long l1, long l2, long l3, long l4) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.display = display;
  event.xclient.window = target;
  event.xclient.message_type = atom(type);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(source);
  event.xclient.data.l[1] = l1;
  event.xclient.data.l[2] = l2;
  event.xclient.data.l[3] = l3;
  event.xclient.data.l[4] = l4;
  // With an empty event mask the server delivers the event to the client that created the target
  // window, whatever events that client selected.
  XSendEvent(display, target, False, NoEventMask, &event);
  XFlush(display);
}

// Waits for the window's next message of that type, answering requests for
// the dropped list on the way.
std::optional<XClientMessageEvent> await(const char* type, const std::string& uri_list) {
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < until) {
    // XNextEvent blocks on an empty queue. Asking XPending first lets the deadline take effect
    // when the window stays silent.
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == SelectionRequest) {
        const XSelectionRequestEvent& request = event.xselectionrequest;
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.display = display;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.time = request.time;
        // None tells the requestor that the conversion was refused. It stands for every target
        // except text/uri-list.
        reply.xselection.property = None;
        if (request.target == atom("text/uri-list")) {
          // The data must be in place before the notify goes out, because the requestor reads the
          // property as soon as it is notified.
          XChangeProperty(display, request.requestor, request.property, request.target, 8,
                          PropModeReplace,
                          reinterpret_cast<const unsigned char*>(uri_list.data()),
                          static_cast<int>(uri_list.size()));
          reply.xselection.property = request.property;
        }
        XSendEvent(display, request.requestor, False, NoEventMask, &reply);
        XFlush(display);
      } else if (event.type == ClientMessage && event.xclient.message_type == atom(type)) {
        // Events that match neither branch are taken off the queue and dropped, so waiting for
        // XdndFinished also discards a late XdndStatus.
        return event.xclient;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: xdnd_source <drop|leave> <title> [uri ...]\n");
    return 1;
  }
  const std::string mode = argv[1];
  const std::string title = argv[2];
  std::string uri_list;
  // Each URI gets its own CRLF, including the last: two arguments a and b become "a\r\nb\r\n".
  // Without arguments the list is empty.
  for (int i = 3; i < argc; ++i) uri_list += std::string(argv[i]) + "\r\n";

  display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  Window target = 0;
  const auto until = Clock::now() + std::chrono::seconds(60);
  while ((target = find_target(title)) == 0 && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (target == 0) {
    std::fprintf(stderr, "no window titled %s takes drops\n", title.c_str());
    return 2;
  }
  std::printf("target %s\n", title.c_str());
  // Standard output is fully buffered when it is a pipe, so without the flush a reader would see
  // this line only much later.
  std::fflush(stdout);

  // Never mapped: it exists only to have an id that can receive answers and own the selection.
  source = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  // find_target accepted only 3 and above, so the version spoken is 3, 4 or 5.
  const long version = std::min(5L, xdnd_version(target));
  XWindowAttributes attributes;
  XGetWindowAttributes(display, target, &attributes);
  int x = 0;
  int y = 0;
  Window child = 0;
  // Positions are sent in root coordinates, so the window's own origin is translated to the root
  // first.
  XTranslateCoordinates(display, target, DefaultRootWindow(display), 0, 0, &x, &y, &child);
  // The middle of the window: the page, below any menu bar.
  x += attributes.width / 2;
  y += attributes.height / 2;

  // The version sits in the top byte, so 5 becomes 83886080. The low bit stays clear, which says
  // that the three type slots hold the whole list.
  send(target, "XdndEnter", version << 24, static_cast<long>(atom("text/uri-list")), None, None);
  for (int step = 0; step < 2; ++step) {
    // Packs x into the high half and y into the low 16 bits: a middle at (500, 350) gives
    // 32768350, then 33423710 for x = 510. A y outside 0 to 65535 would spill into x.
    const long position = (static_cast<long>(x + step * 10) << 16) | static_cast<long>(y);
    send(target, "XdndPosition", 0, position, CurrentTime,
         static_cast<long>(atom("XdndActionCopy")));
    auto status = await("XdndStatus", uri_list);
    if (!status) {
      std::fprintf(stderr, "the window did not answer a position\n");
      return 1;
    }
    // Bit 0 is the acceptance; the mask drops the other flag bits. The answer is only printed: a
    // refusal changes nothing in the steps that follow.
    std::printf("status accept=%ld action=%s\n", status->data.l[1] & 1,
                atom_name(static_cast<Atom>(status->data.l[4])).c_str());
    std::fflush(stdout);
  }

  // Any mode other than "leave" goes on to the drop.
  if (mode == "leave") {
    send(target, "XdndLeave", 0, 0, 0, 0);
    // Waits until the server has processed the leave message, since the process ends right after.
    XSync(display, False);
    std::printf("left\n");
    return 0;
  }
  // Ownership has to come before the drop message: the window answers a drop by requesting this
  // selection, and the request is sent to its owner.
  XSetSelectionOwner(display, atom("XdndSelection"), source, CurrentTime);
  send(target, "XdndDrop", 0, CurrentTime, 0, 0);
  // The list itself is handed over inside this wait, where await() answers the selection request.
  auto finished = await("XdndFinished", uri_list);
  if (!finished) {
    std::fprintf(stderr, "the window did not finish the drop\n");
    return 1;
  }
  // The action is in slot 2 here, while XdndStatus carries it in slot 4.
  std::printf("finished accepted=%ld action=%s\n", finished->data.l[1] & 1,
              atom_name(static_cast<Atom>(finished->data.l[2])).c_str());
  XCloseDisplay(display);
  return 0;
}
