// A stand-in application for the crash test: installs a pack archive from its
// file:// URL into a local data directory and kills itself with SIGKILL just
// before the named step of the activation, as a crash or a kill from outside
// would end it there.
//
//   pdf2zh_install_driver <local data dir> <archive> <step>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "app/headless_shell.h"
#include "common/thread_pool.h"
#include "common/sha256.h"
#include "managed_pdf2zh/install.h"
#include "managed_pdf2zh/pack_activation.h"

int main(int argc, char** argv) {
  namespace install = managed_pdf2zh::install;
  using Step = install::ActivationStep;
  if (argc != 4) {
    std::fprintf(stderr, "usage: pdf2zh_install_driver <local data dir> <archive> <step>\n");
    return 2;
  }
  const std::map<std::string, Step> steps = {
      {"move-aside", Step::MoveAside},         {"move-in", Step::MoveIn},
      {"manifest-temp", Step::ManifestTemp},   {"manifest-replace", Step::ManifestReplace},
      {"commit-pack", Step::CommitPack},       {"remove-backup", Step::RemoveBackup},
      {"commit-manifest", Step::CommitManifest}};
  const auto chosen = steps.find(argv[3]);
  if (chosen == steps.end()) return 2;
  const Step kill_at = chosen->second;
  install::set_activation_hook([kill_at](Step step) {
    if (step == kill_at) ::raise(SIGKILL);
    return 0;
  });

  const std::filesystem::path local(argv[1]);
  kestrin_app::HeadlessShell::Options options;
  options.output_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  options.data_dir_override = local.parent_path();
  options.identifier = local.filename().string();
  kestrin_app::HeadlessShell shell(options);
  kestrin_shell::StateRegistry states;
  kestrin_common::ThreadPool pool(1);
  kestrin_shell::AppHandle app(shell, states, pool);
  managed_pdf2zh::Pdf2zhInstallRegistry registry;
  const auto& profile = managed_pdf2zh::profile::current_profile();
  install::Pdf2zhInstallOptions install_options;
  install_options.repair = true;
  install_options.pack_url = std::string("file://") + argv[2];
  // The archive the test made is pinned to its own digest.
  install_options.pack_sha256 = *kestrin_common::sha256::hash_file(argv[2]);
  const kestrin_common::CancelFlag cancel;
  auto result = install::install_inner(app, registry, profile,
                                       managed_pdf2zh::layout::Pdf2zhLayout::resolve(local, profile),
                                       install_options, cancel);
  std::printf("%s\n", result ? "installed" : result.error().c_str());
  return result ? 0 : 1;
}
