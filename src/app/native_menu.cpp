/*
 * Builds the menu bar as one nested value of submenus, standard items, separators and own items.
 * An own item carries an id, a title and a shortcut; the id is what a menu click reports, so
 * changing one also means changing whatever listens for it.
 */
#include "app/native_menu.h"

namespace kestrin_app {

kestrin_shell::MenuBar build_native_menu() {
  using kestrin_shell::OwnItem;
  using kestrin_shell::Separator;
  using kestrin_shell::StandardItem;
  using kestrin_shell::Submenu;
  // The doubled backslash in the sidebar shortcut is a C++ escape for one.
  return kestrin_shell::MenuBar{{
      Submenu{"Kestrin",
              {StandardItem::About, Separator{},
               OwnItem{"preferences", "Preferences...", "CmdOrCtrl+,"}, Separator{},
               StandardItem::Services, Separator{}, StandardItem::Hide, StandardItem::HideOthers,
               StandardItem::ShowAll, Separator{}, StandardItem::Quit}},
      Submenu{"File", {OwnItem{"open-file", "Open...", "CmdOrCtrl+O"}, StandardItem::CloseWindow}},
      Submenu{"Edit",
              {StandardItem::Undo, StandardItem::Redo, Separator{}, StandardItem::Cut,
               StandardItem::Copy, StandardItem::Paste, StandardItem::SelectAll}},
      Submenu{"View", {OwnItem{"toggle-sidebar", "Toggle Sidebar", "CmdOrCtrl+\\"}}},
      Submenu{"Window",
              {StandardItem::Minimize, StandardItem::Maximize, StandardItem::Fullscreen}},
  }};
}

}  // namespace kestrin_app
