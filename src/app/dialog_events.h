#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/record_fields.h"
#include "shell/event.h"

// The dialogs a browser page answers (the headless shell with pages that
// answer dialogs): each dialog the back end waits on is announced to the pages
// when it opens and again when it ends, so every tab that shows it can close
// it. The opened dialog is also the line the headless shell writes on its
// standard output.
namespace kestrin_app {

struct DialogFilterShown {
  std::string name;
  std::vector<std::string> extensions;
};
constexpr auto record_table(std::type_identity<DialogFilterShown>) {
  namespace rf = kestrin_common::record_fields;
  return rf::table("DialogFilterShown", rf::field("name", &DialogFilterShown::name),
                   rf::field("extensions", &DialogFilterShown::extensions));
}

struct OpenedDialog {
  std::uint64_t id = 0;
  std::string kind;  // "open", "save" or "folder"
  std::string title;
  // One filter when the dialog has one; the key is left out otherwise.
  std::optional<std::vector<DialogFilterShown>> filters;
  std::optional<std::string> default_path;  // save dialogs only
};
constexpr auto record_table(std::type_identity<OpenedDialog>) {
  namespace rf = kestrin_common::record_fields;
  return rf::table("OpenedDialog", rf::field("id", &OpenedDialog::id),
                   rf::field("kind", &OpenedDialog::kind), rf::field("title", &OpenedDialog::title),
                   rf::field("filters", &OpenedDialog::filters, rf::omitted_when_absent),
                   rf::field("defaultPath", &OpenedDialog::default_path, rf::omitted_when_absent));
}

struct ClosedDialog {
  std::uint64_t id = 0;
};
constexpr auto record_table(std::type_identity<ClosedDialog>) {
  namespace rf = kestrin_common::record_fields;
  return rf::table("ClosedDialog", rf::field("id", &ClosedDialog::id));
}

// Browser pages only.
inline constexpr kestrin_shell::Event<OpenedDialog> kDialogOpenedEvent{"kestrin-dialog-opened"};
inline constexpr kestrin_shell::Event<ClosedDialog> kDialogClosedEvent{"kestrin-dialog-closed"};

}  // namespace kestrin_app
