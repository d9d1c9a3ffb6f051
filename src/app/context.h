#pragma once

#include <expected>
#include <string>
#include <vector>

#include "app/updater.h"
#include "shell/shell.h"

namespace kestrin_app {

// The compiled-in application context: identity and the windows the shell
// creates. It grows with the web interface (content security policy, capability
// tables, updater configuration, embedded assets).
struct AppContext {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::vector<kestrin_shell::WindowConfig> windows;
  // The updater's endpoint template and the key packages must be signed with.
  updater::Config updater;
};

// Builds the context for this build's version and updater settings. Throws
// when the version is not a semantic version (a broken build).
AppContext build_context(const std::string& version, const updater::Config& updater);

// Builds the context on a dedicated thread with an 8 MiB stack and waits for it.
// The error is the fatal message for standard error; the caller exits with 101.
std::expected<AppContext, std::string> build_context_on_large_stack(
    const std::string& version, const updater::Config& updater);

}  // namespace kestrin_app
