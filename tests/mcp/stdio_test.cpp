#include "mcp/stdio.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>

#include "mcp/catalogue.hpp"
#include "mcp/dispatch.hpp"
#include "mcp/server_fixture.hpp"
#include "platform/process.hpp"
#include "support/timing.hpp"

namespace velto::mcp {
namespace stdio_test {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The service on two pipes, driven line by line from the test.
class McpStdio : public testing::ServerFixture {
 protected:
  void start(std::chrono::milliseconds slow, std::shared_future<void> gate = {}) {
    server_ = build({}, testing::stub_bodies(slow, std::move(gate)));
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    to_server_ = platform::Fd(in[1]);
    from_server_ = platform::Fd(out[0]);
    server_in_ = platform::Fd(in[0]);
    server_out_ = platform::Fd(out[1]);
    platform::block_sigpipe_on_this_thread();
    service_ = std::async(std::launch::async, [this] {
      auto served = serve_mcp_stream(server_, server_in_.get(), server_out_.get());
      server_out_.reset();
      return served;
    });
  }

  void send(const std::string& line) { ASSERT_TRUE(platform::write_all(to_server_.get(), line + "\n")); }
  void close_input() { to_server_.reset(); }

  // The next answer line; null after the deadline.
  Json receive(std::chrono::milliseconds within = testing::kHangGuard) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        Json line = Json::parse(pending_.substr(0, nl));
        pending_.erase(0, nl + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return nullptr;
      pollfd p{from_server_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(from_server_.get(), buffer, sizeof buffer);
      if (n <= 0) return nullptr;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  void initialize() {
    send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})");
    ASSERT_EQ(receive()["id"], 0);
  }

  void TearDown() override {
    if (!gate_opened_) gate_.set_value();
    close_input();
    if (service_.valid()) service_.wait();
  }

  MemoryServer server_;
  platform::Fd to_server_, from_server_, server_in_, server_out_;
  std::future<std::expected<void, std::string>> service_;
  std::string pending_;
  // Held shut by a test that starts with gate(): mem_delete then answers only once it is opened.
  std::promise<void> gate_;
  bool gate_opened_ = false;
  std::shared_future<void> gate() { return gate_.get_future().share(); }
  void open_gate() {
    gate_.set_value();
    gate_opened_ = true;
  }
};

TEST_F(McpStdio, ListingDoesNotWaitBehindASlowCall) {
  start(0ms, gate());
  initialize();
  send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"mem_delete","arguments":{"n":1}}})");
  send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"mem_stats"}})");
  send(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
  send(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"mem_suggest_topic_key","arguments":{}}})");
  send(R"({"jsonrpc":"2.0","id":5,"method":"ping"})");
  // The listing, the ping and the tool that takes no store come back while the slow call holds
  // the store, which it does until the gate opens. Which of the two store calls takes it first is
  // a race between the store lane's threads: when the quick one wins, its answer comes early too.
  std::map<int, Json> answers;
  while (!answers.contains(3) || !answers.contains(4) || !answers.contains(5)) {
    Json answer = receive();
    ASSERT_FALSE(answer.is_null()) << "an answer waited behind the slow call";
    answers[answer["id"].get<int>()] = answer;
  }
  EXPECT_FALSE(answers.contains(1)) << "the slow call cannot be done yet";
  EXPECT_EQ(answers[3]["result"]["tools"].size(), tool_catalogue().size());
  open_gate();
  // Then the store calls, one after the other.
  while (!answers.contains(1) || !answers.contains(2)) {
    Json answer = receive();
    ASSERT_FALSE(answer.is_null());
    answers[answer["id"].get<int>()] = answer;
  }
  EXPECT_EQ(answers.size(), 5u);
  EXPECT_EQ(answers[1]["result"]["structuredContent"].dump(), R"({"slow":{"n":1}})");
  EXPECT_EQ(answers[2]["result"]["structuredContent"].dump(), R"({"echo":{}})");
}

TEST_F(McpStdio, EndOfInputAnswersTheCallsInFlight) {
  start(300ms);
  initialize();
  send(R"({"jsonrpc":"2.0","id":"a","method":"tools/call","params":{"name":"mem_delete"}})");
  send(R"({"jsonrpc":"2.0","id":"b","method":"tools/call","params":{"name":"mem_delete"}})");
  close_input();
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) ids.insert(receive()["id"].get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{"a", "b"}));
  ASSERT_EQ(service_.wait_for(testing::kHangGuard), std::future_status::ready);
  EXPECT_TRUE(service_.get());
}

TEST_F(McpStdio, AFailingHandlerAnswersInternalErrorAndTheServiceGoesOn) {
  start(10ms);
  initialize();
  send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"mem_doctor"}})");
  EXPECT_EQ(receive().dump(),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"the tool call did not finish"}})");
  send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"mem_stats"}})");
  EXPECT_EQ(receive()["result"]["structuredContent"]["error"]["code"], "store_unavailable");
  send(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
  EXPECT_EQ(receive()["result"]["tools"].size(), tool_catalogue().size());
}

// The cap is on the line's bytes before its line feed: a line of exactly the cap is a request
// like any other, one byte more is refused unread with id null, before and after the handshake,
// and the service goes on with the next line.
TEST_F(McpStdio, ALineAtTheCapIsServedAndOneBytePastItIsRefused) {
  start(10ms);
  const Json too_long = {{"jsonrpc", "2.0"},
                         {"id", nullptr},
                         {"error", {{"code", kInvalidRequest}, {"message", std::string(kLineTooLong)}}}};
  auto padded = [](const std::string& message, std::size_t size) {
    return message + std::string(size - message.size(), ' ');
  };
  send(padded(R"({"jsonrpc":"2.0","id":0,"method":"ping"})", kMaxLineBytes + 1));
  EXPECT_EQ(receive(20s), too_long);
  initialize();
  send(padded(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", kMaxLineBytes));
  EXPECT_EQ(receive(20s).dump(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  send(padded(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", kMaxLineBytes + 1));
  EXPECT_EQ(receive(20s), too_long);
  send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  EXPECT_EQ(receive().dump(), R"({"jsonrpc":"2.0","id":3,"result":{}})");
  // The refused line ends at its own line feed; the one written with it is served.
  ASSERT_TRUE(platform::write_all(to_server_.get(), std::string(kMaxLineBytes + 5, 'x') + "\n" +
                                                        R"({"jsonrpc":"2.0","id":4,"method":"ping"})" + "\n"));
  EXPECT_EQ(receive(20s), too_long);
  EXPECT_EQ(receive().dump(), R"({"jsonrpc":"2.0","id":4,"result":{}})");
  // A refused line that input ends inside ends the service like any end of input.
  ASSERT_TRUE(platform::write_all(to_server_.get(), std::string(kMaxLineBytes + 1, 'x')));
  EXPECT_EQ(receive(20s), too_long);
  close_input();
  ASSERT_EQ(service_.wait_for(testing::kHangGuard), std::future_status::ready);
  EXPECT_TRUE(service_.get());
}

}  // namespace stdio_test
}  // namespace velto::mcp
