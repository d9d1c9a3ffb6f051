// The window module's entry point: built into "libkestrin_window.so" alone.
#include "app/desktop_shell.h"
#include "app/window_module.h"

namespace {

// Lambdas without captures convert to the plain function pointers of WindowModule. The table has
// static storage, so the pointer handed to the executable outlives the entry point's call.
const kestrin_app::WindowModule kModule{
    [](const std::string& application_id) {
      return kestrin_app::make_secret_service_store(application_id);
    },
    [](kestrin_app::WindowShellOptions options) -> std::unique_ptr<kestrin_app::WindowShell> {
      return std::make_unique<kestrin_app::DesktopShell>(std::move(options));
    },
};

}  // namespace

extern "C" const kestrin_app::WindowModule* kestrin_window_module() { return &kModule; }
