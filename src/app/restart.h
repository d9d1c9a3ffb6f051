#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Restarting the application: an orderly exit (the model servers and the
// layout worker stopped by the exit clean-up, the instance lock released, the
// log flushed) and then the executable of the install folder started again in
// this process's place, with the same arguments. After an update that is the
// new version's executable.
namespace kestrin_app::restart {

// The arguments to start again with (argv[1..]); call once at start-up.
void remember_arguments(int argc, char** argv);

// Marks the coming exit as a restart. Any thread.
void request();
bool requested();

// Replaces the process with `executable`, passing the remembered arguments.
// Releases the instance lock and flushes the log first. Returns only when the
// exec failed, with the reason.
std::string exec(const std::filesystem::path& executable);

}  // namespace kestrin_app::restart
