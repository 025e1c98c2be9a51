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
#include <utility>
#include <vector>

#include "mcp/catalogue.hpp"
#include "mcp/dispatch.hpp"
#include "mcp/read_ahead.hpp"
#include "mcp/selection.hpp"
#include "mcp/server.hpp"
#include "platform/log.hpp"
#include "platform/memory.hpp"
#include "platform/process.hpp"
#include "util/json_reader.hpp"

namespace velto::mcp {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kLogTarget = "velto::mcp::stdio";
static_assert(kMaxLineDepth == util::kMaxJsonValueDepth, "a line nests as deep as a value may be built");
// Tool calls that wait for the store serialise on it anyway; a second lane keeps the tools
// that never take the store from queueing behind them.
constexpr std::size_t kStoreLaneThreads = 2;
constexpr std::size_t kFreeLaneThreads = 2;

struct Line {
  // Valid until the next read: the line stays in the reader's buffer, never copied.
  std::string_view text;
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
    if (consumed_ > 0) {
      buffer_.erase(0, consumed_);
      consumed_ = 0;
    }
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
            line.text = std::string_view(buffer_).substr(0, nl);
          consumed_ = nl + 1;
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
          consumed_ = buffer_.size();
          scanned_ = 0;
          return Line{buffer_, false};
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
  std::size_t consumed_ = 0;  // the line handed out last, erased at the next read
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

// What the requests being answered hold in memory is bounded, so that lines sent faster than the
// store answers cannot pile up: a line longer than kLargeLineBytes waits until no other such line
// is being read or answered, and the shorter ones share kShortLineBytesInFlight bytes. The two
// never wait for each other, so a listing does not wait behind a large slow call.
constexpr std::size_t kLargeLineBytes = 65536;
constexpr std::size_t kShortLineBytesInFlight = 262144;

class LinesInFlight {
 public:
  // Held from the moment a line may be read until it has been answered.
  class Pass {
   public:
    Pass() = default;
    Pass(LinesInFlight* lines, std::size_t bytes) : lines_(lines), bytes_(bytes) {}
    Pass(Pass&& other) noexcept
        : lines_(std::exchange(other.lines_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    Pass& operator=(Pass&& other) noexcept {
      if (this != &other) {
        release();
        lines_ = std::exchange(other.lines_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
      }
      return *this;
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass() { release(); }
    void release() {
      if (lines_ != nullptr) std::exchange(lines_, nullptr)->leave(bytes_);
    }

   private:
    LinesInFlight* lines_ = nullptr;
    std::size_t bytes_ = 0;
  };

  // Waits until the line may be read; an empty line costs nothing.
  Pass enter(std::size_t bytes) {
    if (bytes == 0) return Pass();
    std::unique_lock lock(mutex_);
    if (bytes > kLargeLineBytes) {
      left_.wait(lock, [this] { return !large_; });
      large_ = true;
    } else {
      left_.wait(lock, [&] { return short_bytes_ + bytes <= kShortLineBytesInFlight; });
      short_bytes_ += bytes;
    }
    return Pass(this, bytes);
  }

 private:
  void leave(std::size_t bytes) {
    // What a large line took stays resident in the arenas of the threads that read and answered it.
    if (bytes > kLargeLineBytes) platform::release_free_memory();
    {
      std::lock_guard lock(mutex_);
      if (bytes > kLargeLineBytes)
        large_ = false;
      else
        short_bytes_ -= bytes;
    }
    left_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable left_;
  bool large_ = false;
  std::size_t short_bytes_ = 0;
};

struct Message {
  enum class Kind { Blank, NotJson, Invalid, Request, Notification, Response, Batch };
  Kind kind = Kind::Blank;
  Json id;  // null unless a request's id
  std::string method;
  Json params;
  std::string_view refusal = kInvalidRequestMessage;  // what an Invalid one is answered
  Json elements;                                      // of a Batch
  // A tools/call's route, once the lane it runs on was chosen by it: found or null.
  std::optional<const ToolRoute*> route;
};

bool valid_id(const Json& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned(); }

bool speaks_json_rpc_2(const Json& message) {
  auto version = message.find("jsonrpc");
  return version != message.end() && version->is_string() && version->get_ref<const std::string&>() == "2.0";
}

Message classify_value(Json value) {
  Message m;
  if (!value.is_object()) {
    m.kind = Message::Kind::Invalid;
    return m;
  }
  auto id = value.find("id");
  const bool has_id = id != value.end();
  if (has_id && valid_id(*id)) m.id = *id;
  auto method = value.find("method");
  if (method == value.end()) {
    m.kind = has_id && (value.contains("result") || value.contains("error")) ? Message::Kind::Response
                                                                             : Message::Kind::Invalid;
    if (m.kind == Message::Kind::Response) m.id = nullptr;
    return m;
  }
  // A message that does not say it is JSON-RPC 2.0 is no request of it, whatever else it holds.
  if (!method->is_string() || !speaks_json_rpc_2(value)) {
    m.kind = Message::Kind::Invalid;
    return m;
  }
  m.method = method->get<std::string>();
  if (auto params = value.find("params"); params != value.end()) m.params = std::move(*params);
  if (!has_id) {
    m.kind = Message::Kind::Notification;
    return m;
  }
  m.kind = valid_id(*id) ? Message::Kind::Request : Message::Kind::Invalid;
  return m;
}

Message classify(std::string_view line) {
  Message m;
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return m;
  // Read as the client's own JSON library wrote it: a repeated key keeps its last value and a
  // number past the range of the types here is still a number, so a request is never mistaken
  // for a line that is not JSON and always answered with its own id. The limits bound what a
  // line under the cap can cost before any of it is built.
  auto parsed = util::parse_standard_json(line, kMaxLineDepth, kMaxLineValues);
  if (!parsed) {
    const util::JsonLimit limit = parsed.error().limit;
    if (limit == util::JsonLimit::None) {
      m.kind = Message::Kind::NotJson;
      return m;
    }
    // Too costly to build, but maybe JSON: read once more for nothing but its id.
    auto id = util::top_level_scalar(line, "id");
    if (!id) {
      m.kind = Message::Kind::NotJson;
      return m;
    }
    m.kind = Message::Kind::Invalid;
    if (*id && valid_id(**id)) m.id = std::move(**id);
    m.refusal = limit == util::JsonLimit::Depth ? kLineTooDeep : kLineTooManyValues;
    return m;
  }
  if (parsed->is_array()) {
    m.kind = Message::Kind::Batch;
    m.elements = std::move(*parsed);
    return m;
  }
  return classify_value(std::move(*parsed));
}

Json result_message(const Json& id, Json result) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["result"] = std::move(result);
  return out;
}

Json error_message(const Json& id, const RpcError& error) {
  Json e = Json::object();
  e["code"] = error.code;
  e["message"] = error.message;
  if (error.data) e["data"] = *error.data;
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["error"] = std::move(e);
  return out;
}

std::string line_of(const Json& message) { return util::json_text(message) + "\n"; }

Json answer(McpSession& session, const Message& request) {
  try {
    auto answer = handle_mcp_request(session, request.method, request.params, request.route);
    if (!answer) return error_message(request.id, answer.error());
    return result_message(request.id, std::move(*answer));
  } catch (...) {
    return error_message(request.id, RpcError{kInternalError, "the request could not be answered", {}});
  }
}

std::string line_too_long_line() {
  return line_of(error_message(nullptr, RpcError{kInvalidRequest, std::string(kLineTooLong), {}}));
}

Json protocol_error(const Message& m) {
  if (m.kind == Message::Kind::NotJson) return error_message(nullptr, RpcError{kParseError, "Parse error", {}});
  return error_message(m.id, RpcError{kInvalidRequest, std::string(m.refusal), {}});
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
// lines that are no messages get their protocol error and the wait goes on. No version is
// negotiated yet, so a batch is one of them.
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
      case Message::Kind::Batch:
        if (auto sent = send(line_of(protocol_error(m)), "sending pre-init ping response"); !sent) return sent;
        continue;
      case Message::Kind::Request:
        if (m.method == "ping") {
          if (auto sent = send(line_of(result_message(m.id, Json::object())), "sending pre-init ping response"); !sent)
            return sent;
          continue;
        }
        if (m.method == "initialize") return send(line_of(answer(session, m)), "sending initialize response");
        if (carries_full_meta(m.params)) {
          session.mark_opened_without_initialize();
          return send(line_of(answer(session, m)), "sending negotiated request response");
        }
        [[fallthrough]];
      default:
        return std::unexpected("expect initialized request, but received: " + describe(m));
    }
  }
}

// The answers of one batch, written as one array once the last of them is in. The batch's line
// counts as read and answered only then.
class BatchAnswers {
 public:
  BatchAnswers(Writer& writer, std::size_t count, LinesInFlight::Pass pass)
      : writer_(writer), answers_(count), left_(count), pass_(std::move(pass)) {}

  void put(std::size_t slot, Json answer) {
    std::unique_lock lock(mutex_);
    answers_[slot] = std::move(answer);
    if (--left_ > 0) return;
    Json all = Json::array();
    for (auto& one : answers_) all.push_back(std::move(one));
    answers_.clear();
    lock.unlock();
    std::string line = line_of(all);
    all = nullptr;
    pass_.release();
    writer_.post(std::move(line));
  }

 private:
  Writer& writer_;
  std::mutex mutex_;
  std::vector<Json> answers_;
  std::size_t left_;
  LinesInFlight::Pass pass_;
};

// Serves the requests of the session: each tool call on its lane, everything else at once. On
// one thread, with no lanes, every call is answered in turn as it is read.
class Service {
 public:
  Service(McpSession& session, Writer& writer, bool one_thread, std::shared_ptr<SharedStore> store)
      : session_(session), writer_(writer) {
    if (one_thread) return;
    store_lane_.emplace(kStoreLaneThreads);
    free_lane_.emplace(kFreeLaneThreads);
    read_ahead_.emplace(std::move(store));
  }

  // Waits for the calls in flight: they are answered before the store can close.
  ~Service() {
    if (store_lane_) store_lane_->join();
    if (free_lane_) free_lane_->join();
    read_ahead_.reset();
  }

  void serve(LineReader& reader) {
    while (auto line = reader.next()) {
      if (line->too_long) {
        writer_.post(line_too_long_line());
        continue;
      }
      LinesInFlight::Pass pass = in_flight_.enter(line->text.size());
      Message m = classify(line->text);
      switch (m.kind) {
        case Message::Kind::Blank:
        case Message::Kind::Notification:
        case Message::Kind::Response:
          break;
        case Message::Kind::NotJson:
        case Message::Kind::Invalid:
          writer_.post(line_of(protocol_error(m)));
          break;
        case Message::Kind::Batch:
          serve_batch(std::move(m.elements), std::move(pass));
          break;
        case Message::Kind::Request:
          if (m.method != "tools/call") {
            writer_.post(line_of(answer(session_, m)));
            break;
          }
          call(std::move(m), [this, pass = std::move(pass)](Json answer) mutable {
            std::string line = line_of(answer);
            answer = nullptr;
            pass.release();
            writer_.post(std::move(line));
          });
          break;
      }
    }
  }

 private:
  // Runs a tool call on its lane and hands its answer on; the request, arguments and all, is gone
  // by the time `done` runs.
  template <class Done>
  void call(Message request, Done done) {
    const ToolRoute* route = called_tool_route(session_, request.params);
    request.route = route;
    const bool free = route != nullptr && route->definition != nullptr && !route->definition->needs_store;
    if (!store_lane_) {
      Json answered = answer(session_, request);
      request = Message{};
      done(std::move(answered));
      return;
    }
    if (!free) read_ahead_->call_began();
    boost::asio::post(free ? *free_lane_ : *store_lane_,
                      [this, free, request = std::move(request), done = std::move(done)]() mutable {
                        Json answered = answer(session_, request);
                        request = Message{};
                        done(std::move(answered));
                        if (!free) read_ahead_->call_ended();
                      });
  }

  // A batch is a protocol of 2025-03-26 alone; under every other version it is refused whole.
  // Its answers come back as one array, without any for its notifications and responses.
  void serve_batch(Json elements, LinesInFlight::Pass pass) {
    if (!session_.accepts_batches() || elements.empty()) {
      Message refused;
      refused.kind = Message::Kind::Invalid;
      writer_.post(line_of(protocol_error(refused)));
      return;
    }
    std::vector<Message> messages;
    messages.reserve(elements.size());
    for (auto& element : elements) messages.push_back(classify_value(std::move(element)));
    elements = nullptr;
    std::size_t count = 0;
    for (const auto& m : messages)
      if (m.kind != Message::Kind::Notification && m.kind != Message::Kind::Response) ++count;
    if (count == 0) return;
    auto answers = std::make_shared<BatchAnswers>(writer_, count, std::move(pass));
    std::size_t slot = 0;
    for (auto& m : messages) {
      switch (m.kind) {
        case Message::Kind::Notification:
        case Message::Kind::Response:
          continue;
        case Message::Kind::Request:
          if (m.method == "tools/call") {
            call(std::move(m), [answers, at = slot](Json answer) { answers->put(at, std::move(answer)); });
          } else {
            answers->put(slot, answer(session_, m));
          }
          break;
        default:
          answers->put(slot, protocol_error(m));
          break;
      }
      ++slot;
    }
  }

  McpSession& session_;
  Writer& writer_;
  LinesInFlight in_flight_;
  std::optional<boost::asio::thread_pool> store_lane_;
  std::optional<boost::asio::thread_pool> free_lane_;
  // Stopped once the lanes are joined, before the store can close.
  std::optional<ReadAhead> read_ahead_;
};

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
    Service service(session, writer, options.one_thread, server.store);
    service.serve(reader);
  }
  writer.stop();
  return {};
}

std::expected<void, std::string> serve_stdio(std::shared_ptr<SharedStore> store, const ServerOptions& options) {
  std::optional<ToolSelection> selection;
  if (options.tools) {
    selection = parse_tool_selection(*options.tools);
    if (selection->kind == ToolSelection::Kind::Failure) return std::unexpected(std::move(selection->message));
  }
  MemoryServer server = build_memory_server(std::move(store), options, selection);
  platform::map_large_blocks_apart();
  return serve_mcp_stream(server, STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace velto::mcp
