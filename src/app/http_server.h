#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// A small HTTP/1.1 server on the loopback interface, written for a peer that
// may be hostile: one event-loop thread serves every connection, so an idle or
// slow client holds a socket and a few bytes but never a thread; a request is
// read under hard limits (request line, header count and size, body size, a
// deadline for the whole request) and the request line is judged before a
// single header is read. Handlers answer later, from any thread, so a command
// that waits on a dialog or a server holds nothing of the server either.
namespace kestrin_app::http {

struct Header {
  std::string name;  // lower case
  std::string value;  // without surrounding blanks
};

struct Request {
  std::string method;
  std::string target;  // the request target as it arrived (path and query)
  std::string path;    // the target up to '?', still percent-encoded
  std::string query;   // what follows '?', without it
  std::vector<Header> headers;
  std::string body;

  // The value of the first header of that (lower-case) name; empty when absent.
  std::string_view header(std::string_view lower_name) const;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;  // Content-Length and Connection are added by the server
  std::string body;

  static Response text(int status, std::string body);
};

// Decodes %XX escapes; a malformed escape is kept as it stands.
std::string percent_decode(std::string_view text);

namespace detail {
struct Core;
struct ReplyState;
struct StreamState;
}  // namespace detail

// The other end of an open event stream. Safe from any thread.
class Stream {
 public:
  explicit Stream(std::shared_ptr<detail::StreamState> state) : state_(std::move(state)) {}
  // Queues bytes for the client. False once the stream is closed: the client
  // left, fell too far behind (its backlog passed the limit), was pushed out by
  // a newer stream, or the server stopped.
  bool write(std::string_view bytes);
  // Ends the stream and its connection.
  void close();
  bool closed() const;

 private:
  std::shared_ptr<detail::StreamState> state_;
};

// The way back to the client of one request. Copies share one answer: the
// first send() or open_stream() wins, later ones do nothing. A request whose
// every copy is dropped unanswered is answered 500. Safe from any thread.
class Reply {
 public:
  explicit Reply(std::shared_ptr<detail::ReplyState> state) : state_(std::move(state)) {}
  void send(Response response);
  // Sends `head` without a length and keeps the connection open as a stream
  // of bytes; `heartbeat` (when not empty) is written whenever the stream has
  // been silent for the server's heartbeat interval.
  std::shared_ptr<Stream> open_stream(Response head, std::string heartbeat = {});

 private:
  std::shared_ptr<detail::ReplyState> state_;
};

struct Limits {
  // The longest request line; a longer one is answered 414.
  std::size_t max_request_line = 8 * 1024;
  // Header lines of one request and their bytes together; past either, 431.
  std::size_t max_header_count = 64;
  std::size_t max_header_bytes = 32 * 1024;
  // One request's body; a larger Content-Length is answered 413 unread.
  std::size_t max_body_bytes = 64 * 1024 * 1024;
  // Body bytes being received on all connections at once; past it, 503.
  std::size_t max_body_bytes_in_flight = 256 * 1024 * 1024;
  // From a request's first byte (or the connection's opening) to its last.
  std::chrono::milliseconds request_deadline{10'000};
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idle_timeout{60'000};
  // An answer or a stream that the client stopped reading.
  std::chrono::milliseconds write_stall_timeout{30'000};
  // Open connections in all; past it, the oldest that never proved itself (or
  // else the oldest idle one) makes room, and failing both the newcomer is shut.
  std::size_t max_connections = 256;
  // Connections from one peer address that have not yet sent an admitted
  // request line; the oldest makes room for a newer one.
  std::size_t max_unproven_per_peer = 32;
  // Open streams; the oldest closes for a newer one.
  std::size_t max_streams = 32;
  // Bytes queued for one stream's client before it is dropped as too slow.
  std::size_t max_stream_backlog = 8 * 1024 * 1024;
  std::chrono::milliseconds stream_heartbeat{10'000};
};

class Server {
 public:
  // Judges a request line before any header is read: false answers 403 and
  // closes the connection. Called on the loop thread; must not block.
  using LineCheck = std::function<bool(std::string_view method, std::string_view target)>;
  // Takes a whole request. Called on the loop thread; must not block: work
  // that may take time is handed on and answered through the Reply later.
  using Handler = std::function<void(Request request, Reply reply)>;

  Server(Limits limits, LineCheck check, Handler handler);
  ~Server();

  // The answer to a request line the check refuses, in place of a bare
  // "forbidden" (a person who opened a wrong address reads it). Set before run().
  void set_refusal(Response response);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1 on `port` (0: one the system picks) and answers the port.
  // May be tried again with another port after a failure.
  std::expected<int, std::string> bind(int port);
  // Starts the loop thread on the bound socket.
  void run();
  // bind(0), then run().
  std::expected<int, std::string> start();
  // Closes every connection and stream and joins the loop. Idempotent.
  void stop();

  // Open connections and streams right now (for tests and diagnostics).
  std::size_t connection_count() const;
  std::size_t stream_count() const;

 private:
  std::shared_ptr<detail::Core> core_;
};

}  // namespace kestrin_app::http
