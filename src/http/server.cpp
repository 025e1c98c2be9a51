#include "http/server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "net/address.hpp"
#include "platform/accounts.hpp"
#include "platform/socket_owner.hpp"

namespace velto::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

constexpr std::string_view kPrefix = "velto serve: ";
// After the reply, what the client still sends is read and dropped for a short while, so the
// close does not turn into a reset that discards the reply before the client read it.
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr std::size_t kDrainBytes = 65536;
// Tool calls wait for each other at the store lock; the lock-free tools must not wait behind
// them for a thread.
constexpr std::size_t kToolThreads = 8;

constexpr std::string_view kInvalidPort =
    "invalid port value: a port is a whole number from 1 to 65535, or 0 for any free port";

// Decimal digits whose value fits a port.
bool is_port_number(std::string_view text) {
  if (text.empty()) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = std::min(value * 10 + static_cast<unsigned>(c - '0'), 65536u);
  }
  return value <= 65535;
}

void log_line(std::string_view text) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  // stdio rather than iostream: the streams' set-up would run at every start of every command.
  std::string line = std::string(kPrefix).append(text) + '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
  return address.to_string() + ":" + std::to_string(endpoint.port());
}

// Whether a process of the user this server runs as holds the connection's other end; an owner
// that cannot be found is no one's.
bool from_own_user(tcp::socket& socket) {
  const auto owner = platform::tcp_peer_owner(socket.native_handle());
  return owner && *owner == platform::current_user();
}

std::string system_error_text(const boost::system::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// One permit per connection served; given back when the connection's task ends.
class Permits {
 public:
  explicit Permits(std::size_t count) : free_(count) {}
  bool try_take() {
    auto n = free_.load();
    while (n > 0)
      if (free_.compare_exchange_weak(n, n - 1)) return true;
    return false;
  }
  void give_back() { free_.fetch_add(1); }

 private:
  std::atomic<std::size_t> free_;
};

struct Permit {
  explicit Permit(std::shared_ptr<Permits> p) : permits(std::move(p)) {}
  Permit(Permit&& other) noexcept : permits(std::move(other.permits)) {}
  Permit(const Permit&) = delete;
  ~Permit() {
    if (permits) permits->give_back();
  }
  std::shared_ptr<Permits> permits;
};

// Cancels the socket's operations when the deadline passes. Lives in a shared block so a
// timer that fires as the task ends never touches a finished frame.
struct Deadline {
  explicit Deadline(tcp::socket& s) : socket(s), timer(s.get_executor()) {}
  void arm(std::chrono::milliseconds after, const std::shared_ptr<Deadline>& self) {
    expired = false;
    timer.expires_after(after);
    timer.async_wait([self](const boost::system::error_code& ec) {
      if (ec) return;
      self->expired = true;
      boost::system::error_code ignored;
      self->socket.cancel(ignored);
    });
  }
  void disarm() { timer.cancel(); }
  tcp::socket& socket;
  asio::steady_timer timer;
  bool expired = false;
};

// GCC 12 at -O1 (the sanitizer build) takes the frame's own operator delete, which Asio pairs with
// its operator new, for a mismatch: a known false positive, silenced only where it is reported.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<void> drain_and_close(tcp::socket socket) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    auto deadline = std::make_shared<Deadline>(socket);
    deadline->arm(std::chrono::duration_cast<std::chrono::milliseconds>(kDrainTime), deadline);
    std::array<char, 4096> scratch{};
    std::size_t drained = 0;
    while (drained < kDrainBytes) {
      boost::system::error_code read_ec;
      const std::size_t n =
          co_await socket.async_read_some(asio::buffer(scratch), asio::redirect_error(use_awaitable, read_ec));
      if (read_ec || n == 0) break;
      drained += n;
    }
    deadline->disarm();
  }
  socket.close(ec);
}
#pragma GCC diagnostic pop

// A coroutine of its own with its arguments in its frame (a capturing lambda's captures would
// die with the lambda before the call ran).
awaitable<HttpResponse> run_tool_call(std::shared_ptr<HttpState> state, std::string tool, std::string body) {
  co_return dispatch_http_tool_call(*state, tool, body);
}

}  // namespace

std::string listening_line(std::string_view address, bool loopback) {
  std::string line = "listening on http://" + std::string(address);
  if (!loopback)
    line +=
        " \u2014 this is not the loopback, so any process that can reach this address can read and write every "
        "memory";
  return line;
}

struct HttpServer::Impl {
  // Declared before the I/O context, so that the frames it destroys last can still reach them.
  // Everything here is touched on the I/O thread only.
  std::unordered_set<tcp::socket*> reading;  // connections whose request is not read in full yet
  std::size_t active = 0;                    // connection tasks not yet ended
  bool stopping = false;
  bool running = false;

  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::unique_ptr<asio::signal_set> signals;
  HttpLimits limits;
  std::string context;  // "bind {address text}"
  std::vector<tcp::endpoint> candidates;
  std::string address;
  bool loopback = false;

  awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<HttpState> state, Permit permit,
                                   asio::thread_pool& pool);
  awaitable<void> accept_loop(std::shared_ptr<HttpState> state, asio::thread_pool& pool);
  awaitable<void> drain_refused(tcp::socket socket);
  void refuse(tcp::socket socket, const HttpResponse& reply);
  void begin_stop();
  void task_ended();

  // Counts a connection task from its start to its end, however it ends.
  struct ActiveTask {
    explicit ActiveTask(Impl& i) : impl(i) { ++impl.active; }
    ActiveTask(const ActiveTask&) = delete;
    ~ActiveTask() { impl.task_ended(); }
    Impl& impl;
  };
};

namespace {

// Marks a connection as still reading its request, so that a stop closes it unanswered.
struct ReadingMark {
  ReadingMark(std::unordered_set<tcp::socket*>& s, tcp::socket& socket) : set(s), key(&socket) { set.insert(key); }
  ReadingMark(const ReadingMark&) = delete;
  ~ReadingMark() { set.erase(key); }
  std::unordered_set<tcp::socket*>& set;
  tcp::socket* key;
};

}  // namespace

// Stop accepting; a request not read in full is closed unanswered and never runs, while those
// already read go on to their reply.
void HttpServer::Impl::begin_stop() {
  stopping = true;
  boost::system::error_code ignored;
  acceptor.close(ignored);
  for (tcp::socket* socket : reading) socket->cancel(ignored);
  if (active == 0) io.stop();
}

void HttpServer::Impl::task_ended() {
  --active;
  if (running && stopping && active == 0) io.stop();
}

// The same false positive as at drain_and_close.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<void> HttpServer::Impl::serve_connection(tcp::socket socket, std::shared_ptr<HttpState> state, Permit permit,
                                                   asio::thread_pool& pool) {
  (void)permit;  // held until this task ends
  const ActiveTask task(*this);
  auto deadline = std::make_shared<Deadline>(socket);
  deadline->arm(limits.read_timeout, deadline);
  RequestReader reader;
  std::array<char, kReadChunk> chunk{};
  HttpResponse reply;
  bool answer = true;
  {
    const ReadingMark mark(reading, socket);
    while (reader.state() == RequestReader::State::NeedMore) {
      if (stopping) {
        answer = false;
        break;
      }
      boost::system::error_code ec;
      const std::size_t n =
          co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(use_awaitable, ec));
      if (deadline->expired) break;
      if (ec == asio::error::eof || (!ec && n == 0)) {
        reader.end_of_stream();
        break;
      }
      if (ec) {
        // A read cut short by the stop is no failure of the connection.
        if (!stopping) log_line(system_error_text(ec));
        answer = false;
        break;
      }
      reader.feed(std::string_view(chunk.data(), n));
    }
  }
  deadline->disarm();
  if (!answer || reader.state() == RequestReader::State::EndedEarly) {
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return;
  }
  if (deadline->expired) {
    reply = http_request_timeout_error();
  } else if (reader.state() == RequestReader::State::Failed) {
    reply = http_invalid_request(reader.failure());
  } else {
    const HttpRequest& request = reader.request();
    if (auto refused = check_access(*state, request)) {
      reply = std::move(*refused);
    } else {
      Route route = route_http_request(*state, request);
      if (route.kind == RouteKind::Reply) {
        reply = std::move(route.reply);
      } else {
        // The tool runs on the blocking pool; this task waits for it without holding the
        // I/O thread. A handler that aborted answers 500.
        try {
          reply = co_await asio::co_spawn(
              pool, run_tool_call(state, std::move(route.tool), std::move(reader.request().body)), use_awaitable);
        } catch (...) {
          reply = http_tool_failed_error();
        }
      }
    }
  }
  const std::string bytes = render_http_reply(reply);
  deadline->arm(limits.write_timeout, deadline);
  boost::system::error_code write_ec;
  const std::size_t written =
      co_await asio::async_write(socket, asio::buffer(bytes), asio::redirect_error(use_awaitable, write_ec));
  deadline->disarm();
  if (deadline->expired) {
    log_line("the client did not read the response in time");
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return;
  }
  if (write_ec) {
    log_line(system_error_text(write_ec));
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return;
  }
  (void)written;
  co_await drain_and_close(std::move(socket));
}
#pragma GCC diagnostic pop

void HttpServer::Impl::refuse(tcp::socket socket, const HttpResponse& reply) {
  // Answered on the accepting step: one read of what already arrived, one send, no waiting.
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) {
    socket.close(ec);
    return;
  }
  std::array<char, kReadChunk> scratch{};
  socket.read_some(asio::buffer(scratch), ec);
  const std::string bytes = render_http_reply(reply);
  ::send(socket.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  asio::co_spawn(io, drain_refused(std::move(socket)), asio::detached);
}

// The same false positive as at drain_and_close.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<void> HttpServer::Impl::drain_refused(tcp::socket socket) {
  const ActiveTask task(*this);
  co_await drain_and_close(std::move(socket));
}
#pragma GCC diagnostic pop

awaitable<void> HttpServer::Impl::accept_loop(std::shared_ptr<HttpState> state, asio::thread_pool& pool) {
  auto permits = std::make_shared<Permits>(limits.max_connections);
  asio::steady_timer pause(io);
  while (!stopping) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
    if (stopping || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      log_line(system_error_text(ec));
      pause.expires_after(std::chrono::milliseconds(20));
      boost::system::error_code ignored;
      co_await pause.async_wait(asio::redirect_error(use_awaitable, ignored));
      continue;
    }
    // Without a token, who may call is who the server runs as: any local user reaches the
    // loopback, and every memory is behind it.
    if (!state->access.token && !from_own_user(socket)) {
      refuse(std::move(socket), http_other_user_error());
      continue;
    }
    if (!permits->try_take()) {
      refuse(std::move(socket), http_too_many_connections());
      continue;
    }
    asio::co_spawn(io, serve_connection(std::move(socket), state, Permit(permits), pool), asio::detached);
  }
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() = default;

const std::string& HttpServer::local_address() const { return impl_->address; }
bool HttpServer::is_loopback() const { return impl_->loopback; }

std::expected<std::unique_ptr<HttpServer>, ServeError> HttpServer::resolve(std::string_view bind_text,
                                                                           HttpLimits limits) {
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  impl->context = "bind " + std::string(bind_text);
  const std::string& context = impl->context;
  // host:port, the host possibly in brackets; the port is what follows the last colon.
  const auto colon = bind_text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(ServeError{context, {"invalid socket address"}});
  std::string host(bind_text.substr(0, colon));
  const std::string port(bind_text.substr(colon + 1));
  // The resolver takes any number as a port and keeps its low 16 bits: 65536 would listen on
  // a port the user never named.
  if (!is_port_number(port)) return std::unexpected(ServeError{context, {std::string(kInvalidPort)}});
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  tcp::resolver resolver(impl->io);
  boost::system::error_code ec;
  const auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec) return std::unexpected(ServeError{context, {system_error_text(ec)}});
  for (const auto& entry : results) impl->candidates.push_back(entry.endpoint());
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::string HttpServer::first_address() const {
  return impl_->candidates.empty() ? std::string() : endpoint_text(impl_->candidates.front());
}

bool HttpServer::keep_loopback_only() {
  auto& candidates = impl_->candidates;
  if (candidates.empty()) return true;
  std::erase_if(candidates,
                [](const tcp::endpoint& endpoint) { return !net::is_loopback_address(endpoint.address()); });
  return !candidates.empty();
}

std::expected<void, ServeError> HttpServer::bind() {
  auto& impl = *impl_;
  boost::system::error_code ec;
  std::string last_failure = "could not resolve to any address";
  for (const auto& endpoint : impl.candidates) {
    tcp::acceptor acceptor(impl.io);
    if (acceptor.open(endpoint.protocol(), ec)) {
      last_failure = system_error_text(ec);
      continue;
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (acceptor.bind(endpoint, ec)) {
      last_failure = system_error_text(ec);
      continue;
    }
    const auto local = acceptor.local_endpoint(ec);
    if (ec) return std::unexpected(ServeError{impl.context, {system_error_text(ec)}});
    impl.acceptor = std::move(acceptor);
    // Ctrl-C is watched from before the listening line, so a client that saw the line can
    // always stop the server cleanly.
    try {
      impl.signals = std::make_unique<asio::signal_set>(impl.io, SIGINT, SIGTERM);
    } catch (const std::exception& e) {
      return std::unexpected(ServeError{"could not watch for Ctrl-C", {e.what()}});
    }
    impl.address = endpoint_text(local);
    impl.loopback = net::is_loopback_address(local.address());
    return {};
  }
  return std::unexpected(ServeError{impl.context, {last_failure}});
}

std::expected<void, ServeError> HttpServer::listen() {
  boost::system::error_code ec;
  if (impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec))
    return std::unexpected(ServeError{impl_->context, {system_error_text(ec)}});
  return {};
}

std::expected<void, ServeError> HttpServer::serve(std::shared_ptr<HttpState> state) {
  auto& impl = *impl_;
  asio::thread_pool pool(kToolThreads);
  impl.signals->async_wait([&impl](const boost::system::error_code& ec, int) {
    if (ec) return;
    impl.begin_stop();
    // A second signal does not wait for the replies still owed.
    impl.signals->async_wait([&impl](const boost::system::error_code& again, int) {
      if (!again) impl.io.stop();
    });
  });
  asio::co_spawn(impl.io, impl.accept_loop(std::move(state), pool), asio::detached);
  impl.running = true;
  impl.io.run();
  impl.running = false;
  // Only after a second signal are tool calls still running here: they finish, so the store is
  // closed between writes.
  pool.join();
  return {};
}

}  // namespace velto::http
