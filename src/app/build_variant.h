#pragma once

#include <string>

#include "app/updater.h"

namespace kestrin_app {

// What differs between the shipped executable and the executable the tests
// build from the same sources: the version it reports and where its updater
// looks for updates and with which key it checks them. The shipped values are
// compiled in; nothing in the environment changes them.
struct BuildVariant {
  std::string version;
  updater::Config updater;
};

// The shipped executable's values.
BuildVariant shipped_variant();

// Reads the command line and runs the chosen shell; returns the exit code.
int main_with(const BuildVariant& variant, int argc, char** argv);

}  // namespace kestrin_app
