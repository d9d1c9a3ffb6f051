#pragma once

// The model server's life: start (checks, stale clean-up, free loopback port,
// command line, log, spawn, health wait, CPU fallback for llama.cpp), the
// health probe, the log summary, the stop, and the clean-up of stale server
// processes left by earlier runs.
//
// Servers run in a process group of their own, die with the application
// (SIGKILL included), and are recognised as ours only when they run as the
// current user from the profile's server program with the command line the
// start gives them. Functions here block their calling thread (the pool's
// worker for the asynchronous commands).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/record_fields.h"
#include "shell/app_handle.h"
#include "managed_vesk/profile.h"
#include "managed_vesk/registry.h"
#include "managed_vesk/status.h"

namespace managed_vesk::lifecycle {

// The answer of `start_managed_vesk_runtime`: the server that became ready.
struct ManagedRuntimeStartResult {
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  std::string baseUrl;
  std::string startedAt;
  std::vector<std::string> command;
  std::string message;
};
constexpr auto record_table(std::type_identity<ManagedRuntimeStartResult>) {
  namespace rf = kestrin_common::record_fields;
  using R = ManagedRuntimeStartResult;
  return rf::table("ManagedRuntimeStartResult", rf::field("pid", &R::pid), rf::field("port", &R::port),
                   rf::field("baseUrl", &R::baseUrl), rf::field("startedAt", &R::startedAt),
                   rf::field("command", &R::command), rf::field("message", &R::message));
}

// The answer of `probe_managed_vesk_runtime`.
struct ManagedRuntimeProbeResult {
  bool ok = false;
  std::optional<std::uint16_t> statusCode;
  std::uint64_t latencyMs = 0;
  std::optional<std::string> baseUrl;
  std::string message;
};
constexpr auto record_table(std::type_identity<ManagedRuntimeProbeResult>) {
  namespace rf = kestrin_common::record_fields;
  using R = ManagedRuntimeProbeResult;
  return rf::table("ManagedRuntimeProbeResult", rf::field("ok", &R::ok),
                   rf::field("statusCode", &R::statusCode), rf::field("latencyMs", &R::latencyMs),
                   rf::field("baseUrl", &R::baseUrl), rf::field("message", &R::message));
}

// The answer of `get_managed_vesk_runtime_logs_summary`.
struct ManagedRuntimeLogsSummary {
  std::string logFile;
  std::vector<std::string> logTail;
  std::string message;
};
constexpr auto record_table(std::type_identity<ManagedRuntimeLogsSummary>) {
  namespace rf = kestrin_common::record_fields;
  using S = ManagedRuntimeLogsSummary;
  return rf::table("ManagedRuntimeLogsSummary", rf::field("logFile", &S::logFile),
                   rf::field("logTail", &S::logTail), rf::field("message", &S::message));
}

std::vector<std::string> build_command_args(const RuntimeProfile& profile,
                                            const std::filesystem::path& server,
                                            const std::optional<std::filesystem::path>& tokenizer,
                                            const std::filesystem::path& model,
                                            const std::optional<std::string>& gpu_layers_override,
                                            std::size_t ctx_size, std::size_t parallel,
                                            std::uint16_t port);

struct StartInputs {
  std::filesystem::path server;
  std::optional<std::filesystem::path> tokenizer;
  std::filesystem::path model;
  std::filesystem::path log;
  std::optional<std::filesystem::path> metallib;
};

std::expected<ManagedRuntimeStartResult, kestrin_common::Error> start_sidecar(
    ManagedVeskRuntimeRegistry& registry, const RuntimeProfile& profile, const StartInputs& inputs);

// Whether the server's last log lines show a Vulkan device failure, after
// which a llama.cpp server is relaunched without the GPU.
bool is_vulkan_device_error(const std::vector<std::string>& lines);

// Whether process `pid` itself holds a listening TCP socket on `port`.
bool process_listens_on(pid_t pid, std::uint16_t port);

// One health request to the registered server; never fails.
ManagedRuntimeProbeResult probe_sidecar(ManagedVeskRuntimeRegistry& registry,
                                        const RuntimeProfile& profile);

// The lines of the last 8192 bytes of the log; empty when there is no log.
std::expected<std::vector<std::string>, std::string> read_log_tail(const std::filesystem::path& path);

struct SidecarProcess {
  std::uint32_t pid = 0;
  std::string command;
};

// One line of the process list ("<pid> <command line>"); nothing for a line
// that does not have that form.
std::optional<SidecarProcess> parse_process_line(std::string_view line);
std::expected<std::vector<SidecarProcess>, std::string> list_sidecar_processes();

bool command_contains_path(const std::string& command, const std::filesystem::path& path);

// Whether a listed command line is a server of the profile's signature.
bool is_matching_managed_sidecar(const SidecarProcess& process, const RuntimeProfile& profile,
                                 const std::filesystem::path& server,
                                 const std::optional<std::filesystem::path>& tokenizer,
                                 const std::filesystem::path& model);

// Whether process `pid` runs as the current user from the program file at
// `server` (the same file, not merely the same name).
bool is_own_server_process(std::uint32_t pid, const std::filesystem::path& server);

std::expected<void, std::string> terminate_process(std::uint32_t pid, std::string_view signal);

std::expected<std::size_t, std::string> cleanup_stale_sidecars(
    const RuntimeProfile& profile, const std::filesystem::path& server,
    const std::filesystem::path& model, const std::optional<std::filesystem::path>& tokenizer);

std::expected<std::size_t, std::string> cleanup_stale_sidecars_if_signature_available(
    const RuntimeProfile* profile, const std::optional<std::filesystem::path>& server,
    const std::optional<std::filesystem::path>& model,
    const std::optional<std::filesystem::path>& tokenizer);

std::expected<std::string, std::string> stop_sidecar(ManagedVeskRuntimeRegistry& registry,
                                                     const RuntimeProfile& profile,
                                                     const status::StaticStatus& status);

}  // namespace managed_vesk::lifecycle

namespace managed_vesk {

std::expected<lifecycle::ManagedRuntimeStartResult, kestrin_common::Error>
start_managed_vesk_runtime(const kestrin_shell::AppHandle& app,
                           ManagedVeskRuntimeRegistry& registry,
                           const std::optional<std::string>& profile_id);

std::expected<std::string, std::string> stop_managed_vesk_runtime(
    const kestrin_shell::AppHandle& app, ManagedVeskRuntimeRegistry& registry,
    const std::optional<std::string>& profile_id);

std::expected<lifecycle::ManagedRuntimeProbeResult, std::string> probe_managed_vesk_runtime(
    const kestrin_shell::AppHandle& app, ManagedVeskRuntimeRegistry& registry,
    const std::optional<std::string>& profile_id);

std::expected<lifecycle::ManagedRuntimeLogsSummary, std::string> get_managed_vesk_runtime_logs_summary(
    const kestrin_shell::AppHandle& app, const std::optional<std::string>& profile_id);

std::expected<std::size_t, std::string> cleanup_stale_sidecars_for_current_profiles(
    const kestrin_shell::AppHandle& app);

// Stops the registered server and the stale servers of every candidate
// profile; the number of processes stopped.
std::expected<std::size_t, std::string> stop_all_managed_vesk_runtimes(
    const kestrin_shell::AppHandle& app, ManagedVeskRuntimeRegistry& registry);

// The application's exit: a start in progress gives up and no server is
// launched any more; then everything is stopped as above.
std::expected<std::size_t, std::string> shutdown_managed_vesk_runtimes(
    const kestrin_shell::AppHandle& app, ManagedVeskRuntimeRegistry& registry);

}  // namespace managed_vesk
