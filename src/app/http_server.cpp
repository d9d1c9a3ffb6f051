/*
 * Serves HTTP/1.x on a loopback socket from one epoll thread that owns the connections and does
 * the reading, parsing and writing. A complete request goes to the handler on that same thread, so
 * a slow handler holds up every client. Answers may come from other threads: Reply and Stream put
 * them in a mutex-guarded queue and wake the loop through an eventfd, naming the connection by id
 * because it may be gone by then. Connections shut during a turn are only marked, and erased at
 * fixed points of the loop. The server must be bound before it is run, and stopping joins the
 * thread.
 */
#include "app/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <fmt/core.h>

namespace kestrin_app::http {

namespace detail {

using Clock = std::chrono::steady_clock;

// Shared by the Stream handles and the connection that carries them. The mutex guards `pending`
// and `closed`, which writers and the loop both touch; the other fields are set before the stream
// reaches the loop. The weak pointer lets a writer outlive the server.
struct StreamState {
  std::weak_ptr<Core> core;
  std::uint64_t conn = 0;
  std::size_t max_backlog = 0;
  mutable std::mutex mutex;
  std::string pending;
  bool closed = false;
};

// One per dispatched request. `used` is claimed with an atomic exchange, so of several attempts to
// answer, from whatever threads, the first wins and the later ones do nothing.
struct ReplyState {
  std::weak_ptr<Core> core;
  std::uint64_t conn = 0;
  std::atomic<bool> used{false};
  ~ReplyState();
};

// An answer handed back to the loop by a Reply.
struct Completion {
  std::uint64_t conn = 0;
  Response response;
  std::shared_ptr<StreamState> stream;  // set when the answer opens a stream
  std::string heartbeat;
};

// A connection moves from Request to Waiting (the handler has the request), then to Writing and
// back to Request, or to Streaming. Refused, closing and finished streams end in Lingering. The
// phase matters only in Request: Line, Headers, Body for a plain body; for a chunked one
// ChunkSize, ChunkData and ChunkEnd repeat, then Trailers leads to Body.
struct Conn {
  enum class State { Request, Waiting, Writing, Streaming, Lingering };
  enum class Phase { Line, Headers, Body, ChunkSize, ChunkData, ChunkEnd, Trailers };

  std::uint64_t id = 0;
  int fd = -1;
  std::string peer;
  Clock::time_point opened;
  std::uint64_t turn = 0;  // the loop's turn in which it was accepted
  State state = State::Request;
  Phase phase = Phase::Line;
  // The epoll mask last registered, kept so that update_interest can skip the system call when
  // nothing changes.
  std::uint32_t interest = 0;
  // Set when the connection is shut; it is forgotten at the end of the loop's turn.
  bool dead = false;

  // Bytes received but not yet parsed. It may already hold the start of the next request, so the
  // parser erases just what it has consumed.
  std::string in;
  Request request;
  bool request_started = false;
  bool http11 = true;
  std::size_t header_count = 0;
  std::size_t header_bytes = 0;
  std::size_t body_length = 0;
  // This connection's share of Core::body_in_flight. release_body gives it back on dispatch,
  // refusal or kill, whichever comes first.
  std::size_t body_reserved = 0;
  std::size_t chunk_left = 0;

  // True once a request line of this connection passed the check: a client
  // that knows what to ask for, not one that merely connected.
  bool proven = false;
  bool keep_alive = true;
  bool close_after_write = false;

  // Output is pending exactly while `out_sent` differs from `out.size()`; flush clears both once
  // everything has left.
  std::string out;
  std::size_t out_sent = 0;

  // Off while the handler works and while a stream has nothing to send, so neither is cut off for
  // taking long.
  bool has_deadline = true;
  Clock::time_point deadline;

  std::shared_ptr<StreamState> stream;
  std::string heartbeat;
  Clock::time_point stream_opened;
  // Start of the current heartbeat interval; data chunks and heartbeats both restart it.
  Clock::time_point last_stream_write;
};

// The state behind Server. Handles refer to it weakly and the loop thread holds it strongly, so it
// must be owned by a shared_ptr for weak_from_this to work.
struct Core : std::enable_shared_from_this<Core> {
  Limits limits;
  Server::LineCheck check;
  Server::Handler handler;
  std::optional<Response> refusal;  // the answer to a refused request line

  int listen_fd = -1;
  int epoll_fd = -1;
  int wake_fd = -1;
  // A descriptor held in reserve, so that accept_all can still take and close a connection when
  // the process has run out of them.
  int spare_fd = -1;
  std::thread thread;

  std::mutex mutex;  // guards the three below
  std::vector<Completion> completions;
  std::vector<std::uint64_t> dirty_streams;
  bool stopping = false;

  // Copies of the loop's own counts, atomic so that other threads can read them without the mutex.
  std::atomic<std::size_t> connection_count{0};
  std::atomic<std::size_t> stream_count{0};

  // Loop thread only.
  std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns;
  std::uint64_t next_id = 2;  // 0 is the listening socket, 1 the wake-up descriptor
  std::size_t live = 0;       // connections not yet shut
  std::uint64_t turn = 0;     // counts the loop's turns
  bool recheck_caps = false;  // a peer may hold too many silent connections
  // Sum of the connections' `body_reserved`: body bytes announced or received for requests not yet
  // dispatched.
  std::size_t body_in_flight = 0;

  // The eventfd adds up writes until it is read, so many wakes between two turns cost the loop one
  // read. A failed write is ignored: a full counter is readable already.
  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }

  void complete(Completion completion) {
    {
      std::lock_guard lock(mutex);
      // Once `stopping` is set the loop takes the queue one last time, so a later completion would
      // never be looked at.
      if (stopping) return;
      completions.push_back(std::move(completion));
    }
    // Waking after the lock is released spares the loop from running into a held mutex. If it took
    // the entry before the wake arrives, the extra turn finds nothing to do.
    wake();
  }

  void stream_changed(std::uint64_t conn) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      // The same id may be queued several times. The first pull takes all the pending bytes and
      // the later ones find nothing.
      dirty_streams.push_back(conn);
    }
    wake();
  }

  void run();
  void accept_all(Clock::time_point now);
  void make_room_for(const std::string& peer);
  void enforce_unproven_cap();
  void on_event(Conn& conn, std::uint32_t events, Clock::time_point now);
  void read_request(Conn& conn, Clock::time_point now);
  void drain_input(Conn& conn);
  void process_input(Conn& conn, Clock::time_point now);
  bool parse_request_line(Conn& conn, std::string_view line);
  void finish_headers(Conn& conn, Clock::time_point now);
  bool reserve_body(Conn& conn, std::size_t total, Clock::time_point now);
  bool read_chunked(Conn& conn, Clock::time_point now);
  void dispatch(Conn& conn);
  void refuse(Conn& conn, int status, Clock::time_point now);
  void answer(Conn& conn, Response response, Clock::time_point now);
  void drain(std::vector<Completion> done);
  void open_stream(Conn& conn, Completion completion, Clock::time_point now);
  void pull_stream(Conn& conn, Clock::time_point now);
  void flush(Conn& conn, Clock::time_point now);
  void after_written(Conn& conn, Clock::time_point now);
  void reset_for_next_request(Conn& conn, Clock::time_point now);
  void update_interest(Conn& conn);
  void kill(Conn& conn);
  void reap();
  void release_body(Conn& conn);
  void expire(Clock::time_point now);
  int wait_timeout_ms(Clock::time_point now) const;
  // May return a connection that is already shut, since dead ones stay in the map until reap;
  // callers check `dead` or the state.
  Conn* find(std::uint64_t id) {
    auto it = conns.find(id);
    return it == conns.end() ? nullptr : it->second.get();
  }
};

// Runs when the last holder of a Reply lets go. If nobody answered, a 500 is sent in its place,
// since a Waiting connection has no deadline and would otherwise stay open for good.
ReplyState::~ReplyState() {
  if (used.exchange(true)) return;
  if (auto c = core.lock()) {
    c->complete(Completion{conn, Response::text(500, "the request was not answered\n"), {}, {}});
  }
}

}  // namespace detail

namespace {

using detail::Clock;
using detail::Conn;
using detail::Core;

constexpr std::size_t kReadChunk = 64 * 1024;
// How long a closing connection still has its input read and dropped; after_written shortens it to
// the request deadline if that is less.
constexpr auto kLinger = std::chrono::milliseconds(1000);
// How long the stop waits for answers already given to leave.
constexpr auto kStopDrain = std::chrono::milliseconds(2000);

// Also supplies the body text of refusals, in lower case, so a status newly passed to refuse()
// needs an entry here to read well.
const char* reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

bool is_token_char(char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61).
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also finds the terminating NUL of its string, so a NUL byte in the input has to be
  // ruled out separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

// Folds ASCII letters alone, whatever the locale, which is what header names and tokens need.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// True when the comma-separated header value holds `token`, in any case.
bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    const std::string_view item = trim_blanks(value.substr(0, comma));
    // Only the item is folded, so `token` must be given in lower case. "Keep-Alive, Close" holds
    // "close", while "closed" does not match it.
    if (lower(item) == token) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Adds the framing headers itself, so a Content-Length, Transfer-Encoding or Connection header set
// in the response would be sent twice. Header values are written as they stand.
std::string head_of(const Response& response, bool keep_alive, bool streamed) {
  std::string head =
      fmt::format("HTTP/1.1 {} {}\r\n", response.status, reason_phrase(response.status));
  for (const auto& header : response.headers) {
    head += header.name;
    head += ": ";
    head += header.value;
    head += "\r\n";
  }
  if (streamed) {
    head += "Transfer-Encoding: chunked\r\n";
  } else {
    head += fmt::format("Content-Length: {}\r\n", response.body.size());
  }
  if (!keep_alive) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

// The size goes in hex: 26 bytes give "1a", the bytes and a line end. Empty input would come out
// as "0\r\n\r\n", which ends the whole stream, so callers must not pass it.
std::string chunk_of(std::string_view bytes) {
  return fmt::format("{:x}\r\n", bytes.size()) + std::string(bytes) + "\r\n";
}

// The address without its port, so that all connections of one host count together against the
// per-peer limit. On failure it is empty, and such connections share one count.
std::string peer_address(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {0};
  if (address.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr, text,
                sizeof text);
  }
  return text;
}

}  // namespace

// Names were lowered when parsed, so the comparison is exact and the caller must pass lower case.
// The first match wins. A missing header and one with an empty value look the same.
std::string_view Request::header(std::string_view lower_name) const {
  for (const auto& h : headers) {
    if (h.name == lower_name) return h.value;
  }
  return {};
}

Response Response::text(int status, std::string body) {
  Response response;
  response.status = status;
  response.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  response.body = std::move(body);
  return response;
}

// Decodes what is a valid escape and copies the rest: "%41b" gives "Ab", while "100%" and "%zz"
// stay as they are. A '+' is not turned into a blank, and the result may hold any byte, NUL
// included.
std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex(text[i + 1]);
      const int low = hex(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        // Together with the loop's own step this passes over all three characters of the escape.
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// ---- Stream and Reply ----------------------------------------------------------------

bool Stream::write(std::string_view bytes) {
  bool open = true;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;
    // Counts only what the loop has not taken yet. With a limit of 10 and 8 bytes pending, a write
    // of 3 is refused and closes the stream, while a write of 2 still fits.
    if (state_->pending.size() + bytes.size() > state_->max_backlog) {
      // The client stopped reading: it is dropped rather than buffered without bound.
      state_->closed = true;
      state_->pending.clear();
      open = false;
    } else {
      state_->pending.append(bytes);
    }
  }
  // Told to the loop after the lock is released, and also when the stream was just closed, so that
  // the connection gets ended.
  if (auto core = state_->core.lock()) core->stream_changed(state_->conn);
  return open;
}

void Stream::close() {
  {
    // Bytes already pending are kept: pull_stream sends them before the final chunk.
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
  }
  if (auto core = state_->core.lock()) core->stream_changed(state_->conn);
}

bool Stream::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

void Reply::send(Response response) {
  // Claims the answer before looking for the server, so a second send, or one after open_stream,
  // has no effect.
  if (state_->used.exchange(true)) return;
  if (auto core = state_->core.lock()) {
    core->complete(detail::Completion{state_->conn, std::move(response), {}, {}});
  }
}

std::shared_ptr<Stream> Reply::open_stream(Response head, std::string heartbeat) {
  auto stream_state = std::make_shared<detail::StreamState>();
  stream_state->core = state_->core;
  stream_state->conn = state_->conn;
  auto stream = std::make_shared<Stream>(stream_state);
  if (state_->used.exchange(true)) {
    // The caller still gets a Stream, but a closed one: its writes return false, so no null check
    // is needed.
    stream_state->closed = true;
    return stream;
  }
  auto core = state_->core.lock();
  if (!core) {
    stream_state->closed = true;
    return stream;
  }
  // Must be set before complete() hands the state to the loop and before the caller can write;
  // from then on it is read only.
  stream_state->max_backlog = core->limits.max_stream_backlog;
  core->complete(
      detail::Completion{state_->conn, std::move(head), stream_state, std::move(heartbeat)});
  return stream;
}

// ---- The loop ----------------------------------------------------------------------------

namespace detail {

// One turn: wait, handle socket events, take what other threads queued, then apply deadlines and
// limits. Leaving the loop, by a stop or a failure of epoll, shuts every connection, which also
// marks their streams closed for the writers.
void Core::run() {
  std::vector<epoll_event> events(64);
  for (;;) {
    ++turn;
    const int timeout = wait_timeout_ms(Clock::now());
    const int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), timeout);
    // On EINTR n is -1, the event loop below does not run and the turn goes on as if it had timed
    // out.
    if (n < 0 && errno != EINTR) {
      std::fprintf(stderr, "[serve-ui] the connection loop failed: %s\n", std::strerror(errno));
      break;
    }
    Clock::time_point now = Clock::now();
    for (int i = 0; i < n; ++i) {
      const std::uint64_t id = events[static_cast<std::size_t>(i)].data.u64;
      const std::uint32_t what = events[static_cast<std::size_t>(i)].events;
      if (id == 0) {
        accept_all(now);
      } else if (id == 1) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto r = ::read(wake_fd, &count, sizeof count);
      } else if (Conn* conn = find(id)) {
        on_event(*conn, what, now);
      }
    }
    reap();

    std::vector<Completion> done;
    std::vector<std::uint64_t> dirty;
    bool stop = false;
    {
      std::lock_guard lock(mutex);
      // Swapping keeps the lock short and lets answers and stream writes run without it. Both
      // lists must be taken under one lock: a stream's opening is queued before its first write.
      done.swap(completions);
      dirty.swap(dirty_streams);
      stop = stopping;
    }
    if (stop) {
      drain(std::move(done));
      break;
    }
    now = Clock::now();
    for (auto& completion : done) {
      Conn* conn = find(completion.conn);
      // The client left before the answer came. The stream is marked closed here, as no connection
      // will ever do it, so that its writer stops.
      if (conn == nullptr || conn->dead || conn->state != Conn::State::Waiting) {
        if (completion.stream) {
          std::lock_guard lock(completion.stream->mutex);
          completion.stream->closed = true;
        }
        continue;
      }
      if (completion.stream) {
        open_stream(*conn, std::move(completion), now);
      } else {
        answer(*conn, std::move(completion.response), now);
      }
    }
    // Comes after the completions, so a stream opened in this turn is already Streaming when its
    // first writes are looked at.
    for (const std::uint64_t id : dirty) {
      if (Conn* conn = find(id); conn != nullptr && conn->state == Conn::State::Streaming) {
        pull_stream(*conn, now);
      }
    }
    expire(Clock::now());
    if (recheck_caps) enforce_unproven_cap();
    // No reference to a connection is held at this point, so the dead ones can be erased.
    reap();
  }

  for (auto& [id, conn] : conns) kill(*conn);
  reap();
}

int Core::wait_timeout_ms(Clock::time_point now) const {
  // Connections accepted in this turn still have to be judged; a zero wait starts the next turn at
  // once, after picking up what they have sent.
  if (recheck_caps) return 0;
  Clock::time_point earliest = Clock::time_point::max();
  for (const auto& [id, conn] : conns) {
    if (conn->dead) continue;
    if (conn->has_deadline) earliest = std::min(earliest, conn->deadline);
    // A heartbeat falls due only while nothing waits to be sent; with output pending, the write
    // deadline applies instead.
    if (conn->state == Conn::State::Streaming && conn->out.size() == conn->out_sent &&
        !conn->heartbeat.empty()) {
      earliest = std::min(earliest, conn->last_stream_write + limits.stream_heartbeat);
    }
  }
  if (earliest == Clock::time_point::max()) return -1;
  if (earliest <= now) return 0;
  // Rounded up, so that the loop does not wake just before the deadline: 0.4 ms left waits 1 ms,
  // where rounding down would spin on 0. The cap of a minute keeps the value in an int; waking
  // early merely computes it anew.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(earliest - now).count();
  return static_cast<int>(std::min<long long>(wait, 60'000));
}

// kill and flush only mark connections dead and never add or erase any, so both loops may call
// them while walking the map.
void Core::expire(Clock::time_point now) {
  for (auto& [id, conn] : conns) {
    if (!conn->dead && conn->has_deadline && conn->deadline <= now) kill(*conn);
  }
  for (auto& [id, conn] : conns) {
    if (conn->dead || conn->state != Conn::State::Streaming || conn->heartbeat.empty()) continue;
    if (conn->out.size() != conn->out_sent) continue;
    if (now - conn->last_stream_write < limits.stream_heartbeat) continue;
    // Nothing is pending here, so overwriting `out` loses nothing. The heartbeat gets a write
    // deadline like data does, which is how a client that silently vanished is noticed.
    conn->out = chunk_of(conn->heartbeat);
    conn->out_sent = 0;
    conn->last_stream_write = now;
    conn->has_deadline = true;
    conn->deadline = now + limits.write_stall_timeout;
    flush(*conn, now);
  }
}

// Takes connections until the socket has no more waiting. Room is made before the limit is
// checked, so a newcomer is turned away only when no connection could be given up for it.
void Core::accept_all(Clock::time_point now) {
  for (;;) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // The waiting client gave up before it was accepted; the next one may be fine.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if ((errno == EMFILE || errno == ENFILE) && spare_fd >= 0) {
        // Out of descriptors: take the waiting connection with the spare one
        // and shut it at once, or it would keep the loop awake forever.
        ::close(spare_fd);
        const int refused = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (refused >= 0) ::close(refused);
        // Taken back at once, to be ready for the next time descriptors run out.
        spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        continue;
      }
      return;
    }
    const std::string peer = peer_address(fd);
    make_room_for(peer);
    if (live >= limits.max_connections) {
      ::close(fd);
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_unique<Conn>();
    conn->id = next_id++;
    conn->fd = fd;
    conn->peer = peer;
    conn->opened = now;
    conn->turn = turn;
    // A client that connects and stays silent is shut when this passes.
    conn->deadline = now + limits.request_deadline;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.u64 = conn->id;
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
      ::close(fd);
      continue;
    }
    conn->interest = event.events;
    conns.emplace(conn->id, std::move(conn));
    ++live;
    connection_count.store(live);
  }
}

// Before a new connection from `peer` is taken in: the oldest connection of
// that peer that never sent an admitted request line goes when the peer has
// too many, and when the server is full the oldest such connection of anyone,
// or else the oldest idle one, makes room.
void Core::make_room_for(const std::string& peer) {
  auto oldest = [&](auto&& pick) -> Conn* {
    Conn* found = nullptr;
    for (auto& [id, conn] : conns) {
      if (conn->dead || !pick(*conn)) continue;
      if (found == nullptr || conn->id < found->id) found = conn.get();
    }
    return found;
  };
  // Those accepted in earlier turns had their chance to speak and go first.
  auto unproven = [this](const Conn& c) {
    return !c.proven && c.state == Conn::State::Request && c.turn != turn;
  };
  auto unproven_fresh = [](const Conn& c) {
    return !c.proven && c.state == Conn::State::Request;
  };
  std::size_t from_peer = 0;
  for (auto& [id, conn] : conns) {
    if (!conn->dead && !conn->proven && conn->state == Conn::State::Request &&
        conn->peer == peer) {
      ++from_peer;
    }
  }
  // The newcomer is let in; the peer's older silent connections are cut back
  // at the end of the turn, once the newcomers had a chance to speak.
  if (from_peer + 1 > limits.max_unproven_per_peer) recheck_caps = true;
  if (live < limits.max_connections) return;
  if (Conn* victim = oldest(unproven)) {
    kill(*victim);
    return;
  }
  if (Conn* victim = oldest(unproven_fresh)) {
    kill(*victim);
    return;
  }
  // Last resort: a proven connection resting between two requests, with nothing received of the
  // next one.
  if (Conn* victim = oldest([](const Conn& c) {
        return c.state == Conn::State::Request && !c.request_started && c.in.empty();
      })) {
    kill(*victim);
  }
}

// Leaves each peer at most the allowed number of silent connections, shutting the oldest first.
// With a limit of 4 and 6 from earlier turns, the two with the lowest ids go.
void Core::enforce_unproven_cap() {
  recheck_caps = false;
  std::unordered_map<std::string, std::vector<Conn*>> by_peer;
  for (auto& [id, conn] : conns) {
    if (conn->dead || conn->proven || conn->state != Conn::State::Request) continue;
    by_peer[conn->peer].push_back(conn.get());
  }
  for (auto& [peer, list] : by_peer) {
    // Connections accepted in this turn are judged in the next one, once they
    // had a chance to send their request line.
    const auto fresh = std::partition(list.begin(), list.end(),
                                      [this](const Conn* c) { return c->turn != turn; });
    if (fresh != list.end()) recheck_caps = true;
    list.erase(fresh, list.end());
    if (list.size() <= limits.max_unproven_per_peer) continue;
    // Ids are given out in rising order, so sorting by id sorts by age.
    std::sort(list.begin(), list.end(),
              [](const Conn* a, const Conn* b) { return a->id < b->id; });
    const std::size_t excess = list.size() - limits.max_unproven_per_peer;
    for (std::size_t i = 0; i < excess; ++i) kill(*list[i]);
  }
}

void Core::on_event(Conn& conn, std::uint32_t events, Clock::time_point now) {
  // An earlier event of the same batch may have shut this connection to make room for another.
  if (conn.dead) return;
  if ((events & EPOLLERR) != 0) {
    kill(conn);
    return;
  }
  // Output goes first, since flushing can change the state and the switch below must act on the
  // new one.
  if ((events & EPOLLOUT) != 0 && conn.out.size() != conn.out_sent) {
    flush(conn, now);
    if (conn.dead) return;
  }
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) != 0) {
    switch (conn.state) {
      case Conn::State::Request: read_request(conn, now); break;
      case Conn::State::Streaming:
      case Conn::State::Lingering: drain_input(conn); break;
      case Conn::State::Waiting:
      case Conn::State::Writing:
        // Input is left in the socket in these states, but a full hang-up means the answer can no
        // longer be delivered.
        if ((events & EPOLLHUP) != 0) kill(conn);
        break;
    }
  }
}

// Stops reading as soon as a request is complete. What the client sends beyond that stays in the
// socket and slows the client down instead of filling memory.
void Core::read_request(Conn& conn, Clock::time_point now) {
  char buffer[kReadChunk];
  while (!conn.dead && conn.state == Conn::State::Request) {
    const ssize_t got = ::recv(conn.fd, buffer, sizeof buffer, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) kill(conn);
      return;
    }
    // The client closed its sending side in the middle of a request or between two, so there is
    // nothing left to answer.
    if (got == 0) {
      kill(conn);
      return;
    }
    conn.in.append(buffer, static_cast<std::size_t>(got));
    process_input(conn, now);
  }
}

// Reads and throws away what a client sends on a connection that takes no
// more requests; ends it when the client leaves.
void Core::drain_input(Conn& conn) {
  char buffer[kReadChunk];
  // A bounded number of reads per turn: a client that never stops sending
  // must not keep the loop from the others.
  for (int round = 0; round < 16; ++round) {
    const ssize_t got = ::recv(conn.fd, buffer, sizeof buffer, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) kill(conn);
      return;
    }
    if (got == 0) {
      kill(conn);
      return;
    }
  }
}

// Parses as far as the buffered bytes reach and returns when more are needed; phase and counters
// in Conn carry the position over to the next call. `line` views point into `conn.in`, so each
// line is erased only after its last use.
void Core::process_input(Conn& conn, Clock::time_point now) {
  while (!conn.dead && conn.state == Conn::State::Request) {
    if (conn.phase == Conn::Phase::Line) {
      if (!conn.request_started) {
        // Blank lines before a request line are allowed and ignored.
        const auto first = conn.in.find_first_not_of("\r\n");
        conn.in.erase(0, first == std::string::npos ? conn.in.size() : first);
        if (conn.in.empty()) return;
        conn.request_started = true;
        // Set once, at the first byte of the request, and not moved by later input, so head and
        // body together must arrive in this time. It replaces the idle deadline of a kept
        // connection.
        conn.deadline = now + limits.request_deadline;
        conn.has_deadline = true;
      }
      const auto newline = conn.in.find('\n');
      if (newline == std::string::npos) {
        // Refused before the line has ended, or a client that never sends a newline could grow the
        // buffer without limit.
        if (conn.in.size() > limits.max_request_line) refuse(conn, 414, now);
        return;
      }
      std::string_view line(conn.in.data(), newline);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() > limits.max_request_line) {
        refuse(conn, 414, now);
        return;
      }
      if (!parse_request_line(conn, line)) {
        refuse(conn, 400, now);
        return;
      }
      // Asked before a single header is parsed, so a request that is not admitted costs no more
      // than its first line.
      if (!check(conn.request.method, conn.request.target)) {
        refuse(conn, 403, now);
        return;
      }
      conn.proven = true;
      conn.in.erase(0, newline + 1);
      conn.phase = Conn::Phase::Headers;
      continue;
    }

    if (conn.phase == Conn::Phase::Headers) {
      const auto newline = conn.in.find('\n');
      if (newline == std::string::npos) {
        // Adds the unfinished line to those already counted, so that one endless header is caught
        // as well.
        if (conn.header_bytes + conn.in.size() > limits.max_header_bytes) refuse(conn, 431, now);
        return;
      }
      conn.header_bytes += newline + 1;
      if (conn.header_bytes > limits.max_header_bytes) {
        refuse(conn, 431, now);
        return;
      }
      std::string_view line(conn.in.data(), newline);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) {
        conn.in.erase(0, newline + 1);
        finish_headers(conn, now);
        continue;
      }
      if (conn.header_count >= limits.max_header_count) {
        refuse(conn, 431, now);
        return;
      }
      const auto colon = line.find(':');
      // The token check also turns down a blank before the colon and continuation lines, which
      // begin with a blank.
      if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
        refuse(conn, 400, now);
        return;
      }
      conn.request.headers.push_back(
          Header{lower(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1)))});
      ++conn.header_count;
      conn.in.erase(0, newline + 1);
      continue;
    }

    if (conn.phase != Conn::Phase::Body) {
      if (!read_chunked(conn, now)) return;
      continue;
    }

    // The body.
    if (conn.request.body.size() != conn.body_length) {
      if (conn.in.size() < conn.body_length) return;
      conn.request.body = conn.in.substr(0, conn.body_length);
      conn.in.erase(0, conn.body_length);
    }
    // Bytes after the body stay in `conn.in` and are parsed as the next request once this one is
    // answered.
    dispatch(conn);
    return;
  }
}

bool Core::parse_request_line(Conn& conn, std::string_view line) {
  const auto first = line.find(' ');
  if (first == std::string_view::npos) return false;
  const auto second = line.find(' ', first + 1);
  // Exactly two blanks are accepted: "GET /a b HTTP/1.1" is refused rather than guessed at.
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
    return false;
  }
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (!is_token(method) || target.empty()) return false;
  if (version == "HTTP/1.1") {
    conn.http11 = true;
  } else if (version == "HTTP/1.0") {
    conn.http11 = false;
  } else {
    return false;
  }
  for (const char c : target) {
    // Keeps control characters out of the target. The cast makes bytes from 0x80 up compare as
    // large values, so they are let through.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  conn.request.method = std::string(method);
  conn.request.target = std::string(target);
  // Split but not decoded: "/a?b=1" gives the path "/a" and the query "b=1". Without a '?' the
  // whole target is the path.
  const auto question = target.find('?');
  conn.request.path = std::string(target.substr(0, question));
  conn.request.query =
      question == std::string_view::npos ? std::string() : std::string(target.substr(question + 1));
  return true;
}

// Counts `total` body bytes of this request against the limits: past the
// request's own limit 413, past what all connections may hold at once 503.
bool Core::reserve_body(Conn& conn, std::size_t total, Clock::time_point now) {
  if (total > limits.max_body_bytes) {
    refuse(conn, 413, now);
    return false;
  }
  // `total` is the running size, so only the growth is added: with 1000 bytes reserved, a chunk of
  // 500 calls with 1500 and adds 500.
  if (total > conn.body_reserved) {
    const std::size_t more = total - conn.body_reserved;
    if (body_in_flight + more > limits.max_body_bytes_in_flight) {
      refuse(conn, 503, now);
      return false;
    }
    body_in_flight += more;
    conn.body_reserved = total;
  }
  return true;
}

// One step of a chunked body: false when more input is needed (or the
// request was refused), true when a step was taken.
bool Core::read_chunked(Conn& conn, Clock::time_point now) {
  constexpr std::size_t kMaxChunkLine = 1024;
  switch (conn.phase) {
    case Conn::Phase::ChunkSize: {
      const auto newline = conn.in.find('\n');
      if (newline == std::string::npos) {
        if (conn.in.size() > kMaxChunkLine) refuse(conn, 400, now);
        return false;
      }
      std::string_view line(conn.in.data(), newline);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Whatever follows a ';' is a chunk extension and is ignored.
      line = trim_blanks(line.substr(0, line.find(';')));
      // Fifteen hex digits stay below 2^60, so the conversion cannot overflow, nor can adding the
      // size to a body already within its limit.
      if (line.empty() || line.size() > 15 ||
          !std::all_of(line.begin(), line.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
        refuse(conn, 400, now);
        return false;
      }
      const std::size_t size = std::stoull(std::string(line), nullptr, 16);
      conn.in.erase(0, newline + 1);
      if (size == 0) {
        conn.phase = Conn::Phase::Trailers;
        return true;
      }
      // Reserved from the announced size, before the data arrives, so an oversized chunk is
      // refused without being read.
      if (!reserve_body(conn, conn.request.body.size() + size, now)) return false;
      conn.chunk_left = size;
      conn.phase = Conn::Phase::ChunkData;
      return true;
    }
    case Conn::Phase::ChunkData: {
      if (conn.in.empty()) return false;
      // Takes what has arrived, up to the chunk's end: with 100 bytes left and 30 buffered it
      // takes 30, and the next step asks for more input.
      const std::size_t take = std::min(conn.chunk_left, conn.in.size());
      conn.request.body.append(conn.in, 0, take);
      conn.in.erase(0, take);
      conn.chunk_left -= take;
      if (conn.chunk_left == 0) conn.phase = Conn::Phase::ChunkEnd;
      return true;
    }
    case Conn::Phase::ChunkEnd: {
      const auto newline = conn.in.find('\n');
      if (newline == std::string::npos) {
        if (conn.in.size() > 2) refuse(conn, 400, now);
        return false;
      }
      // The chunk's data must be followed directly by "\r\n" or a bare "\n"; anything else means
      // that the announced size was wrong.
      if (newline > 1 || (newline == 1 && conn.in[0] != '\r')) {
        refuse(conn, 400, now);
        return false;
      }
      conn.in.erase(0, newline + 1);
      conn.phase = Conn::Phase::ChunkSize;
      return true;
    }
    case Conn::Phase::Trailers: {
      // Trailer lines count against the header limits and are dropped.
      const auto newline = conn.in.find('\n');
      if (newline == std::string::npos) {
        if (conn.header_bytes + conn.in.size() > limits.max_header_bytes) refuse(conn, 431, now);
        return false;
      }
      conn.header_bytes += newline + 1;
      // The +1 leaves room for the empty line that ends the trailers, which is counted here too.
      if (conn.header_bytes > limits.max_header_bytes || ++conn.header_count > limits.max_header_count + 1) {
        refuse(conn, 431, now);
        return false;
      }
      const bool last = newline == 0 || (newline == 1 && conn.in[0] == '\r');
      conn.in.erase(0, newline + 1);
      if (last) {
        // Makes the Body phase see a finished body, so that it dispatches without waiting for
        // input.
        conn.body_length = conn.request.body.size();
        conn.phase = Conn::Phase::Body;
      }
      return true;
    }
    default: return false;
  }
}

// Settles how the body is framed and whether the connection stays open. A refusal leaves Request
// state, which ends the caller's parsing loop.
void Core::finish_headers(Conn& conn, Clock::time_point now) {
  const Request& request = conn.request;
  const std::string_view transfer = request.header("transfer-encoding");
  const bool chunked = !transfer.empty();
  // Of the transfer codings a request body may come in, only "chunked" alone
  // is taken; a length beside it is a smuggling attempt.
  if (chunked && (lower(transfer) != "chunked" || !request.header("content-length").empty())) {
    // "Transfer-Encoding: gzip" gets 501; "chunked" together with a Content-Length gets 400.
    refuse(conn, chunked && lower(transfer) != "chunked" ? 501 : 400, now);
    return;
  }
  const std::string_view connection = request.header("connection");
  // HTTP/1.0 connections are closed after the answer, even when the client asks to keep them.
  conn.keep_alive = conn.http11 && !has_token(connection, "close");
  if (chunked) {
    if (has_token(request.header("expect"), "100-continue")) {
      // A client that sent this expectation may hold its body back until it hears this, so it must
      // leave before the body is awaited.
      conn.out += "HTTP/1.1 100 Continue\r\n\r\n";
      flush(conn, now);
    }
    conn.phase = Conn::Phase::ChunkSize;
    return;
  }
  std::optional<std::size_t> length;
  for (const auto& header : request.headers) {
    if (header.name != "content-length") continue;
    const std::string_view value = header.value;
    // At most 18 digits stay below 10^18, which fits 64 bits, so the conversion cannot overflow.
    if (value.empty() || value.size() > 18 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      refuse(conn, 400, now);
      return;
    }
    const std::size_t parsed = std::stoull(std::string(value));
    // Repeated headers are accepted when they agree: two of "5" mean 5, while "5" and "6" leave
    // the body's end in doubt.
    if (length && *length != parsed) {
      refuse(conn, 400, now);
      return;
    }
    length = parsed;
  }
  const std::size_t body = length.value_or(0);
  if (!reserve_body(conn, body, now)) return;
  conn.body_length = body;
  if (body > 0 && has_token(request.header("expect"), "100-continue")) {
    conn.out += "HTTP/1.1 100 Continue\r\n\r\n";
    flush(conn, now);
  }
  conn.phase = Conn::Phase::Body;
}

void Core::release_body(Conn& conn) {
  // The min keeps the unsigned total from wrapping below zero. Calling this twice is harmless, as
  // the share is zeroed.
  body_in_flight -= std::min(body_in_flight, conn.body_reserved);
  conn.body_reserved = 0;
}

// The shared limit covers bodies being received, so the reservation ends here even though the
// handler now holds the bytes.
void Core::dispatch(Conn& conn) {
  release_body(conn);
  // Set before the handler runs. Its answer is queued even when given at once, and the loop
  // accepts one only for a Waiting connection.
  conn.state = Conn::State::Waiting;
  conn.has_deadline = false;
  update_interest(conn);
  Request request = std::move(conn.request);
  conn.request = Request{};
  auto state = std::make_shared<ReplyState>();
  state->core = weak_from_this();
  state->conn = conn.id;
  Reply reply(state);
  try {
    handler(std::move(request), reply);
  } catch (const std::exception& e) {
    // Has no effect if the handler had already answered before it threw.
    reply.send(Response::text(500, fmt::format("{}\n", e.what())));
  } catch (...) {
    reply.send(Response::text(500, "internal error\n"));
  }
}

// Answers an error that ends the connection, without reading further.
void Core::refuse(Conn& conn, int status, Clock::time_point now) {
  release_body(conn);
  // The prepared refusal is copied, so the header added below does not pile up in the stored one.
  Response response = status == 403 && refusal
                          ? *refusal
                          : Response::text(status, fmt::format("{}\n", lower(reason_phrase(status))));
  response.status = status;
  response.headers.push_back({"Cache-Control", "no-store"});
  conn.keep_alive = false;
  conn.close_after_write = true;
  // The rest of the input cannot be trusted to start at a request, so it is dropped.
  conn.in.clear();
  conn.state = Conn::State::Writing;
  // Appended, because a "100 Continue" may still be waiting to leave.
  conn.out += head_of(response, false, false) + response.body;
  conn.has_deadline = true;
  conn.deadline = now + limits.write_stall_timeout;
  flush(conn, now);
}

// At the stop, the answers already given still go out before the
// connections close: the request that caused the stop (an exit, a restart) is
// often among them, and its caller must learn that it was done rather than
// see its connection drop. Bounded: a client that reads nothing is not waited
// for long. Nothing new is read or accepted meanwhile.
void Core::drain(std::vector<Completion> done) {
  // The streams queued for opening are closed unopened, while plain answers are sent with
  // "Connection: close".
  Clock::time_point now = Clock::now();
  for (auto& completion : done) {
    if (completion.stream) {
      std::lock_guard lock(completion.stream->mutex);
      completion.stream->closed = true;
      continue;
    }
    Conn* conn = find(completion.conn);
    if (conn == nullptr || conn->dead || conn->state != Conn::State::Waiting) continue;
    conn->keep_alive = false;
    answer(*conn, std::move(completion.response), now);
  }
  const auto unsent = [this] {
    return std::ranges::any_of(conns, [](const auto& entry) {
      const Conn& conn = *entry.second;
      return !conn.dead && conn.state == Conn::State::Writing && conn.out_sent < conn.out.size();
    });
  };
  const Clock::time_point until = now + kStopDrain;
  std::vector<epoll_event> events(64);
  while (unsent() && Clock::now() < until) {
    const int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), 20);
    if (n < 0 && errno != EINTR) break;
    now = Clock::now();
    for (int i = 0; i < n; ++i) {
      const std::uint64_t id = events[static_cast<std::size_t>(i)].data.u64;
      // The listening socket and the wake-up descriptor are still registered; they are passed
      // over, so no new connection is taken.
      if (id < 2) continue;
      Conn* conn = find(id);
      if (conn == nullptr || conn->dead || conn->state != Conn::State::Writing) continue;
      if ((events[static_cast<std::size_t>(i)].events & (EPOLLERR | EPOLLHUP)) != 0) {
        kill(*conn);
      } else if ((events[static_cast<std::size_t>(i)].events & EPOLLOUT) != 0) {
        flush(*conn, now);
      }
    }
  }
}

// Appends rather than assigns, as part of a "100 Continue" may still be unsent. When the socket
// takes everything at once, flush goes on to the next request or the close before this returns.
void Core::answer(Conn& conn, Response response, Clock::time_point now) {
  conn.state = Conn::State::Writing;
  conn.out += head_of(response, conn.keep_alive, false);
  conn.out += response.body;
  conn.has_deadline = true;
  conn.deadline = now + limits.write_stall_timeout;
  flush(conn, now);
}

void Core::open_stream(Conn& conn, Completion completion, Clock::time_point now) {
  // The newest stream wins: the oldest one makes room.
  std::size_t open = 0;
  Conn* oldest = nullptr;
  for (auto& [id, other] : conns) {
    if (other->dead || other->state != Conn::State::Streaming) continue;
    ++open;
    if (oldest == nullptr || other->stream_opened < oldest->stream_opened) oldest = other.get();
  }
  // With a limit of 4, a fifth stream shuts the one opened first. That page can reconnect, while
  // refusing the new one would leave the page just opened without events.
  if (open >= limits.max_streams && oldest != nullptr) kill(*oldest);

  conn.state = Conn::State::Streaming;
  conn.stream = std::move(completion.stream);
  conn.heartbeat = std::move(completion.heartbeat);
  conn.stream_opened = now;
  conn.last_stream_write = now;
  // A stream ends with its connection; no further request is read from it.
  conn.keep_alive = false;
  conn.out += head_of(completion.response, true, true);
  conn.has_deadline = true;
  conn.deadline = now + limits.write_stall_timeout;
  stream_count.fetch_add(1);
  flush(conn, now);
  if (!conn.dead) pull_stream(conn, now);
}

// Moves what the stream's writers queued into the connection, once what went
// before has left: until then the queue is the client's backlog.
void Core::pull_stream(Conn& conn, Clock::time_point now) {
  // Nothing is lost by returning: after_written calls this again as soon as the earlier output has
  // left.
  if (conn.dead || conn.out.size() != conn.out_sent) return;
  std::string bytes;
  bool closed = false;
  {
    std::lock_guard lock(conn.stream->mutex);
    bytes.swap(conn.stream->pending);
    closed = conn.stream->closed;
  }
  if (!bytes.empty()) {
    conn.out = chunk_of(bytes);
    conn.out_sent = 0;
    conn.last_stream_write = now;
    conn.has_deadline = true;
    conn.deadline = now + limits.write_stall_timeout;
  }
  if (closed) {
    // The zero-length chunk ends the body. It follows the last data in the same output, so what
    // was written before the close still arrives.
    conn.out += "0\r\n\r\n";
    conn.close_after_write = true;
  }
  if (conn.out.empty()) return;
  flush(conn, now);
}

void Core::flush(Conn& conn, Clock::time_point now) {
  if (conn.dead) return;
  while (conn.out_sent < conn.out.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error handled below, instead of a
    // SIGPIPE that would end the process.
    const ssize_t sent = ::send(conn.fd, conn.out.data() + conn.out_sent,
                                conn.out.size() - conn.out_sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The socket is full: EPOLLOUT is asked for and on_event resumes from `out_sent`.
        update_interest(conn);
        return;
      }
      kill(conn);
      return;
    }
    conn.out_sent += static_cast<std::size_t>(sent);
    // Progress extends the write deadline, so a slow reader survives and a stalled one does not.
    // In Request state the deadline is the request's own and must not move because a "100
    // Continue" was sent.
    if (conn.state == Conn::State::Writing || conn.state == Conn::State::Streaming) {
      conn.deadline = now + limits.write_stall_timeout;
    }
  }
  conn.out.clear();
  conn.out_sent = 0;
  after_written(conn, now);
}

void Core::after_written(Conn& conn, Clock::time_point now) {
  if (conn.close_after_write) {
    // Say goodbye without resetting: the client gets to read the answer while
    // what it still sends is read and dropped for a moment.
    ::shutdown(conn.fd, SHUT_WR);
    conn.state = Conn::State::Lingering;
    conn.close_after_write = false;
    conn.has_deadline = true;
    conn.deadline = now + std::min<std::chrono::milliseconds>(kLinger, limits.request_deadline);
    update_interest(conn);
    return;
  }
  switch (conn.state) {
    case Conn::State::Writing:
      if (!conn.keep_alive) {
        // Sets the flag and enters again, so that plain answers close by the same path as refusals
        // and ended streams.
        conn.close_after_write = true;
        after_written(conn, now);
        return;
      }
      reset_for_next_request(conn, now);
      return;
    case Conn::State::Streaming:
      conn.has_deadline = false;
      update_interest(conn);
      // Sends what was queued while the last chunk was leaving. The calls between here and flush
      // end when the queue is empty or the socket is full.
      pull_stream(conn, now);
      return;
    default: update_interest(conn); return;
  }
}

// Clears what belongs to one request. `proven` stays, and so does `in`, which may hold a request
// sent ahead.
void Core::reset_for_next_request(Conn& conn, Clock::time_point now) {
  conn.state = Conn::State::Request;
  conn.phase = Conn::Phase::Line;
  conn.request = Request{};
  conn.request_started = false;
  conn.header_count = 0;
  conn.header_bytes = 0;
  conn.body_length = 0;
  conn.chunk_left = 0;
  conn.has_deadline = true;
  conn.deadline = now + limits.idle_timeout;
  update_interest(conn);
  // These bytes have left the socket already, so epoll will not report them; without this call a
  // request sent ahead would wait until the client sends more.
  if (!conn.in.empty()) process_input(conn, now);
}

void Core::update_interest(Conn& conn) {
  const bool pending = conn.out.size() != conn.out_sent;
  std::uint32_t want = 0;
  switch (conn.state) {
    case Conn::State::Request: want = EPOLLIN | EPOLLRDHUP | (pending ? EPOLLOUT : 0u); break;
    // Stops reading while the handler works. Errors and hang-ups are reported by epoll even with
    // an empty mask.
    case Conn::State::Waiting: want = 0; break;
    case Conn::State::Writing: want = EPOLLOUT; break;
    case Conn::State::Streaming:
    case Conn::State::Lingering: want = EPOLLIN | EPOLLRDHUP | (pending ? EPOLLOUT : 0u); break;
  }
  if (want == conn.interest) return;
  epoll_event event{};
  event.events = want;
  event.data.u64 = conn.id;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, conn.fd, &event);
  conn.interest = want;
}

// Closes the socket but leaves the object in the map, as callers may be walking the map or still
// hold the reference. They must check `dead` after any call that can end up here.
void Core::kill(Conn& conn) {
  if (conn.dead) return;
  conn.dead = true;
  release_body(conn);
  ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, conn.fd, nullptr);
  ::close(conn.fd);
  conn.fd = -1;
  if (conn.stream) {
    {
      std::lock_guard lock(conn.stream->mutex);
      conn.stream->closed = true;
      conn.stream->pending.clear();
    }
    // A stream that ended properly still counts until its lingering connection is gone, so the
    // count drops here once for each opened stream.
    if (conn.state == Conn::State::Streaming || conn.state == Conn::State::Lingering) {
      stream_count.fetch_sub(1);
    }
  }
  --live;
  connection_count.store(live);
}

void Core::reap() {
  std::erase_if(conns, [](const auto& entry) { return entry.second->dead; });
}

}  // namespace detail

// ---- Server ------------------------------------------------------------------------------

Server::Server(Limits limits, LineCheck check, Handler handler)
    : core_(std::make_shared<detail::Core>()) {
  // The loop reads these without a lock, so they are set before its thread exists.
  core_->limits = limits;
  core_->check = std::move(check);
  core_->handler = std::move(handler);
}

Server::~Server() { stop(); }

// Must be called before run() for the same reason: the loop reads the refusal without a lock.
void Server::set_refusal(Response response) { core_->refusal = std::move(response); }

// Port 0 lets the system pick a free one; the number it chose is returned.
std::expected<int, std::string> Server::start() {
  auto port = bind(0);
  if (port) run();
  return port;
}

void Server::run() {
  // The thread holds its own reference to the core, which therefore lives at least as long as the
  // loop runs.
  core_->thread = std::thread([core = core_] { core->run(); });
}

std::expected<int, std::string> Server::bind(int port) {
  auto fail = [this](std::string what) -> std::expected<int, std::string> {
    // Built before the descriptors are closed, because close may change errno. Resetting them to
    // -1 leaves the server as it was before the call.
    const std::string message = fmt::format("{}: {}", what, std::strerror(errno));
    for (int* fd : {&core_->listen_fd, &core_->epoll_fd, &core_->wake_fd, &core_->spare_fd}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    return std::unexpected(message);
  };
  core_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (core_->listen_fd < 0) return fail("unable to open a socket");
  // A restarted process takes its predecessor's port while that one's closed
  // connections still linger; on Linux this never lets two listeners share it.
  const int reuse = 1;
  ::setsockopt(core_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Only the loopback address is bound, so other machines cannot connect.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(core_->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return fail("unable to listen on 127.0.0.1");
  }
  if (::listen(core_->listen_fd, SOMAXCONN) != 0) return fail("unable to listen on 127.0.0.1");
  // Read back from the socket because the port asked for may have been 0.
  socklen_t length = sizeof address;
  if (::getsockname(core_->listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail("unable to read the listening port");
  }
  core_->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (core_->epoll_fd < 0) return fail("unable to create the connection loop");
  core_->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (core_->wake_fd < 0) return fail("unable to create the connection loop");
  // A failure is tolerated: accept_all uses the spare only when there is one.
  core_->spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = 0;
  if (::epoll_ctl(core_->epoll_fd, EPOLL_CTL_ADD, core_->listen_fd, &event) != 0) {
    return fail("unable to create the connection loop");
  }
  event.data.u64 = 1;
  if (::epoll_ctl(core_->epoll_fd, EPOLL_CTL_ADD, core_->wake_fd, &event) != 0) {
    return fail("unable to create the connection loop");
  }
  return static_cast<int>(ntohs(address.sin_port));
}

// May be called again, also after a bind that failed or never happened: the thread is then not
// joinable and the descriptors are -1. It must not be called from a handler, which runs on the
// very thread joined here.
void Server::stop() {
  {
    std::lock_guard lock(core_->mutex);
    core_->stopping = true;
  }
  if (core_->wake_fd >= 0) core_->wake();
  if (core_->thread.joinable()) core_->thread.join();
  // Closed only after the join, since the loop uses them until it returns.
  for (int* fd : {&core_->listen_fd, &core_->epoll_fd, &core_->wake_fd, &core_->spare_fd}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

std::size_t Server::connection_count() const { return core_->connection_count.load(); }
std::size_t Server::stream_count() const { return core_->stream_count.load(); }

}  // namespace kestrin_app::http
