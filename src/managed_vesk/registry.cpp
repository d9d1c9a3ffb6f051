#include "managed_vesk/registry.h"

namespace managed_vesk {

std::expected<void, std::string> stop_all_managed_vesk_runtimes(const kestrin_shell::AppHandle&,
                                                                ManagedVeskRuntimeRegistry&) {
  return {};
}

}  // namespace managed_vesk
