/*
 * Finds the window module beside the running executable, loads it with dlopen and returns the
 * table of factory functions its entry point gives. The first call does the work and stores the
 * outcome, an error included; later calls return that stored outcome.
 */
#include <dlfcn.h>

#include <filesystem>
#include <mutex>

#include <fmt/core.h>

#include "app/window_module.h"

namespace kestrin_app {

std::expected<const WindowModule*, std::string> load_window_module() {
  static std::once_flag once;
  static std::expected<const WindowModule*, std::string> loaded =
      std::unexpected(std::string("not loaded"));
  // A failed load is not tried again: the lambda returns normally after storing an error, which
  // completes the once_flag.
  std::call_once(once, [] {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
      loaded = std::unexpected(fmt::format("cannot find the running executable: {}", ec.message()));
      return;
    }
    const std::filesystem::path module = self.parent_path() / kWindowModuleFile;
    // Global, as if linked: the window's libraries look up their own symbols
    // and load plug-ins of their own. The module is never unloaded.
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (handle == nullptr) {
      // dlerror clears the message it returns, so it is called once and its result kept.
      const char* why = ::dlerror();
      loaded = std::unexpected(
          fmt::format("cannot load the window module {}: {}", module.string(),
                      why != nullptr ? why : "unknown error"));
      return;
    }
    using Entry = const WindowModule* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, "kestrin_window_module"));
    if (entry == nullptr || entry() == nullptr) {
      loaded = std::unexpected(fmt::format("the window module {} has no entry point",
                                           module.string()));
      return;
    }
    loaded = entry();
  });
  return loaded;
}

}  // namespace kestrin_app
