/*
 * Runs the program as a child process with "--headless" and talks to it through pipes, one JSON
 * value per line in each direction. Requests carry an id, and the reading side sorts what comes
 * back: answers to other requests and notices are queued until someone asks for them, so neither
 * waiting for an answer nor waiting for a notice loses the other kind. All reads go through
 * read_line and its one buffer.
 */
#include "support/headless_driver.h"

#include <poll.h>
#include <unistd.h>

#include <stdexcept>

namespace kestrin_test {

namespace {
kestrin_common::ChildProcess start(const std::filesystem::path& home,
                                   const std::filesystem::path& data_dir,
                                   std::map<std::string, std::optional<std::string>> env,
                                   std::vector<std::string> launcher) {
  kestrin_common::ChildProcess::Options options;
  options.program = KESTRIN_BINARY;
  options.args = {"--headless"};
  // With a launcher, the program becomes an argument of it. For {"tool", "-x"} the two inserts at
  // the front give the program "tool" with the arguments "-x", the binary and "--headless", so the
  // binary has to be inserted before the launcher's own arguments.
  if (!launcher.empty()) {
    options.args.insert(options.args.begin(), KESTRIN_BINARY);
    options.args.insert(options.args.begin(), launcher.begin() + 1, launcher.end());
    options.program = launcher.front();
    options.search_path = true;
  }
  options.stdin_mode = kestrin_common::ChildProcess::Stdio::Pipe;
  options.stdout_mode = kestrin_common::ChildProcess::Stdio::Pipe;
  options.stderr_mode = kestrin_common::ChildProcess::Stdio::Inherit;
  options.env_overrides = std::move(env);
  // The defaults fill only the names that the caller did not mention. A name given with no value
  // counts as mentioned and is left that way.
  if (!options.env_overrides.contains("HOME")) options.env_overrides["HOME"] = home.string();
  if (!options.env_overrides.contains("XDG_DATA_HOME")) {
    options.env_overrides["XDG_DATA_HOME"] = data_dir.string();
  }
  // The logs go below HOME, where the tests look for them.
  if (!options.env_overrides.contains("XDG_STATE_HOME")) {
    options.env_overrides["XDG_STATE_HOME"] = std::nullopt;
  }
  auto child = kestrin_common::ChildProcess::spawn(options);
  // This runs while the driver is being constructed, so a failed start leaves no driver behind and
  // the test sees the reason as an exception.
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}
}  // namespace

HeadlessDriver::HeadlessDriver(const std::filesystem::path& home,
                               std::map<std::string, std::optional<std::string>> extra_env,
                               std::vector<std::string> launcher)
    : data_dir_(home / "xdg-data"),
      process_(start(home, home / "xdg-data", std::move(extra_env), std::move(launcher))) {}

HeadlessDriver::~HeadlessDriver() {
  if (process_.running()) process_.terminate(std::chrono::milliseconds(2000));
}

void HeadlessDriver::send_line(const std::string& line) {
  std::string out = line + "\n";
  const char* data = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    // A pipe may take only part of the data, so the loop moves on by the number of bytes written
    // until the whole line is out.
    const ssize_t n = ::write(process_.stdin_fd(), data, left);
    if (n <= 0) throw std::runtime_error("kestrin's standard input is closed");
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::optional<HeadlessDriver::Json> HeadlessDriver::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer is searched before the time is checked, so a line that has already arrived is
    // delivered even with a timeout of zero. One read may bring several lines or part of one; the
    // remainder stays for the next call.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return Json::parse(line);  // every stdout line must be JSON
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{process_.stdout_fd(), POLLIN, 0};
    // A wait without data goes back to the top, where the deadline ends the loop.
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(process_.stdout_fd(), chunk, sizeof chunk);
    // The end of the output gives the same empty result as a timeout, so callers cannot tell the
    // two apart.
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<HeadlessDriver::Json> HeadlessDriver::wait_answer(const Json& id,
                                                                std::chrono::milliseconds timeout) {
  // The answer may have been read earlier, while another request or a notice was being waited for.
  for (auto it = answers_.begin(); it != answers_.end(); ++it) {
    if ((*it)["id"] == id) {
      Json out = *it;
      answers_.erase(it);
      return out;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Once the time is up this still passes zero, not a negative value, so lines already in the
    // buffer are looked at before giving up.
    auto line = read_line(std::max(left, std::chrono::milliseconds(0)));
    if (!line) return std::nullopt;
    if (line->contains("id") && (line->contains("ok") || line->contains("err") ||
                                 line->contains("okBytes"))) {
      // While waiting for id 2, for example, an answer to id 1 is kept in answers_, an event goes
      // to notices_, and the loop reads on.
      if ((*line)["id"] == id) return line;
      answers_.push_back(std::move(*line));
    } else {
      notices_.push_back(std::move(*line));
    }
  }
}

HeadlessDriver::Json HeadlessDriver::call(const std::string& command, const Json& args,
                                          std::chrono::milliseconds timeout) {
  const Json id = next_id();
  send_line(Json{{"id", id}, {"cmd", command}, {"args", args}}.dump());
  auto answer = wait_answer(id, timeout);
  // Only a missing answer throws. An answer with "err" is returned like any other, for the test to
  // examine.
  if (!answer) throw std::runtime_error("no answer to " + command);
  return *answer;
}

HeadlessDriver::Json HeadlessDriver::shell(const std::string& what, Json fields,
                                           std::chrono::milliseconds timeout) {
  const Json id = next_id();
  // Set after the caller's fields, so these two replace any members of the same name.
  fields["id"] = id;
  fields["shell"] = what;
  send_line(fields.dump());
  auto answer = wait_answer(id, timeout);
  if (!answer) throw std::runtime_error("no answer to shell request " + what);
  return *answer;
}

std::optional<HeadlessDriver::Json> HeadlessDriver::next_notice(std::chrono::milliseconds timeout) {
  // Queued notices came in before anything still unread, so they are handed out first, oldest
  // first.
  if (!notices_.empty()) {
    Json out = std::move(notices_.front());
    notices_.pop_front();
    return out;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto line = read_line(std::max(left, std::chrono::milliseconds(0)));
    if (!line) return std::nullopt;
    if (line->contains("event") || line->contains("dialog")) return line;
    // Kept for a later wait_answer, which looks here before it reads.
    answers_.push_back(std::move(*line));
  }
}

void HeadlessDriver::close_input() { process_.close_stdin(); }

std::optional<int> HeadlessDriver::wait_exit(std::chrono::milliseconds timeout) {
  return process_.wait_for(timeout);
}

}  // namespace kestrin_test
