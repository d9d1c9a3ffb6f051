#include "shell/dialogs.h"

#include <future>
#include <memory>
#include <utility>

namespace kestrin_shell {

std::optional<std::string> wait_for_dialog(const AppHandle& app, DialogRequest request) {
  // The answer travels through a one-shot channel from the dialog callback.
  auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
  std::future<std::optional<std::string>> future = answer->get_future();
  app.shell().open_dialog(std::move(request), [answer](std::optional<std::string> picked) {
    try {
      answer->set_value(std::move(picked));
    } catch (const std::future_error&) {
      // A second answer is ignored.
    }
  });
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

}  // namespace kestrin_shell
