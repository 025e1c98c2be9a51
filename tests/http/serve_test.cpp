// The HTTP API through the real binary on 127.0.0.1 with a port chosen by the system.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "http/http_client.hpp"
#include "http/request.hpp"
#include "store/sqlite.hpp"
#include "support/cli_sandbox.hpp"
#include "support/long_log.hpp"
#include "support/other_user.hpp"
#include "support/speed_switches.hpp"
#include "support/timing.hpp"
#include "support/tool_names.hpp"
#include "support/unwritable_store.hpp"

namespace velto::testing {
namespace serve_test {

using Json = nlohmann::ordered_json;

constexpr std::string_view kListening = "velto serve: listening on http://";

class Server {
 public:
  // `data` empty: the sandbox's data directory.
  explicit Server(const CliSandbox& box, std::string bind = "127.0.0.1:0", RunOptions options = {},
                  const std::filesystem::path& data = {}) {
    options.cwd = box.work();
    options.env.insert(options.env.begin(), {"HOME", box.home().string()});
    child_ = std::make_unique<VeltoChild>(
        std::vector<std::string>{"--data-dir", (data.empty() ? box.data() : data).string(), "serve", "--bind", bind},
        options);
    while (auto line = child_->read_stderr_line()) {
      lines_.push_back(*line);
      if (line->starts_with(kListening)) {
        const auto address = line->substr(kListening.size());
        port_ = std::stoi(address.substr(address.rfind(':') + 1));
        break;
      }
    }
  }
  ~Server() {
    if (child_) child_->signal(SIGTERM);
  }
  int port() const { return port_; }
  const std::vector<std::string>& lines() const { return lines_; }
  VeltoChild& child() { return *child_; }

 private:
  std::unique_ptr<VeltoChild> child_;
  std::vector<std::string> lines_;
  int port_ = 0;
};

Json body_of(const RawReply& reply) {
  try {
    return Json::parse(reply.body);
  } catch (...) {
    ADD_FAILURE() << "not JSON: " << reply.bytes;
    return nullptr;
  }
}

std::string error_code(const RawReply& reply) { return body_of(reply)["error"]["code"].get<std::string>(); }
std::string error_message(const RawReply& reply) { return body_of(reply)["error"]["message"].get<std::string>(); }

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GT(server_.port(), 0) << "no listening line"; }
  CliSandbox box_;
  Server server_{box_};
};

TEST_F(ServeTest, AnnouncesTheReplicationNoteThenThePortChosen) {
  ASSERT_EQ(server_.lines().size(), 2u);
  EXPECT_EQ(server_.lines()[0],
            "velto serve: cloud replication is not configured, so only the HTTP API is running; run `velto cloud "
            "config set` to replicate as well");
  EXPECT_TRUE(server_.lines()[1].starts_with("velto serve: listening on http://127.0.0.1:"));
  EXPECT_EQ(server_.lines()[1].find("loopback"), std::string::npos);
}

TEST_F(ServeTest, HealthAndToolsWithExactlyThreeHeaders) {
  const auto health = exchange(server_.port(), get("/health?x=1"));
  ASSERT_EQ(health.status, 200) << health.bytes;
  const auto head = health.bytes.substr(0, health.bytes.find("\r\n\r\n"));
  EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(health.body.size()) + "\r\nConnection: close");
  EXPECT_EQ(body_of(health)["status"], "ok");
  EXPECT_TRUE(body_of(health)["version"].get<std::string>().ends_with(", schema 29)"));

  const auto tools = exchange(server_.port(), get("/tools"));
  ASSERT_EQ(tools.status, 200);
  EXPECT_EQ(body_of(tools)["tools"], Json(catalogue_tool_names()));
}

TEST_F(ServeTest, RoutesAndMethods) {
  struct Case {
    std::string request;
    int status;
    std::string code;
    std::string message;  // empty: not checked
  };
  const std::string kEndpoints = "the endpoints are GET /health, GET /tools and POST /tools/<name>";
  const std::vector<Case> cases = {
      {get("/health/"), 404, "not_found", "no endpoint or tool is named /health/"},
      {get("/Health"), 404, "not_found", "no endpoint or tool is named /Health"},
      {"HEAD /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405, "method_not_allowed", kEndpoints},
      {"get /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405, "method_not_allowed", kEndpoints},
      {post("/tools/mem_save", "{}").replace(0, 5, "PUT "), 405, "method_not_allowed", kEndpoints},
      {post("/tools", ""), 404, "not_found", "no endpoint or tool is named /tools"},
      {post("/tools/", ""), 404, "not_found", "no endpoint or tool is named "},
      {post("/health", ""), 404, "not_found", "no endpoint or tool is named /health"},
      {post("/tools/mem%5Fsave", "{}"), 404, "not_found", "no endpoint or tool is named mem%5Fsave"},
      {post("/tools/mem_stats", "null"), 400, "invalid_request", "the request body must be a JSON object"},
      {post("/tools/mem_stats", "[]"), 400, "invalid_request", "the request body must be a JSON object"},
      {post("/tools/mem_stats", "42"), 400, "invalid_request", "the request body must be a JSON object"},
      {"GET /health\r\n\r\n", 200, "", ""},
      {"GET  /health HTTP/1.1\r\n\r\n", 400, "invalid_request", "the request line is malformed"},
      {"POST /tools/mem_stats HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", 400, "invalid_request",
       "the Content-Length is not a number"},
      {"POST /tools/mem_stats HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 400, "invalid_request",
       "the request body must carry Content-Length; chunked transfer encoding is not supported"},
      {"POST /tools/mem_stats HTTP/1.1\r\nContent-Length: 8388609\r\n\r\n", 400, "invalid_request",
       "the request body is too large"},
      {"POST /tools/mem_stats HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + std::string(50, 'a'), 400, "invalid_request",
       "the request body ended before Content-Length bytes"},
  };
  for (const auto& c : cases) {
    const auto reply = exchange(server_.port(), c.request);
    EXPECT_EQ(reply.status, c.status) << c.request << "\n" << reply.bytes;
    if (c.code.empty() || reply.status != c.status) continue;
    EXPECT_EQ(error_code(reply), c.code) << c.request;
    if (!c.message.empty()) {
      EXPECT_EQ(error_message(reply), c.message) << c.request;
    }
  }
  const auto blanks = exchange(server_.port(), post("/tools/mem_stats", "   "));
  EXPECT_EQ(blanks.status, 400);
  EXPECT_TRUE(error_message(blanks).starts_with("the request body is not JSON: ")) << blanks.body;
  EXPECT_NE(error_message(blanks).find("line 1"), std::string::npos) << blanks.body;
  const auto unknown = exchange(server_.port(), post("/tools/mem_stats", R"({"bogus":1})"));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_TRUE(error_message(unknown).starts_with("the arguments are not valid: ")) << unknown.body;
  EXPECT_NE(error_message(unknown).find("bogus"), std::string::npos) << unknown.body;
}

// A body within the size limit can hold millions of values, each costing far more memory than its
// bytes: past the budget it is refused before anything of it is built. Past the budget by one:
// the object, the member x and the array, then the units.
TEST_F(ServeTest, ABodyTooCostlyToReadIsRefused) {
  auto body = [](std::size_t units) {
    std::string text = R"({"x":[)";
    for (std::size_t i = 0; i < units; ++i) text.append(i == 0 ? "[]" : ",[]");
    return text + "]}";
  };
  const auto refused = exchange(server_.port(), post("/tools/mem_stats", body(http::kMaxBodyValues - 2)));
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(error_code(refused), "invalid_request");
  EXPECT_EQ(error_message(refused), http::kBodyTooManyValues);
  const auto read = exchange(server_.port(), post("/tools/mem_stats", body(http::kMaxBodyValues - 3)));
  EXPECT_EQ(read.status, 400) << read.body;
  EXPECT_TRUE(error_message(read).starts_with("the arguments are not valid: unknown field `x`")) << read.body;
  const auto deep =
      exchange(server_.port(), post("/tools/mem_stats", std::string(4000000, '[') + std::string(4000000, ']')));
  EXPECT_EQ(deep.status, 400);
  EXPECT_TRUE(error_message(deep).starts_with("the request body is not JSON: recursion limit exceeded")) << deep.body;
}

// The body is the whole text to read: a value with anything but white space after it, a NUL
// included, is not JSON, while white space after it is.
TEST_F(ServeTest, BytesAfterTheBodysValueMakeItNotJson) {
  using namespace std::string_literals;
  const std::string refused[] = {"123\0"s, "{}\0"s, "{}\0xyz"s, "{} x", "{}{}", "[]x", "\"a\"\0b"s, "1 2", "\0{}"s};
  for (const auto& body : refused) {
    const auto reply = exchange(server_.port(), post("/tools/mem_stats", body));
    EXPECT_EQ(reply.status, 400) << ::testing::PrintToString(body) << "\n" << reply.bytes;
    if (reply.status != 400) continue;
    EXPECT_EQ(error_code(reply), "invalid_request");
    EXPECT_TRUE(error_message(reply).starts_with("the request body is not JSON: ")) << reply.body;
  }
  const auto spaced = exchange(server_.port(), post("/tools/mem_stats", "{} \r\n\t"));
  EXPECT_EQ(spaced.status, 200) << spaced.body;
}

// A title cut inside an emoji arrives as a lone surrogate escape, which standard parsers read: it
// is stored as U+FFFD rather than refused.
TEST_F(ServeTest, ALoneSurrogateIsStoredAsReplacement) {
  const auto saved = exchange(
      server_.port(), post("/tools/mem_save", R"({"title":"deploy notes \ud83d","content":"cut \udc00 here"})"));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(body_of(saved)["observation"]["title"], "deploy notes \xEF\xBF\xBD");
}

// A terminal honouring 8-bit controls acts on U+009B (CSI) as on ESC [: the reply writes every C1
// control of a stored text as an escape, like the C0 ones and DEL.
TEST_F(ServeTest, ControlCharactersLeaveTheReplyEscaped) {
  const auto saved = exchange(
      server_.port(), post("/tools/mem_save", R"({"title":"red alert","content":"red \u009b31m alert\u007f"})"));
  ASSERT_EQ(saved.status, 200) << saved.body;
  const Json id = body_of(saved)["observation"]["id"];
  const auto got = exchange(server_.port(), post("/tools/mem_get_observation", Json{{"id", id}}.dump()));
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body.find("\xC2\x9B"), std::string::npos) << got.body;
  EXPECT_EQ(got.body.find('\x7F'), std::string::npos) << got.body;
  EXPECT_NE(got.body.find(R"(red \u009b31m alert\u007f)"), std::string::npos) << got.body;
  EXPECT_EQ(body_of(got)["observation"]["content"],
            "red \xC2\x9B"
            "31m alert\x7F");
}

TEST_F(ServeTest, HeadLimitAtItsBoundary) {
  const auto padded = [](std::size_t head_size) {
    std::string head = "GET /health HTTP/1.1\r\nX-Pad: ";
    head.append(head_size - head.size(), 'a');
    return head + "\r\n\r\n";
  };
  EXPECT_EQ(exchange(server_.port(), padded(16384)).status, 200);
  const auto refused = exchange(server_.port(), padded(16385));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(error_message(refused), "the request headers are too large");
  // Lone line feeds never end the head: past the limit the request is refused.
  const auto lone = exchange(server_.port(), "GET /health HTTP/1.1\n" + std::string(17000, 'a') + "\n\n");
  EXPECT_EQ(error_message(lone), "the request headers are too large");
}

TEST_F(ServeTest, ClientsThatGiveUpGetNoReply) {
  EXPECT_TRUE(exchange(server_.port(), "").closed_without_reply);
  EXPECT_TRUE(exchange(server_.port(), "GET /health HTTP/1.1\r\nHost: 127.").closed_without_reply);
}

TEST_F(ServeTest, ASilentClientTimesOut) {
  const auto start = std::chrono::steady_clock::now();
  const auto reply = exchange(server_.port(), "POST /tools/mem_stats HTTP/1.1\r\nContent-Length: 100\r\n\r\nab",
                              /*shut_write=*/false);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reply.status, 408);
  EXPECT_EQ(error_message(reply), "the request did not arrive in full in time");
  EXPECT_GE(waited, std::chrono::seconds(9));
}

TEST_F(ServeTest, BrowsersAreRefused) {
  const auto origin = exchange(server_.port(), get("/health", "Origin: http://evil.example\r\n"));
  EXPECT_EQ(origin.status, 403);
  EXPECT_EQ(error_code(origin), "origin_not_allowed");
  const auto rebound = exchange(server_.port(), "GET /health HTTP/1.1\r\nHost: evil.example:7437\r\n\r\n");
  EXPECT_EQ(rebound.status, 403);
  EXPECT_EQ(error_code(rebound), "host_not_allowed");
  EXPECT_EQ(exchange(server_.port(), "GET /health HTTP/1.1\r\nHost: localhost:7437\r\n\r\n").status, 200);
  const std::string plain_post =
      "POST /tools/mem_stats HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}";
  const auto form = exchange(server_.port(), plain_post);
  EXPECT_EQ(form.status, 403);
  EXPECT_EQ(error_code(form), "content_type_not_json");
  const std::string with_charset =
      "POST /tools/mem_stats HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: Application/JSON; charset=utf-8\r\n"
      "Content-Length: 2\r\n\r\n{}";
  EXPECT_NE(exchange(server_.port(), with_charset).status, 403);
}

TEST_F(ServeTest, OneConnectionOverTheLimitIsRefusedAtOnce) {
  std::vector<int> held;
  for (int i = 0; i < 128; ++i) {
    const int fd = connect_loopback(server_.port());
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  // Let the accept loop take all 128 before the extra one arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  const auto refused = exchange(server_.port(), get("/health"));
  // Refused on the accepting step, not once a held connection's 10 s for its request run out.
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            testing::halfway(std::chrono::seconds(0), std::chrono::seconds(0), std::chrono::seconds(10)));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(error_code(refused), "too_many_connections");
  EXPECT_EQ(error_message(refused), "the server is serving as many connections as it allows; retry");
  // One of the 128 finishes: the next connection is served again.
  send_all(held.back(), get("/health"));
  EXPECT_EQ(read_reply(held.back(), testing::kHangGuard.count()).status, 200);
  ::close(held.back());
  held.pop_back();
  // Until the server has seen that one end, a connection may still be refused.
  EXPECT_TRUE(testing::eventually([&] { return exchange(server_.port(), get("/health")).status == 200; }));
  for (int fd : held) ::close(fd);
}

// Another process left the write-ahead log long and folds nothing in itself: the server empties it
// between requests, and everything written is in the database.
TEST_F(ServeTest, EmptiesAWriteAheadLogOthersLeftLong) {
  lengthen_log(box_.database());
  const bool keeper = testing::switch_on("VELTO_LOG_KEEPER");
  if (keeper) {
    EXPECT_EQ(wait_for_empty_log(box_.database()), 0u);
  }
  EXPECT_EQ(ballast_rows(box_.database()), kLongLogRows);
  const auto saved = exchange(server_.port(), post("/tools/mem_save", R"({"title":"after","content":"the log"})"));
  EXPECT_EQ(saved.status, 200) << saved.bytes;
  // Without the keeper only SQLite's own checkpoints fold it, and they never empty it.
  if (!keeper) {
    EXPECT_GT(store::log_file_size(box_.database()), 0u);
  }
}

TEST_F(ServeTest, CtrlCEndsWithSuccess) {
  server_.child().signal(SIGINT);
  EXPECT_EQ(server_.child().wait(), 0);
}

// The queues of one loopback connection as /proc/net/tcp shows them: what the peer has not
// acknowledged yet (tx) and what arrived but was not read yet (rx).
struct Queues {
  bool found = false;
  unsigned long tx = 0;
  unsigned long rx = 0;
};

Queues loopback_queues(int local_port, int remote_port) {
  char local[32], remote[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", local_port);
  std::snprintf(remote, sizeof remote, "0100007F:%04X", remote_port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    char sl[16], la[32], ra[32], st[8];
    unsigned long tx = 0, rx = 0;
    if (std::sscanf(line.c_str(), "%15s %31s %31s %7s %lx:%lx", sl, la, ra, st, &tx, &rx) != 6) continue;
    if (std::string_view(la) == local && std::string_view(ra) == remote) return {true, tx, rx};
  }
  return {};
}

int local_port_of(int fd) {
  sockaddr_in addr{};
  socklen_t size = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  return ntohs(addr.sin_port);
}

// The server has read everything the client sent: the client's bytes were all acknowledged and
// none waits unread on the server's side.
bool server_read_all(int server_port, int client_fd) {
  const int client_port = local_port_of(client_fd);
  const Queues client = loopback_queues(client_port, server_port);
  const Queues server = loopback_queues(server_port, client_port);
  return client.found && server.found && client.tx == 0 && server.rx == 0;
}

// A request the server has read is answered although SIGTERM came while it ran, and the server
// then ends with success; a request only half sent by then is closed unanswered. The store's
// write lock, held here, keeps the tool call running until the listener is seen closed.
TEST(ServeStop, ARequestAlreadyReadIsAnsweredAfterSigterm) {
  CliSandbox box;
  Server server(box);
  ASSERT_GT(server.port(), 0);
  ASSERT_EQ(
      exchange(server.port(), post("/tools/mem_save", R"({"title":"first","content":"makes the tables"})")).status,
      200);
  auto holder = store::Db::open(box.database().string(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));

  const int partial = connect_loopback(server.port());
  ASSERT_GE(partial, 0);
  send_all(partial, "POST /tools/mem_save HTTP/1.1\r\nContent-Length: 40\r\n\r\n{\"title\":");
  const int inflight = connect_loopback(server.port());
  ASSERT_GE(inflight, 0);
  send_all(inflight, post("/tools/mem_save", R"({"title":"in flight","content":"stored while stopping"})"));
  ASSERT_TRUE(eventually([&] { return server_read_all(server.port(), inflight); }));

  server.child().signal(SIGTERM);
  // Once nothing is accepted any more, the server has taken the signal while the call still waits.
  ASSERT_TRUE(eventually([&] {
    const int probe = connect_loopback(server.port());
    if (probe >= 0) ::close(probe);
    return probe < 0;
  }));
  ASSERT_TRUE(holder->exec("ROLLBACK"));

  const auto reply = read_reply(inflight, kHangGuard.count());
  ::close(inflight);
  EXPECT_FALSE(reply.closed_without_reply);
  // 503 only when the store's busy time ran out on a very slow machine: answered either way.
  EXPECT_TRUE(reply.status == 200 || reply.status == 503) << reply.bytes;
  EXPECT_TRUE(read_reply(partial, kHangGuard.count()).closed_without_reply);
  ::close(partial);
  EXPECT_EQ(server.child().wait(), 0);
  if (reply.status == 200) {
    const auto listed = box.run({"search", "in flight"});
    EXPECT_NE(listed.out.find("stored while stopping"), std::string::npos) << listed.out << listed.err;
  }
}

// A store on a read-only mount is served for reading: the notices say so, the tools that only read
// answer, a save answers the read-only text, and no worker that writes runs beside it. Before,
// `velto serve` exited 1 before listening.
TEST(ServeCommand, AStoreThatCannotBeWrittenIsServedForReading) {
  CliSandbox box;
  ASSERT_EQ(box.run({"save", "Frobnicator widget", "the frobnicator keeps its widget"}).status, 0);
  ReadOnlyView view(box.data(), box.root() / "view");
  if (!view.ready()) GTEST_SKIP() << view.why_not();
  Server server(box, "127.0.0.1:0", {}, view.path());
  ASSERT_GT(server.port(), 0) << server.child().rest_of_stderr();
  ASSERT_EQ(server.lines().size(), 3u);
  EXPECT_EQ(server.lines()[0], "velto: the store " + (view.path() / "velto.db").string() +
                                   " is read-only here, so it is read without being written");
  EXPECT_EQ(server.lines()[1],
            "velto serve: the store is read without being written here, so only the HTTP API is running, without "
            "cloud replication, and the tools that write change nothing");

  EXPECT_EQ(body_of(exchange(server.port(), get("/tools")))["tools"], Json(catalogue_tool_names()));
  const auto found = exchange(server.port(), post("/tools/mem_search", R"({"query":"frobnicator","project":"work"})"));
  ASSERT_EQ(found.status, 200) << found.bytes;
  EXPECT_EQ(body_of(found)["results"][0]["title"], "Frobnicator widget");
  const auto saved =
      exchange(server.port(), post("/tools/mem_save", R"({"title":"T","content":"C","project":"work"})"));
  EXPECT_EQ(saved.status, 400) << saved.bytes;
  EXPECT_EQ(error_message(saved), "the store in " + view.path().string() +
                                      " is read-only here, so nothing could be written and nothing was changed");
  for (const std::string& name : thread_names(server.child().pid())) EXPECT_FALSE(name.starts_with("velto-")) << name;
}

// A listening socket of the test's own holds the port: the refusal is what is reported, and it
// comes before the workers start.
// A client of its own process, so that it can run as another user: sends its standard input to
// the address and prints everything the server sends back until it closes.
constexpr const char* kClientScript = R"py(
import socket, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])))
s.sendall(sys.stdin.buffer.read())
s.shutdown(socket.SHUT_WR)
out = b""
try:
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        out += chunk
except ConnectionResetError:
    pass
sys.stdout.buffer.write(out)
)py";

RawReply reply_of(const VeltoRun& run) {
  RawReply reply;
  EXPECT_EQ(run.status, 0) << run.err;
  reply.bytes = run.out;
  reply.closed_without_reply = run.out.empty();
  if (run.out.size() > 12) reply.status = std::stoi(run.out.substr(9, 3));
  if (const auto blank = run.out.find("\r\n\r\n"); blank != std::string::npos) reply.body = run.out.substr(blank + 4);
  return reply;
}

RawReply exchange_as(bool nobody, const std::string& host, int port, const std::string& bytes) {
  const std::vector<std::string> args{"-I", "-c", kClientScript, host, std::to_string(port)};
  RunOptions options{.stdin_text = bytes};
  return reply_of(nobody ? OtherUser::run_program("/usr/bin/python3", args, options)
                         : run_program("/usr/bin/python3", args, options));
}

std::int64_t memory_count(const CliSandbox& box) {
  const auto stats = box.run({"stats"});
  EXPECT_EQ(stats.status, 0) << stats.err;
  return report_of(stats)["total_observations"].get<std::int64_t>();
}

// Any local user reaches the loopback: without a token, only the user the server runs as is
// answered, on IPv4 and IPv6 alike, and another user's request is never read.
TEST(ServeUsers, AnotherUserIsRefusedBeforeItsRequestIsRead) {
  if (const auto why = OtherUser::why_not()) GTEST_SKIP() << *why;
  CliSandbox box;
  for (const std::string host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    Server server(box, host == "::1" ? "[::1]:0" : host + ":0");
    ASSERT_GT(server.port(), 0);
    const auto saved = exchange_as(false, host, server.port(),
                                   post("/tools/mem_save", R"({"title":"vault password","content":"hunter2"})"));
    ASSERT_EQ(saved.status, 200) << saved.bytes;
    const std::int64_t before = memory_count(box);

    const std::string search = post("/tools/mem_search", R"({"query":"password","all_projects":true})");
    const std::string requests[] = {
        search,
        post("/tools/mem_save", R"({"title":"planted","content":"by another user"})"),
        post("/tools/mem_delete", R"({"id":1})"),
        get("/health"),
    };
    for (const std::string& request : requests) {
      const auto refused = exchange_as(true, host, server.port(), request);
      EXPECT_EQ(refused.status, 403) << request << "\n" << refused.bytes;
      if (refused.status != 403) continue;
      EXPECT_EQ(error_code(refused), "user_not_allowed");
      EXPECT_EQ(refused.body.find("hunter2"), std::string::npos);
    }
    EXPECT_EQ(memory_count(box), before);

    const auto own = exchange_as(false, host, server.port(), search);
    ASSERT_EQ(own.status, 200) << own.bytes;
    EXPECT_NE(own.body.find("vault password"), std::string::npos) << own.body;
  }
}

// With a token, it is the token that decides, for every user alike.
TEST(ServeUsers, WithATokenAnotherUserIsServedWhenItCarriesIt) {
  if (const auto why = OtherUser::why_not()) GTEST_SKIP() << *why;
  CliSandbox box;
  Server server(box, "127.0.0.1:0", RunOptions{.env = {{"VELTO_SERVE_TOKEN", "s3cret-token"}}});
  ASSERT_GT(server.port(), 0);
  const auto bare = exchange_as(true, "127.0.0.1", server.port(), get("/health"));
  EXPECT_EQ(bare.status, 401) << bare.bytes;
  const auto carried =
      exchange_as(true, "127.0.0.1", server.port(), get("/health", "Authorization: Bearer s3cret-token\r\n"));
  EXPECT_EQ(carried.status, 200) << carried.bytes;
  EXPECT_EQ(exchange(server.port(), get("/health")).status, 401);
}

TEST(ServeCommand, TheTokenRefusalComesBeforeBinding) {
  CliSandbox box;
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(held, 4), 0);
  const std::string bind = "0.0.0.0:" + std::to_string(local_port_of(held));
  const auto run = box.run({"serve", "--bind", bind});
  ::close(held);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Error: refusing to serve on " + bind + ", which is not the loopback"), std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("in use"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("cloud replication"), std::string::npos) << run.err;
}

// A port reserved here without listening, which a server may share: while refused starts come and
// go, no connection to it is ever accepted.
TEST(ServeCommand, ARefusedStartNeverListens) {
  CliSandbox box;
  const int reserved = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(reserved, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(reserved, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const int port = local_port_of(reserved);
  std::atomic<bool> done = false;
  std::atomic<int> accepted = 0;
  std::thread client([&] {
    while (!done) {
      const int fd = connect_loopback(port);
      if (fd >= 0) {
        ++accepted;
        ::close(fd);
      }
    }
  });
  for (int i = 0; i < 20; ++i) {
    const auto run = box.run({"serve", "--bind", "0.0.0.0:" + std::to_string(port)});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("refusing to serve"), std::string::npos) << run.err;
  }
  done = true;
  client.join();
  ::close(reserved);
  EXPECT_EQ(accepted, 0);
}

TEST(ServeCommand, ABindAddressInUseFailsWithTheAddress) {
  CliSandbox box;
  Server first(box);
  ASSERT_GT(first.port(), 0);
  const std::string bind = "127.0.0.1:" + std::to_string(first.port());
  const auto run = box.run({"serve", "--bind", bind});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("bind " + bind), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Address already in use"), std::string::npos) << run.err;
  const auto bad = box.run({"serve", "--bind", "no-port-here"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("bind no-port-here"), std::string::npos) << bad.err;
}

// The resolver would keep a port's low 16 bits and listen on a port nobody named.
TEST(ServeCommand, APortOutsideTheRangeIsRefused) {
  CliSandbox box;
  for (const std::string bind : {"127.0.0.1:65536", "127.0.0.1:70000", "127.0.0.1:99999", "127.0.0.1:-1",
                                 "127.0.0.1:", "[::1]:123456789012345678901"}) {
    SCOPED_TRACE(bind);
    const auto run = box.run({"serve", "--bind", bind});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Error: bind " + bind + "\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("invalid port value"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("listening"), std::string::npos) << run.err;
  }
}

TEST(ServeCommand, ANonLoopbackAddressNeedsAToken) {
  CliSandbox box;
  const auto refused = box.run({"serve", "--bind", "0.0.0.0:0"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("VELTO_SERVE_TOKEN"), std::string::npos) << refused.err;
  // Blanks alone are no token: the header's value is compared trimmed, so none could match.
  for (const std::string blank : {"", "   ", "\t \n"}) {
    const auto run = box.run({"serve", "--bind", "0.0.0.0:0"}, RunOptions{.env = {{"VELTO_SERVE_TOKEN", blank}}});
    EXPECT_EQ(run.status, 1) << "[" << blank << "]";
    EXPECT_NE(run.err.find("Error: refusing to serve on 0.0.0.0:"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("listening"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("holds only white space") != std::string::npos, !blank.empty()) << run.err;
  }

  RunOptions options;
  // Blanks around the token are not part of it.
  options.env.emplace_back("VELTO_SERVE_TOKEN", " s3cret-token\t");
  Server server(box, "0.0.0.0:0", options);
  ASSERT_GT(server.port(), 0);
  EXPECT_NE(server.lines().back().find(" \u2014 this is not the loopback, so any process that can reach this address "
                                       "can read and write every memory"),
            std::string::npos);
  EXPECT_EQ(exchange(server.port(), get("/health")).status, 401);
  EXPECT_EQ(exchange(server.port(), get("/health", "Authorization: Bearer wrong\r\n")).status, 401);
  EXPECT_EQ(exchange(server.port(), get("/health", "Authorization: Bearer s3cret-token\r\n")).status, 200);
  // Off the loopback the Host header is whatever name the client used.
  EXPECT_EQ(
      exchange(server.port(), "GET /health HTTP/1.1\r\nHost: my-box.lan\r\nAuthorization: Bearer s3cret-token\r\n\r\n")
          .status,
      200);
}

}  // namespace serve_test
}  // namespace velto::testing
