/*
 * Gives display text for standard menu entries and searches a menu for one of the application's
 * own ids, both as stateless functions over the plain menu data.
 */
#include "shell/menu.h"

namespace kestrin_shell {

const char* standard_item_name(StandardItem item) {
  switch (item) {
    case StandardItem::About: return "About";
    case StandardItem::Services: return "Services";
    case StandardItem::Hide: return "Hide";
    case StandardItem::HideOthers: return "Hide Others";
    case StandardItem::ShowAll: return "Show All";
    case StandardItem::Quit: return "Quit";
    case StandardItem::CloseWindow: return "Close Window";
    case StandardItem::Undo: return "Undo";
    case StandardItem::Redo: return "Redo";
    case StandardItem::Cut: return "Cut";
    case StandardItem::Copy: return "Copy";
    case StandardItem::Paste: return "Paste";
    case StandardItem::SelectAll: return "Select All";
    case StandardItem::Minimize: return "Minimize";
    case StandardItem::Maximize: return "Maximize";
    case StandardItem::Fullscreen: return "Fullscreen";
  }
  // Reached only for a value outside the enumerators: the switch has no default, so compilers can
  // warn when a new enumerator lacks its case.
  return "";
}

bool has_own_item(const MenuBar& menu, const std::string& id) {
  for (const auto& submenu : menu.submenus) {
    for (const auto& item : submenu.items) {
      // get_if gives null for standard items and separators, which are thereby passed over.
      if (const auto* own = std::get_if<OwnItem>(&item); own && own->id == id) return true;
    }
  }
  return false;
}

}  // namespace kestrin_shell
