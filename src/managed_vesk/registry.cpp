#include "managed_vesk/registry.h"

namespace managed_vesk {

std::expected<void, std::string> stop_all_managed_vesk_runtimes(const kestrin_shell::AppHandle&,
                                                                ManagedVeskRuntimeRegistry&) {
  return {};
}

namespace migrate {
void run_migrations(const kestrin_shell::AppHandle&) {}
}  // namespace migrate

}  // namespace managed_vesk
