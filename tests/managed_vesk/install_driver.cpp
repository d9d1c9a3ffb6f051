// A stand-in application for the crash test: installs a test profile whose
// model lives at one URL into a data directory, printing every progress event
// as a JSON line on standard output. The test kills it with SIGKILL halfway.
//
//   install_driver <data dir> <url> <sha256> <size> [repair]
#include <cstdio>
#include <iostream>
#include <string>

#include "install_fixture.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: install_driver <data dir> <url> <sha256> <size> [repair]\n";
    return 2;
  }
  kestrin_test::RecordingShell shell{argv[1]};
  shell.set_listener([](const nlohmann::json& event) {
    std::cout << event.dump() << std::endl;
  });
  kestrin_shell::StateRegistry states;
  kestrin_common::ThreadPool pool{1};
  kestrin_shell::AppHandle app{shell, states, pool};
  managed_vesk::InstallRegistry registry;
  managed_vesk::ManagedVeskRuntimeRegistry runtime_registry;
  kestrin_test::TestProfile profile;
  profile.modelUrls = {argv[2]};
  profile.modelSha256 = argv[3];
  profile.modelSizeBytes = std::stoull(argv[4]);
  managed_vesk::install::InstallOptions options;
  options.repair = argc > 5 && std::string(argv[5]) == "repair";
  const auto& row = profile.row();
  const auto result = managed_vesk::install::install_profile(
      app, registry, runtime_registry, row,
      managed_vesk::layout::RuntimeLayout::resolve(argv[1], row), options);
  std::cout << (result ? kestrin_common::strict_json::compact_text(*result)
                       : result.error().message)
            << std::endl;
  return result ? 0 : 1;
}
