#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kestrin_app {

// Kestrin is single-instance per data directory: two processes writing one job
// store would overwrite each other's index and job files. The first process
// holds an advisory lock on "kestrin.lock" in the data directory for its whole
// life (the descriptor is never closed; the system drops the lock when the
// process ends, however it ends). A second process fails to take it and must
// exit. The message names the directory.
std::expected<void, std::string> hold_instance_lock(const std::filesystem::path& data_dir);

// Drops the lock taken by hold_instance_lock, if any: a process about to start
// again in its own place lets the new one take it.
void release_instance_lock();

}  // namespace kestrin_app
