/*
 * Starts, watches, probes and stops one local model server process, and clears away servers left
 * over from earlier runs. A start stops the registered server, checks its inputs, kills stale
 * processes, then launches on a free loopback port and polls the health path until the server
 * itself answers. For llama.cpp profiles a graphics device error leads to a second launch on the
 * CPU. The registry's inner state is shared by start, stop and probe and is read or written here
 * under its mutex, which is released during HTTP requests so that a stop can get in.
 */
#include "managed_vesk/lifecycle.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "common/child_process.h"
#include "common/text.h"
#include "managed_vesk/diagnostics.h"
#include "common/http_client.h"
#include "common/managed_llama_cpp.h"

namespace managed_vesk::lifecycle {

namespace {

namespace fs = std::filesystem;
namespace text = kestrin_common::text;
namespace http = kestrin_common::http;
using kestrin_common::Error;
using kestrin_common::ErrorCode;
using Clock = std::chrono::steady_clock;

// The first pause gives a new server a moment before the first poll; the second separates later
// polls. Both are waited on the exit signal, so a quitting application does not sit them out.
constexpr auto kFirstHealthPause = std::chrono::milliseconds(150);
constexpr auto kHealthRetryPause = std::chrono::milliseconds(250);
constexpr auto kHealthRequestTimeout = std::chrono::milliseconds(2000);
constexpr auto kProbeTimeout = std::chrono::milliseconds(5000);
// Time a stale server gets between TERM and KILL to end by itself.
constexpr auto kTermGrace = std::chrono::milliseconds(800);
// A failure message quotes at most the last 30 lines found in the last 8192 bytes of the log, so
// long lines can leave fewer than 30.
constexpr std::size_t kLogTailBytes = 8192;
constexpr std::size_t kQuotedLogLines = 30;

constexpr const char* kExitingMessage = "应用正在退出，已取消启动本地 VESK 运行时。";

// Writes the bytes as they are, so a percent sign in a path or command is not taken for a format.
// Callers supply the line break.
void trace(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string errno_text(int error) { return std::system_category().message(error); }

// The host as the server program takes it: an IPv6 literal without brackets.
std::string unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host.remove_prefix(1);
    host.remove_suffix(1);
  }
  return std::string(host);
}

// Binds a socket to port 0 on IPv4 loopback, which makes the kernel pick an unused port, and reads
// the choice back with getsockname. The socket is closed before the server starts, so the port is
// not reserved in between; the health wait therefore checks who is listening on it.
std::expected<std::uint16_t, std::string> choose_free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_text(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::expected<std::uint16_t, std::string> port = std::unexpected(std::string());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The error is turned into text before the close below, which may change errno.
    port = std::unexpected(errno_text(errno));
  } else {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// Compares device and inode, so two spellings of a path or a symbolic link to the same file count
// as equal. If either path cannot be read the answer is false.
bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Socket inodes of listening TCP sockets on `port`, from the kernel's tables.
std::set<std::string> listening_inodes(std::uint16_t port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode;
      if (state != "0A") continue;  // LISTEN
      const auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      unsigned value = 0;
      // The local address field is hexadecimal, address and port parted by a colon:
      // "0100007F:1F90" gives "1F90", which parses in base 16 to 8080. Searching for the last
      // colon works for both the IPv4 and the IPv6 table.
      const auto hex = std::string_view(local).substr(colon + 1);
      if (std::from_chars(hex.data(), hex.data() + hex.size(), value, 16).ec != std::errc()) continue;
      if (value == port) inodes.insert(inode);
    }
  }
  return inodes;
}

// Polls until the server answers with a 2xx status on a port it holds itself, and otherwise
// returns the reason for giving up. The caller must not hold the registry mutex, because each
// round locks it. The child has to be registered before the call, or the first round ends with the
// "not in the registry" error.
std::expected<void, Error> wait_for_health_with_process_check(ManagedVeskRuntimeRegistry& registry,
                                                              const RuntimeProfile& profile,
                                                              const std::string& base_url,
                                                              pid_t server_pid,
                                                              std::uint16_t port) {
  const std::string url = base_url + std::string(profile.healthPath);
  const auto& exiting = registry.exiting;
  if (exiting.wait_for(kFirstHealthPause))
    return kestrin_common::fail(ErrorCode::Cancelled, kExitingMessage);
  // The deadline is tested only at the top of a round, so a request begun just before it can still
  // run for its own timeout of two seconds.
  const auto deadline = Clock::now() + registry.health_deadline;
  for (;;) {
    if (Clock::now() >= deadline) {
      return kestrin_common::fail(ErrorCode::StartTimedOut,
                                  fmt::format("{} 在 {} 秒内未就绪。", profile.healthPath,
                                              registry.health_deadline.count()));
    }
    if (exiting.is_cancelled()) return kestrin_common::fail(ErrorCode::Cancelled, kExitingMessage);
    {
      // Held just long enough to look at the child and released before the request, so that a stop
      // need not wait for a slow answer.
      std::lock_guard lock(registry.mutex);
      auto& child = registry.inner.child;
      // A later start or a stop has taken the server out of the registry.
      if (!child || child->pid() != server_pid) {
        return std::unexpected("Sidecar 进程不在注册表中。");
      }
      // A server that has already exited will not answer any more, so the wait ends here with its
      // exit status instead of running to the deadline.
      if (child->try_wait()) {
        const std::string status = kestrin_common::wait_status_text(child->wait_status().value_or(0));
        trace(fmt::format("[vesk-lifecycle] sidecar exited early: {}\n", status));
        return std::unexpected(fmt::format("Sidecar 进程在就绪前退出 (exit status: {})。", status));
      }
    }
    http::Request request;
    request.method = "GET";
    request.url = url;
    request.timeout = kHealthRequestTimeout;
    // The target is on this machine, so a configured proxy must not be put in between. Each poll
    // also opens a connection of its own.
    request.proxy = http::Proxy::None;
    request.keep_connection = false;
    const auto outcome = http::perform(request, exiting);
    std::optional<std::uint16_t> status;
    if (outcome) {
      status = outcome->status;
    } else if (outcome.error().phase == http::Phase::Read) {
      // When reading the response fails, the status may already have arrived; it is then judged
      // like that of a complete answer. Failures in other phases leave the status empty and the
      // loop tries again.
      status = outcome.error().status;
    }
    if (status && *status >= 200 && *status <= 299) {
      // Only an answer from the server we started counts: another program that
      // took the port first must not pass for it.
      if (process_listens_on(server_pid, port)) {
        trace(fmt::format("[vesk-lifecycle] {} OK\n", profile.healthPath));
        return {};
      }
      trace(fmt::format("[vesk-lifecycle] {} answered by another process on port {}\n",
                        profile.healthPath, port));
    } else if (status) {
      trace(fmt::format("[vesk-lifecycle] {} poll: HTTP {}\n", profile.healthPath, *status));
    }
    if (exiting.wait_for(kHealthRetryPause)) {
      return kestrin_common::fail(ErrorCode::Cancelled, kExitingMessage);
    }
  }
}

// Finds the first white space by whole Unicode scalars and stores its byte offset in token_end:
// "12 ab" gives true and 2. Without white space token_end is the full length, so the caller can
// cut the first token either way.
bool has_white_space(std::string_view text_view, std::size_t& token_end) {
  std::size_t pos = 0;
  while (pos < text_view.size()) {
    const std::size_t at = pos;
    if (text::is_white_space(text::next_scalar(text_view, pos))) {
      token_end = at;
      return true;
    }
  }
  token_end = text_view.size();
  return false;
}

}  // namespace

// Builds the full argument list with the program at index 0, which start_sidecar later splits off.
// The flags written here are also what is_matching_managed_sidecar looks for in process listings,
// so a flag renamed here must be renamed there, or leftover servers are no longer recognised.
std::vector<std::string> build_command_args(const RuntimeProfile& profile, const fs::path& server,
                                            const std::optional<fs::path>& tokenizer,
                                            const fs::path& model,
                                            const std::optional<std::string>& gpu_layers_override,
                                            std::size_t ctx_size, std::size_t parallel,
                                            std::uint16_t port) {
  const std::string host = unbracketed(profile.bindHost);
  const std::string port_text = std::to_string(port);
  std::vector<std::string> args{server.string()};
  switch (profile.providerKind) {
    case RuntimeProviderKind::BatchChat:
      // start_sidecar has already turned a missing tokenizer into an error for this kind of
      // profile, so the exception marks a caller that skipped that check.
      if (!tokenizer) throw std::logic_error("vesk-mobile profile requires tokenizer");
      args.insert(args.end(), {"--model", model.string(), "--tokenizer", tokenizer->string(),
                               "--backend", std::string(profile.backend), "--host", host, "--port",
                               port_text, "--model-name", std::string(profile.servedModelName)});
      break;
    case RuntimeProviderKind::Lightning:
      if (!tokenizer) throw std::logic_error("lightning profile requires tokenizer");
      args.insert(args.end(), {"--model-path", model.string(), "--vocab-path", tokenizer->string(),
                               "--host", host, "--port", port_text});
      break;
    case RuntimeProviderKind::LlamaCpp:
      args.insert(args.end(), {"--model", model.string(), "--host", host, "--port", port_text,
                               "--alias", std::string(profile.servedModelName), "--ctx-size",
                               std::to_string(ctx_size), "--gpu-layers",
                               gpu_layers_override.value_or("auto"), "--parallel",
                               std::to_string(parallel)});
      // An override stands for the CPU attempt: besides the layer count the server is told to use
      // no device at all. Without one the count is "auto" and no device is named.
      if (gpu_layers_override) args.insert(args.end(), {"--device", "none"});
      break;
  }
  return args;
}

// Looks for graphics initialisation errors in the quoted log lines. The three names count alone,
// whereas "error loading model" counts only with "vk::" on the same line, since a model can fail
// to load for reasons unrelated to the device.
bool is_vulkan_device_error(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    if (line.find("ErrorExtensionNotPresent") != std::string::npos ||
        line.find("ErrorFeatureNotPresent") != std::string::npos ||
        line.find("ErrorInitializationFailed") != std::string::npos ||
        (line.find("error loading model") != std::string::npos &&
         line.find("vk::") != std::string::npos)) {
      return true;
    }
  }
  return false;
}

// Joins two kernel views: the inodes of sockets listening on the port, and the sockets the process
// holds open under /proc/<pid>/fd. One shared inode proves that the process is listening. A
// descriptor directory that cannot be read gives false.
bool process_listens_on(pid_t pid, std::uint16_t port) {
  const auto inodes = listening_inodes(port);
  if (inodes.empty()) return false;
  std::error_code error;
  const fs::path fd_dir = fs::path("/proc") / std::to_string(pid) / "fd";
  for (fs::directory_iterator it(fd_dir, error), end; !error && it != end; it.increment(error)) {
    std::error_code link_error;
    const std::string target = fs::read_symlink(it->path(), link_error).string();
    if (link_error || !target.starts_with("socket:[")) continue;
    // Cuts the number out of the link text: "socket:[12345]" has 14 characters, so 5 are taken
    // from position 8, giving "12345".
    if (inodes.contains(target.substr(8, target.size() - 9))) return true;
  }
  return false;
}

// Runs the whole start under the registry mutex except for the health wait. Success leaves the
// child registered and the state Ready; a failed attempt has its child killed and its port, URL,
// pid and start time cleared before the next attempt or the return.
std::expected<ManagedRuntimeStartResult, Error> start_sidecar(ManagedVeskRuntimeRegistry& registry,
                                                              const RuntimeProfile& profile,
                                                              const StartInputs& in) {
  if (stop_registered_sidecar(registry)) {
    trace(fmt::format("[vesk-lifecycle] stopped existing managed sidecar before starting {}\n",
                      profile.id));
  }
  std::unique_lock lock(registry.mutex);
  RuntimeInner& inner = registry.inner;
  reap_exited_child(inner);
  inner.profileId = std::string(profile.id);
  // Read once before the loop, so the CPU attempt runs with the same context size and parallel
  // count as the first.
  const auto [ctx_size, parallel] = kestrin_common::managed_llama_cpp::settings_from_env();
  // Each entry is one launch, and its value is the GPU layer override. Only llama.cpp profiles get
  // the second entry, "0", which is the CPU fallback; the other kinds have a single attempt.
  std::vector<std::optional<std::string>> attempts{std::nullopt};
  if (profile.providerKind == RuntimeProviderKind::LlamaCpp) attempts.emplace_back("0");

  // Stores the error in the registry, where it outlives this call, and hands the same error back.
  // It writes to inner, so the mutex must be held when it is called.
  auto fail_recorded = [&](Error error) -> std::unexpected<Error> {
    inner.lastError = error.message;
    inner.lastErrorCode = error.code;
    inner.state = ManagedRuntimeState::Failed;
    return std::unexpected(std::move(error));
  };
  // Accepts directories as well as files, because the model path can be an extracted directory.
  auto exists = [](const fs::path& p) {
    struct stat info {};
    return ::stat(p.c_str(), &info) == 0;
  };

  if (!exists(in.server)) {
    return fail_recorded({ErrorCode::RuntimeNotReady,
                          fmt::format("{} 文件不存在: {}", "sidecar", in.server.string())});
  }
  if (!exists(in.model)) {
    return fail_recorded(
        {ErrorCode::RuntimeNotReady, fmt::format("{} 文件不存在: {}", "model", in.model.string())});
  }
  if (profile.providerKind != RuntimeProviderKind::LlamaCpp) {
    if (!in.tokenizer) return std::unexpected("分词表文件不存在。");
    if (!exists(*in.tokenizer)) {
      return fail_recorded({ErrorCode::RuntimeNotReady,
                            fmt::format("{} 文件不存在: {}", "tokenizer", in.tokenizer->string())});
    }
  }
  if (!in.server.has_parent_path()) return std::unexpected("sidecar 路径没有父目录。");
  fs::path working_dir = in.server.parent_path();

  // The shader library is wanted next to the server program, which is also the working directory.
  // A file already there is kept; otherwise the one found by the search is copied in.
  if (profile.backend == "mlx") {
    const fs::path staged = working_dir / "default.metallib";
    if (!layout::is_file(staged)) {
      if (!in.metallib) {
        return fail_recorded("MLX 后端启用，但找不到 default.metallib。请重新运行 fetch-vesk-sidecar.sh。");
      }
      if (!layout::is_file(*in.metallib)) {
        return fail_recorded(
            fmt::format("MLX 后端需要的 default.metallib 不存在: {}", in.metallib->string()));
      }
      std::error_code error;
      fs::copy_file(*in.metallib, staged, fs::copy_options::overwrite_existing, error);
      if (!error) {
        trace(fmt::format("[vesk-lifecycle] staged default.metallib at {} (from {})\n", staged.string(),
                          in.metallib->string()));
      } else {
        // The program's directory may not be writable. The server is then started in the directory
        // that already holds the library, so that it is still in the working directory.
        const fs::path fallback = in.metallib->parent_path();
        trace(fmt::format("[vesk-lifecycle] could not copy metallib to {}: {}; falling back to cwd={}\n",
                          staged.string(), error.message(), fallback.string()));
        working_dir = fallback;
      }
    }
  }

  // Must come before the launch: a server started below carries the same program and model paths
  // and would match the signature too.
  auto cleaned = cleanup_stale_sidecars(profile, in.server, in.model, in.tokenizer);
  if (!cleaned) return fail_recorded(cleaned.error());

  for (std::size_t attempt = 0; attempt < attempts.size(); ++attempt) {
    const auto& gpu_override = attempts[attempt];
    // Asked again for each attempt, so that an application that began to quit during the first
    // launch does not start a second server.
    if (registry.exiting.is_cancelled())
      return fail_recorded({ErrorCode::Cancelled, kExitingMessage});
    auto port = choose_free_port();
    if (!port) {
      inner.lastError = fmt::format("无法分配本地端口: {}", port.error());
      inner.lastErrorCode = ErrorCode::Internal;
      return std::unexpected(*inner.lastError);
    }
    const std::string base_url = fmt::format("http://{}:{}", profile.bindHost, *port);
    const auto args = build_command_args(profile, in.server, in.tokenizer, in.model, gpu_override,
                                         ctx_size, parallel, *port);
    {
      // Opens the log once before the spawn, so that an unusable log is reported as such and not
      // as a failed launch. This also creates a new file readable by its owner only; an existing
      // log is kept and appended to.
      std::error_code error;
      fs::create_directories(in.log.parent_path(), error);
      int fd = -1;
      if (!error) {
        fd = ::open(in.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) error = std::error_code(errno, std::system_category());
      }
      if (error) {
        inner.lastError = fmt::format("无法打开运行时日志: {}", error.message());
        inner.lastErrorCode = ErrorCode::Internal;
        return std::unexpected(*inner.lastError);
      }
      ::close(fd);
    }
    inner.state = ManagedRuntimeState::Starting;
    trace(attempt == 0 ? "[vesk-lifecycle] === sidecar launch ===\n"
                       : "[vesk-lifecycle] === sidecar relaunch (CPU fallback) ===\n");
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    trace(fmt::format("[vesk-lifecycle]   command: {}\n", joined));
    trace(fmt::format("[vesk-lifecycle]   cwd:     {}\n", working_dir.string()));
    trace(fmt::format("[vesk-lifecycle]   log:     {}\n", in.log.string()));
    trace(fmt::format("[vesk-lifecycle]   port:    {}\n", *port));

    kestrin_common::ChildProcess::Options options;
    options.program = args.front();
    options.args.assign(args.begin() + 1, args.end());
    options.working_dir = working_dir;
    options.stdin_mode = kestrin_common::ChildProcess::Stdio::Null;
    // Both streams go to one file, so the tail quoted after a failure holds whatever the server
    // wrote to either.
    options.stdout_file = in.log;
    options.stderr_file = in.log;
    options.die_with_parent = true;
    // Whatever the server starts, even a process that leaves its group and
    // session, ends with it and with us.
    options.confinement = kestrin_common::ChildProcess::Confinement::PidNamespace;
    if (profile.runtimeLibSubdir) {
      const fs::path lib_dir = in.server.parent_path() / std::string(*profile.runtimeLibSubdir);
      std::error_code error;
      if (fs::is_directory(lib_dir, error)) {
        trace(fmt::format("[vesk-lifecycle]   prepend {}: {}\n", "PATH", lib_dir.string()));
        // PATH is split at colons, so a directory with one in its name would be read as two
        // entries and the libraries would not be found.
        if (lib_dir.string().find(':') != std::string::npos) {
          return std::unexpected(
              fmt::format("拼接 {} 失败: {}", "PATH", "path segment contains separator `:`"));
        }
        const char* old_path = std::getenv("PATH");
        std::string value = lib_dir.string();
        // The separator is added only when there is an old value. A trailing colon would make an
        // empty entry, which stands for the current directory.
        if (old_path != nullptr && *old_path != '\0') value += std::string(":") + old_path;
        options.env_overrides["PATH"] = value;
      }
    }
    auto spawned = kestrin_common::ChildProcess::spawn(options);
    if (!spawned) {
      return fail_recorded(
          {ErrorCode::StartFailed,
           fmt::format("无法启动 sidecar 进程: {}\n日志文件: {}",
                       kestrin_common::spawn_failure_reason(spawned.error(), options.program),
                       in.log.string())});
    }
    const pid_t pid = spawned->pid();
    trace(fmt::format("[vesk-lifecycle]   pid:     {}\n", pid));
    // The child is registered before the mutex is released, because the health wait looks it up
    // there by pid and a stop arriving meanwhile must find it to kill it.
    inner.child = std::move(*spawned);
    inner.port = *port;
    inner.baseUrl = base_url;
    inner.pid = static_cast<std::uint32_t>(pid);
    inner.startedAt = iso_now();
    inner.lastError.reset();
    inner.lastErrorCode.reset();
    // The health wait takes this mutex itself in every round, so keeping it here would block the
    // wait for good and would also keep a stop out.
    lock.unlock();

    auto healthy = wait_for_health_with_process_check(registry, profile, base_url, pid, *port);
    lock.lock();
    // A stop or another start may have taken the child between the last health check and this
    // lock, so a healthy answer counts only while the same pid is still registered.
    if (healthy && inner.child && inner.child->pid() == pid) {
      inner.state = ManagedRuntimeState::Ready;
      inner.cpuFallback = gpu_override.has_value();
      ManagedRuntimeStartResult result;
      result.pid = static_cast<std::uint32_t>(pid);
      result.port = *port;
      result.baseUrl = base_url;
      result.startedAt = inner.startedAt.value_or(iso_now());
      result.command = args;
      result.message = gpu_override ? "本地 VESK 运行时已就绪（Vulkan 不可用，已回退到 CPU）。"
                                    : "本地 VESK 运行时已就绪。";
      return result;
    }
    // A healthy answer that gets here means the registered child is gone or is another one, and
    // this is reported as a missing process.
    const Error reason = healthy ? Error("Sidecar 进程不在注册表中。") : healthy.error();

    // The failed attempt's server goes, whichever start registered it.
    if (auto child = std::move(inner.child)) {
      // Moving out of an optional leaves it holding an emptied object; the reset makes the
      // registry really show no child.
      inner.child.reset();
      kill_child(*child);
    }
    inner.port.reset();
    inner.baseUrl.reset();
    inner.pid.reset();
    inner.startedAt.reset();
    // During shutdown the log is not searched and no fallback is tried; the failure is recorded as
    // cancelled.
    if (registry.exiting.is_cancelled())
      return fail_recorded({ErrorCode::Cancelled, reason.message});

    std::vector<std::string> kept;
    // A log that cannot be read is treated like an empty one, so the start error itself still
    // reaches the user.
    if (auto tail = read_log_tail(in.log)) {
      // Keeps the end of the list: with 45 lines it starts at index 15 and keeps 30, with 12 lines
      // it starts at 0 and keeps all of them.
      const std::size_t from = tail->size() > kQuotedLogLines ? tail->size() - kQuotedLogLines : 0;
      kept.assign(tail->begin() + static_cast<std::ptrdiff_t>(from), tail->end());
    }
    const bool vulkan_error = is_vulkan_device_error(kept);
    std::string message;
    if (kept.empty()) {
      message = fmt::format("{}\n日志文件: {}", reason.message, in.log.string());
    } else {
      std::string lines;
      for (const auto& l : kept) lines += (lines.empty() ? "" : "\n") + l;
      message = fmt::format("{}\n日志文件: {}\n--- sidecar log ---\n{}", reason.message,
                            in.log.string(), lines);
    }
    // What the interface offers depends on the first cause found: a blocked
    // loopback connection, then a server that did not answer in time, then a
    // graphics device the server could not use; any other start failure.
    ErrorCode code = ErrorCode::StartFailed;
    if (reason.code == ErrorCode::StartTimedOut) {
      code = ErrorCode::StartTimedOut;
    } else if (vulkan_error) {
      code = ErrorCode::GpuUnavailable;
    }
    // Tested last so that it overrides the codes chosen above. The hint is added to the message,
    // which keeps the original reason.
    if (auto hint = diagnostics::runtime_loopback_failure_hint(profile)) {
      message += *hint;
      code = ErrorCode::LoopbackBlocked;
    }
    // With two attempts the first passes, since 0 + 1 < 2, and the second does not, since 1 + 1 =
    // 2. A profile with one attempt reports the device error at once.
    if (vulkan_error && attempt + 1 < attempts.size()) {
      trace("[vesk-lifecycle] Vulkan device error detected, retrying with --gpu-layers 0\n");
      continue;
    }
    return fail_recorded({code, message});
  }
  return fail_recorded({ErrorCode::StartFailed, "Sidecar 进程不在注册表中。"});
}

// Sends one health request to the registered address and reports status and latency, leaving the
// registry unchanged. It shows that something answers at the address, without the check of the
// listening process that a start makes.
ManagedRuntimeProbeResult probe_sidecar(ManagedVeskRuntimeRegistry& registry,
                                        const RuntimeProfile& profile) {
  std::optional<std::string> base_url;
  {
    // The address is copied so that the request, which may take up to five seconds, runs without
    // the mutex.
    std::lock_guard lock(registry.mutex);
    base_url = registry.inner.baseUrl;
  }
  auto answer = [&](bool ok, std::optional<std::uint16_t> status, std::uint64_t latency,
                    std::string message) {
    return ManagedRuntimeProbeResult{ok, status, latency, base_url, std::move(message)};
  };
  if (!base_url) return answer(false, std::nullopt, 0, "本地 VESK 运行时未在运行。");
  http::Request request;
  request.method = "GET";
  request.url = *base_url + std::string(profile.healthPath);
  request.timeout = kProbeTimeout;
  request.proxy = http::Proxy::None;
  request.keep_connection = false;
  const auto start = Clock::now();
  const auto outcome = http::perform(request);
  const auto latency = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  std::optional<std::uint16_t> status;
  if (outcome) {
    status = outcome->status;
  } else if (outcome.error().phase == http::Phase::Read) {
    status = outcome.error().status;
  } else if (outcome.error().phase == http::Phase::Build) {
    // The request could not even be built, so nothing was sent and the latency is given as 0.
    return answer(false, std::nullopt, 0, fmt::format("无法创建 HTTP client: {}", outcome.error().detail));
  }
  // No status means no usable answer arrived. Only then is the loopback hint looked up, since any
  // HTTP status proves that the connection worked.
  if (!status) {
    std::string message = fmt::format("{} 请求失败: {}", profile.healthPath, outcome.error().detail);
    if (auto hint = diagnostics::runtime_loopback_failure_hint(profile)) message += *hint;
    return answer(false, std::nullopt, latency, std::move(message));
  }
  const bool ok = *status >= 200 && *status <= 299;
  return answer(ok, status, latency,
                ok ? fmt::format("{} 探测成功。", profile.healthPath)
                   : fmt::format("{} 返回 HTTP {}。", profile.healthPath, *status));
}

// Returns the lines in the last 8192 bytes of the log, and an empty list when the path cannot be
// examined. Reading runs to the end of the file, so text appended after the size was taken is
// included.
std::expected<std::vector<std::string>, std::string> read_log_tail(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::vector<std::string>{};
  if (::stat(path.c_str(), &info) != 0) {
    return std::unexpected(fmt::format("stat log: {}", errno_text(errno)));
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("open log: {}", errno_text(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // A log of 10000 bytes is read from offset 1808, one of 500 bytes from 0. The start can fall
  // inside a line or a multi-byte character, so the first line may be cut and the bytes are
  // decoded leniently.
  const off_t offset = size >= kLogTailBytes ? static_cast<off_t>(size - kLogTailBytes) : 0;
  if (::lseek(fd, offset, SEEK_SET) < 0) return std::unexpected(fmt::format("seek log: {}", errno_text(errno)));
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data came; it is simply repeated.
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("read log: {}", errno_text(errno)));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string decoded = text::to_utf8_lossy(bytes);
  std::vector<std::string> lines;
  for (auto line : text::split_lines(decoded)) lines.emplace_back(line);
  return lines;
}

// Splits one line of the process listing: "  4321 /opt/server --port 80" gives pid 4321 and the
// rest as the command. A line without a command, with a first token that is not a number, or with
// a number beyond 32 bits gives nothing.
std::optional<SidecarProcess> parse_process_line(std::string_view line) {
  line = text::trim_start(line);
  std::size_t token_end = 0;
  has_white_space(line, token_end);
  std::string_view token = line.substr(0, token_end);
  // from_chars does not accept a leading plus sign, so one is removed first; a second one fails
  // the digit check.
  if (token.starts_with('+')) token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t pid = 0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), pid);
  if (error != std::errc() || end != token.data() + token.size()) return std::nullopt;
  const std::string_view command = text::trim_start(line.substr(token_end));
  if (command.empty()) return std::nullopt;
  return SidecarProcess{pid, std::string(command)};
}

std::expected<std::vector<SidecarProcess>, std::string> list_sidecar_processes() {
  kestrin_common::ChildProcess::Options options;
  options.program = "ps";
  options.search_path = true;
  // Asks for all processes with unlimited line width, because a shortened command line could lose
  // the paths and flags the signature needs. The empty titles after the equals signs suppress the
  // header.
  options.args = {"-ww", "-axo", "pid=,command="};
  auto output = kestrin_common::run_and_capture(options);
  if (!output) return std::unexpected(fmt::format("无法列出本机进程: {}", output.error()));
  if (!output->success()) {
    return std::unexpected(fmt::format("ps 返回失败状态: {}",
                                       text::trim(text::to_utf8_lossy(output->err))));
  }
  std::vector<SidecarProcess> processes;
  const std::string decoded = text::to_utf8_lossy(output->out);
  for (auto line : text::split_lines(decoded)) {
    if (auto process = parse_process_line(line)) processes.push_back(std::move(*process));
  }
  return processes;
}

bool command_contains_path(const std::string& command, const fs::path& path) {
  return command.find(path.string()) != std::string::npos;
}

// Tests the command line text alone: the server and model paths must both occur, together with the
// flags build_command_args writes for this kind of profile. Lightning and batch chat profiles also
// need the tokenizer path, so without a tokenizer nothing matches for them.
bool is_matching_managed_sidecar(const SidecarProcess& process, const RuntimeProfile& profile,
                                 const fs::path& server, const std::optional<fs::path>& tokenizer,
                                 const fs::path& model) {
  if (process.pid == static_cast<std::uint32_t>(::getpid())) return false;
  const std::string& c = process.command;
  if (!command_contains_path(c, server) || !command_contains_path(c, model)) return false;
  auto has = [&c](std::string_view needle) { return c.find(needle) != std::string::npos; };
  switch (profile.providerKind) {
    case RuntimeProviderKind::LlamaCpp:
      return has("--model") && has("--alias") && has(profile.servedModelName) && has("--ctx-size") &&
             has("--gpu-layers");
    case RuntimeProviderKind::Lightning:
      return tokenizer && command_contains_path(c, *tokenizer) && has("--model-path") &&
             has("--vocab-path");
    case RuntimeProviderKind::BatchChat:
      return tokenizer && command_contains_path(c, *tokenizer) && has("--model") &&
             has("--tokenizer") && has("--backend") && has(profile.backend) &&
             has("--model-name") && has(profile.servedModelName);
  }
  return false;
}

// Command text can be imitated by any program, for example an editor opened with the same paths.
// This check asks the kernel instead: the process must belong to the effective user and its
// executable must be the server file itself. A process that has ended gives false.
bool is_own_server_process(std::uint32_t pid, const fs::path& server) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  struct stat info {};
  if (::stat(proc.c_str(), &info) != 0 || info.st_uid != ::geteuid()) return false;
  return same_file(proc / "exe", server);
}

// Sends the signal through the kill program and waits for its result, not for the process to end.
// A process that no longer exists counts as success, since it is gone as wanted.
std::expected<void, std::string> terminate_process(std::uint32_t pid, std::string_view signal) {
  kestrin_common::ChildProcess::Options options;
  options.program = "kill";
  options.search_path = true;
  options.args = {fmt::format("-{}", signal), std::to_string(pid)};
  // A stale server that leads its own process group (as every server we start
  // does) is signalled with its group, so that the workers it started go too.
  if (::getpgid(static_cast<pid_t>(pid)) == static_cast<pid_t>(pid)) {
    // A negative number addresses a process group: for pid 4321 the arguments are "-TERM --
    // -4321". The double dash keeps the group number from being read as an option.
    options.args = {fmt::format("-{}", signal), "--", fmt::format("-{}", pid)};
  }
  auto output = kestrin_common::run_and_capture(options);
  if (!output) return std::unexpected(fmt::format("无法停止旧 sidecar 进程 {}: {}", pid, output.error()));
  if (output->success()) return {};
  const std::string err = text::to_utf8_lossy(output->err);
  if (err.find("No such process") != std::string::npos) return {};
  return std::unexpected(fmt::format("停止旧 sidecar 进程 {} 失败: kill -{} 返回 {} ({})", pid, signal,
                                     kestrin_common::wait_status_text(output->wait_status),
                                     text::trim(err)));
}

// Works in two passes: TERM to each match, a pause of 800 ms, then a fresh listing and KILL for
// those still there. The result counts the processes that were sent TERM, whether or not they
// needed KILL. The first listing or signalling error ends the work.
std::expected<std::size_t, std::string> cleanup_stale_sidecars(const RuntimeProfile& profile,
                                                                const fs::path& server,
                                                                const fs::path& model,
                                                                const std::optional<fs::path>& tokenizer) {
  // A process counts only when its command line has the signature and it is
  // one of ours: the current user's, running the profile's own server program.
  auto is_stale_server = [&](const SidecarProcess& p) {
    return is_matching_managed_sidecar(p, profile, server, tokenizer, model) &&
           is_own_server_process(p.pid, server);
  };
  auto listed = list_sidecar_processes();
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::uint32_t> signalled;
  for (const auto& p : *listed) {
    if (is_stale_server(p)) signalled.push_back(p.pid);
  }
  if (signalled.empty()) return 0;
  for (auto pid : signalled) {
    if (auto r = terminate_process(pid, "TERM"); !r) return std::unexpected(r.error());
  }
  std::this_thread::sleep_for(kTermGrace);
  auto again = list_sidecar_processes();
  if (!again) return std::unexpected(again.error());
  for (const auto& p : *again) {
    // A matching server that appeared during the pause was never asked to end, so it is not
    // killed.
    if (std::find(signalled.begin(), signalled.end(), p.pid) == signalled.end()) continue;
    // The signature is checked again because the kernel may have given the number of an ended
    // process to an unrelated one during the pause.
    if (!is_stale_server(p)) continue;
    if (auto r = terminate_process(p.pid, "KILL"); !r) return std::unexpected(r.error());
  }
  trace(fmt::format("[managed-vesk] cleaned {} stale sidecar process(es)\n", signalled.size()));
  return signalled.size();
}

std::expected<std::size_t, std::string> cleanup_stale_sidecars_if_signature_available(
    const RuntimeProfile* profile, const std::optional<fs::path>& server,
    const std::optional<fs::path>& model, const std::optional<fs::path>& tokenizer) {
  // Without a profile, program path or model path there is no signature to compare, so nothing is
  // listed or signalled and the count is 0.
  if (profile == nullptr || !server || !model) return 0;
  return cleanup_stale_sidecars(*profile, *server, *model, tokenizer);
}

// Ends the registered child first and then searches for leftovers of the same profile. The message
// tells the four cases apart: child or none, leftovers or none. Stopping when nothing runs is a
// success.
std::expected<std::string, std::string> stop_sidecar(ManagedVeskRuntimeRegistry& registry,
                                                     const RuntimeProfile& profile,
                                                     const status::StaticStatus& status) {
  bool had_child = false;
  {
    std::lock_guard lock(registry.mutex);
    RuntimeInner& inner = registry.inner;
    inner.profileId = std::string(profile.id);
    std::optional<kestrin_common::ChildProcess> child = std::move(inner.child);
    inner.child.reset();
    // Details of a run are cleared only when there was a child, so after a failed start the last
    // error stays readable although the state becomes Stopped.
    if (child) {
      had_child = true;
      kill_child(*child);
      inner.pid.reset();
      inner.port.reset();
      inner.baseUrl.reset();
      inner.startedAt.reset();
      inner.lastError.reset();
      inner.lastErrorCode.reset();
      inner.cpuFallback = false;
    }
    inner.state = ManagedRuntimeState::Stopped;
  }
  // Runs after the mutex is released, because listing processes and the grace period take time. If
  // it fails the caller gets the error, but the registry already says Stopped and the child is
  // gone.
  auto cleaned = cleanup_stale_sidecars_if_signature_available(
      &profile, status.sidecarPath, status.layout.model_path(), status.tokenizerPath);
  if (!cleaned) return std::unexpected(cleaned.error());
  const std::size_t n = *cleaned;
  if (had_child) {
    return n > 0 ? fmt::format("本地 VESK 运行时已停止，并清理 {} 个遗留 sidecar。", n)
                 : std::string("本地 VESK 运行时已停止。");
  }
  return n > 0 ? fmt::format("已停止 {} 个遗留的本地 VESK sidecar。", n)
               : std::string("本地 VESK 运行时未在运行。");
}

}  // namespace managed_vesk::lifecycle
