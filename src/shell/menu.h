#pragma once

#include <string>
#include <variant>
#include <vector>

// The native menu as plain data: the shell installs it and maps clicks on the
// application's own items to their ids.
namespace kestrin_shell {

enum class StandardItem {
  About,
  Services,
  Hide,
  HideOthers,
  ShowAll,
  Quit,
  CloseWindow,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Minimize,
  Maximize,
  Fullscreen,
};

struct Separator {};

struct OwnItem {
  std::string id;
  std::string text;
  std::string accelerator;
  bool enabled = true;
};

using MenuItem = std::variant<StandardItem, Separator, OwnItem>;

struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
  bool enabled = true;
};

struct MenuBar {
  std::vector<Submenu> submenus;
};

// The platform's text for a standard item, as the headless shell reports it.
const char* standard_item_name(StandardItem item);

// True when an own item with this id is somewhere in the menu.
bool has_own_item(const MenuBar& menu, const std::string& id);

}  // namespace kestrin_shell
