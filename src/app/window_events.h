#pragma once

#include <cstdint>
#include <type_traits>

#include "common/record_fields.h"
#include "shell/event.h"

namespace kestrin_app {

// A window's new size and whether it is maximized, sent to its own page when
// it is resized: a page that read the maximized state on its own resize could
// run before the window manager has told the toolkit.
struct WindowResized {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool maximized = false;
};
constexpr auto record_table(std::type_identity<WindowResized>) {
  namespace rf = kestrin_common::record_fields;
  return rf::table("WindowResized", rf::field("width", &WindowResized::width),
                   rf::field("height", &WindowResized::height),
                   rf::field("maximized", &WindowResized::maximized));
}

// Only the desktop window sends it, into its own page.
inline constexpr kestrin_shell::Event<WindowResized> kWindowResizedEvent{"kestrin-window-resized"};

}  // namespace kestrin_app
