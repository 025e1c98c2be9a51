#include "mcp/stdio.hpp"

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "mcp/catalogue.hpp"
#include "mcp/dispatch.hpp"
#include "mcp/selection.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "util/json_reader.hpp"

namespace velto::mcp {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kLogTarget = "velto::mcp::stdio";
// Tool calls that wait for the store serialise on it anyway; a second lane keeps the tools
// that never take the store from queueing behind them.
constexpr std::size_t kStoreLaneThreads = 2;
constexpr std::size_t kFreeLaneThreads = 2;

bool takes_no_store(std::string_view tool) {
  const ToolDefinition* definition = find_tool_definition(tool);
  return definition != nullptr && !definition->needs_store;
}

struct Line {
  std::string text;
  // Longer than kMaxLineBytes: `text` is empty and the rest of the line is read away unkept.
  bool too_long = false;
};

class LineReader {
 public:
  // Reserved once: the buffer never holds more than one line's cap and one chunk, and never
  // moves while it fills.
  explicit LineReader(int fd) : fd_(fd) { buffer_.reserve(kMaxLineBytes + kChunkBytes); }

  // The next line without its line feed; nothing at the end of input or on a read failure. A
  // line past the cap is reported as soon as the cap is passed, so a line without an end costs
  // no more memory than one at the cap.
  std::optional<Line> next() {
    for (;;) {
      if (skipping_) {
        if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
          buffer_.erase(0, nl + 1);
          skipping_ = false;
        } else {
          buffer_.clear();
        }
      }
      if (!skipping_) {
        if (auto nl = buffer_.find('\n', scanned_); nl != std::string::npos) {
          Line line;
          if (nl > kMaxLineBytes)
            line.too_long = true;
          else
            line.text = buffer_.substr(0, nl);
          buffer_.erase(0, nl + 1);
          scanned_ = 0;
          return line;
        }
        scanned_ = buffer_.size();
        if (buffer_.size() > kMaxLineBytes) {
          buffer_.clear();
          scanned_ = 0;
          skipping_ = true;
          return Line{{}, true};
        }
        if (eof_) {
          if (buffer_.empty()) return std::nullopt;
          Line line{std::move(buffer_), false};
          buffer_.clear();
          scanned_ = 0;
          return line;
        }
      } else if (eof_) {
        return std::nullopt;
      }
      char chunk[kChunkBytes];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        eof_ = true;
      }
    }
  }

 private:
  static constexpr std::size_t kChunkBytes = 65536;
  int fd_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool skipping_ = false;
  bool eof_ = false;
};

// The one owner of standard output: lines handed to it are written whole, one at a time.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}
  ~Writer() { stop(); }

  // Writes at once on the calling thread (the handshake, before the writer thread runs).
  std::expected<void, std::string> write_now(const std::string& line) {
    if (platform::write_all(fd_, line)) return {};
    return std::unexpected(std::string(std::strerror(errno)));
  }

  void start() {
    thread_ = std::thread([this] { run(); });
  }

  // Before start(), or with none, written at once on the calling thread.
  void post(std::string line) {
    if (!thread_.joinable()) {
      if (!failed_ && !platform::write_all(fd_, line)) failed_ = true;
      return;
    }
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(line));
    }
    ready_.notify_one();
  }

  // Writes what is queued, then ends the thread.
  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }

 private:
  void run() {
    platform::block_sigpipe_on_this_thread();
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::string line = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      // A client that closed its end loses its answers; the service ends with its input.
      if (!failed_ && !platform::write_all(fd_, line)) failed_ = true;
      lock.lock();
    }
  }

  int fd_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  bool failed_ = false;
  std::thread thread_;
};

struct Message {
  enum class Kind { Blank, NotJson, Invalid, Request, Notification, Response };
  Kind kind = Kind::Blank;
  Json id;  // null unless a request's id
  std::string method;
  Json params;
};

bool valid_id(const Json& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned(); }

Message classify(const std::string& line) {
  Message m;
  if (line.find_first_not_of(" \t\r") == std::string::npos) return m;
  // Read as the client's own JSON library wrote it: a repeated key keeps its last value and a
  // number past the range of the types here is still a number, so a request is never mistaken
  // for a line that is not JSON and always answered with its own id.
  auto parsed = util::parse_standard_json(line);
  if (!parsed) {
    m.kind = Message::Kind::NotJson;
    return m;
  }
  Json& value = *parsed;
  if (!value.is_object()) {
    m.kind = Message::Kind::Invalid;
    return m;
  }
  auto method = value.find("method");
  const bool has_id = value.contains("id");
  if (method == value.end()) {
    m.kind = has_id && (value.contains("result") || value.contains("error")) ? Message::Kind::Response
                                                                             : Message::Kind::Invalid;
    if (m.kind == Message::Kind::Invalid && has_id && valid_id(value["id"])) m.id = value["id"];
    return m;
  }
  if (!method->is_string()) {
    m.kind = Message::Kind::Invalid;
    if (has_id && valid_id(value["id"])) m.id = value["id"];
    return m;
  }
  m.method = method->get<std::string>();
  if (auto params = value.find("params"); params != value.end()) m.params = std::move(*params);
  if (!has_id) {
    m.kind = Message::Kind::Notification;
    return m;
  }
  if (!valid_id(value["id"])) {
    m.kind = Message::Kind::Invalid;
    return m;
  }
  m.kind = Message::Kind::Request;
  m.id = value["id"];
  return m;
}

std::string result_line(const Json& id, Json result) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["result"] = std::move(result);
  return util::json_text(out) + "\n";
}

std::string error_line(const Json& id, const RpcError& error) {
  Json e = Json::object();
  e["code"] = error.code;
  e["message"] = error.message;
  if (error.data) e["data"] = *error.data;
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["error"] = std::move(e);
  return util::json_text(out) + "\n";
}

std::string answer_line(McpSession& session, const Message& request) {
  try {
    auto answer = handle_mcp_request(session, request.method, request.params);
    if (!answer) return error_line(request.id, answer.error());
    return result_line(request.id, std::move(*answer));
  } catch (...) {
    return error_line(request.id, RpcError{kInternalError, "the request could not be answered", {}});
  }
}

std::string line_too_long_line() {
  return error_line(nullptr, RpcError{kInvalidRequest, std::string(kLineTooLong), {}});
}

std::string protocol_error_line(const Message& m) {
  if (m.kind == Message::Kind::NotJson) return error_line(nullptr, RpcError{kParseError, "Parse error", {}});
  return error_line(m.id, RpcError{kInvalidRequest, "Invalid Request", {}});
}

std::string describe(const Message& m) {
  switch (m.kind) {
    case Message::Kind::Notification:
      return "notification " + m.method;
    case Message::Kind::Response:
      return "response";
    case Message::Kind::Request:
      return "request " + m.method + " (id " + util::json_text(m.id) + ")";
    default:
      return "message";
  }
}

// Waits for the message that opens the session and answers it. Pings are answered on the way;
// lines that are no messages get their protocol error and the wait goes on.
std::expected<void, std::string> handshake(McpSession& session, LineReader& reader, Writer& writer) {
  auto send = [&](const std::string& line, std::string_view step) -> std::expected<void, std::string> {
    auto written = writer.write_now(line);
    if (!written) return std::unexpected("Send message error " + written.error() + ", when " + std::string(step));
    return {};
  };
  for (;;) {
    auto line = reader.next();
    if (!line) return std::unexpected(std::string("connection closed: initialize request"));
    if (line->too_long) {
      if (auto sent = send(line_too_long_line(), "sending the answer to a line too long"); !sent) return sent;
      continue;
    }
    Message m = classify(line->text);
    switch (m.kind) {
      case Message::Kind::Blank:
        continue;
      case Message::Kind::NotJson:
      case Message::Kind::Invalid:
        if (auto sent = send(protocol_error_line(m), "sending pre-init ping response"); !sent) return sent;
        continue;
      case Message::Kind::Request:
        if (m.method == "ping") {
          if (auto sent = send(result_line(m.id, Json::object()), "sending pre-init ping response"); !sent) return sent;
          continue;
        }
        if (m.method == "initialize") return send(answer_line(session, m), "sending initialize response");
        if (carries_full_meta(m.params)) {
          session.mark_opened_without_initialize();
          return send(answer_line(session, m), "sending negotiated request response");
        }
        [[fallthrough]];
      default:
        return std::unexpected("expect initialized request, but received: " + describe(m));
    }
  }
}

}  // namespace

std::expected<void, std::string> serve_mcp_stream(MemoryServer& server, int in_fd, int out_fd, StreamOptions options) {
  platform::block_sigpipe_on_this_thread();
  McpSession session(server);
  LineReader reader(in_fd);
  Writer writer(out_fd);
  if (auto opened = handshake(session, reader, writer); !opened) return opened;
  platform::log_event(platform::LogLevel::Info, kLogTarget, "Service initialized as server");

  if (!options.one_thread) writer.start();
  {
    std::optional<boost::asio::thread_pool> store_lane, free_lane;
    if (!options.one_thread) {
      store_lane.emplace(kStoreLaneThreads);
      free_lane.emplace(kFreeLaneThreads);
    }
    while (auto line = reader.next()) {
      if (line->too_long) {
        writer.post(line_too_long_line());
        continue;
      }
      Message m = classify(line->text);
      switch (m.kind) {
        case Message::Kind::Blank:
        case Message::Kind::Notification:
        case Message::Kind::Response:
          continue;
        case Message::Kind::NotJson:
        case Message::Kind::Invalid:
          writer.post(protocol_error_line(m));
          continue;
        case Message::Kind::Request:
          break;
      }
      if (m.method != "tools/call" || options.one_thread) {
        writer.post(answer_line(session, m));
        continue;
      }
      const Json* name = m.params.is_object() && m.params.contains("name") ? &m.params["name"] : nullptr;
      const bool free = name != nullptr && name->is_string() && takes_no_store(name->get_ref<const std::string&>());
      boost::asio::post(free ? *free_lane : *store_lane,
                        [&session, &writer, request = std::move(m)] { writer.post(answer_line(session, request)); });
    }
    // Calls in flight finish and are answered before the store can close.
    if (store_lane) store_lane->join();
    if (free_lane) free_lane->join();
  }
  writer.stop();
  return {};
}

std::expected<void, std::string> serve_stdio(std::shared_ptr<SharedStore> store, const ServerOptions& options) {
  if (options.tools) {
    ToolSelection selection = parse_tool_selection(*options.tools);
    if (selection.kind == ToolSelection::Kind::Failure) return std::unexpected(std::move(selection.message));
  }
  MemoryServer server = build_memory_server(std::move(store), options);
  return serve_mcp_stream(server, STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace velto::mcp
