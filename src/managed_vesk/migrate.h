#pragma once

// Start-up clean-up of superseded runtime data: the model directory of the
// retired WebVESK profile is removed and the space it took is logged. Runs once
// per start on the main thread, before any window shows; it never fails the
// start, and it is idempotent (after a removal there is nothing left to do).

#include <cstdint>
#include <filesystem>

#include "shell/app_handle.h"

namespace managed_vesk::migrate {

// Returns the number of bytes reclaimed; callers may ignore it.
std::uint64_t run_migrations(const kestrin_shell::AppHandle& app);

// The same under a given local data directory.
std::uint64_t run_migrations_in(const std::filesystem::path& local_data_dir);

}  // namespace managed_vesk::migrate
