#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/child_process.h"

namespace kestrin_test {

// The logs folder of an application started with this HOME and without
// XDG_STATE_HOME, as the driver starts it.
inline std::filesystem::path logs_dir_under(const std::filesystem::path& home) {
  return home / ".local/state/com.kestrin.desktop/logs";
}

// Starts `kestrin --headless` as a child process with its own HOME and
// XDG_DATA_HOME (and no XDG_STATE_HOME) and speaks the JSON-lines protocol with it.
class HeadlessDriver {
 public:
  using Json = nlohmann::json;

  // With a `launcher`, the application is started through that command line
  // (a program found through PATH and its arguments, kestrin's own following),
  // e.g. {"prlimit", "--as=4294967296", "--"}; the launcher must exec it.
  explicit HeadlessDriver(const std::filesystem::path& home,
                          std::map<std::string, std::optional<std::string>> extra_env = {},
                          std::vector<std::string> launcher = {});
  ~HeadlessDriver();

  // Sends a command and waits for its answer line ({"id":…,"ok"|"err"|"okBytes":…}).
  Json call(const std::string& command, const Json& args = Json::object(),
            std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Sends a shell-control request ({"shell": what, …}) and waits for its answer.
  Json shell(const std::string& what, Json fields = Json::object(),
             std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Sends a raw line without waiting.
  void send_line(const std::string& line);

  // The next line that is not an answer (an event or a dialog), waiting up to `timeout`.
  std::optional<Json> next_notice(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the answer with this id.
  std::optional<Json> wait_answer(const Json& id,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Closes standard input (an exit request without a code).
  void close_input();
  // Waits for the process to end and returns its exit status.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  kestrin_common::ChildProcess& process() { return process_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::int64_t next_id() { return ++last_id_; }

 private:
  std::optional<Json> read_line(std::chrono::milliseconds timeout);

  std::filesystem::path data_dir_;
  kestrin_common::ChildProcess process_;
  std::string buffer_;
  std::deque<Json> notices_;
  std::deque<Json> answers_;
  std::int64_t last_id_ = 0;
};

}  // namespace kestrin_test
