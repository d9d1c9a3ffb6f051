/*
 * Checks two access decisions from tables: whether a window, known by its label, may make a call,
 * known by its key, and whether a label and route together pass as a preview window request. Rows
 * go straight to the function under test with no state between them, so their order is free, and a
 * failing row prints its inputs.
 */
#include <gtest/gtest.h>

#include "app/permissions.h"

namespace kestrin_app {
namespace {

struct Case {
  const char* label;
  const char* key;
  bool allowed;
};

TEST(PermissionsTest, WindowPatternsAndKeys) {
  // The answer depends on the pair: set_title passes for source-2 but not for settings. main2 and
  // xmain show that a label merely containing main gains nothing.
  const Case cases[] = {
      {"main", "plugin:window|start_dragging", true},
      {"onboarding", "plugin:window|toggle_maximize", true},
      {"translation-7", "plugin:window|set_theme", true},
      {"source-2", "plugin:window|set_title", true},
      {"settings", "plugin:window|set_title", false},
      {"source-1", "plugin:dialog|open", true},
      {"source-", "plugin:process|exit", true},
      {"settings", "plugin:window|minimize", false},
      {"main2", "plugin:window|minimize", false},
      {"xmain", "plugin:window|minimize", false},
      {"main", "plugin:window|set_size", false},
      {"main", "plugin:window|", false},
      {"main", "plugin:fs|read_file", false},
      {"main", "plugin:window", false},
      {"main", "window|minimize", false},
      {"main", "plugin:updater|download_and_install", true},
      {"main", "plugin:credentials|get", true},
      {"settings", "plugin:credentials|get", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_may_call(c.label, c.key), c.allowed) << c.label << " " << c.key;
  }
}

TEST(PermissionsTest, PreviewWindowRequests) {
  struct Request {
    const char* label;
    const char* route;
    bool accepted;
  };
  // A matching label is not enough: source-a is refused once its route holds a quote, a space or a
  // trailing newline.
  const Request cases[] = {
      {"translation-job_1-tf-2", "#/preview/job_1/translations/tf-2", true},
      {"source-job_1-file-1", "#/preview/job_1/sources/file-1", true},
      {"main", "#/preview/job_1/sources/file-1", false},
      {"onboarding", "#/preview/a/sources/b", false},
      {"source-a b", "#/preview/a/sources/b", false},
      {"source-a\"", "#/preview/a/sources/b", false},
      {"source-a", "#/settings", false},
      {"source-a", "#/preview/", false},
      {"source-a", "https://example.com/#/preview/a", false},
      {"source-a", "#/preview/a\");alert(1)//", false},
      {"source-a", "#/preview/a b", false},
      {"source-a", "#/preview/a\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_preview_window_request(c.label, c.route), c.accepted) << c.label << " " << c.route;
  }
}

}  // namespace
}  // namespace kestrin_app
