/*
 * Drives RequestReader with raw bytes and checks the state it ends in, the failure text and the
 * parsed request. Most cases use read_request_bytes, which treats its bytes as the whole input, so
 * a shortage ends as EndedEarly or as a cut body. Tests that call feed directly see the state
 * after each piece, where the same shortage is only NeedMore. A reader keeps its progress between
 * calls, so every request needs a new one.
 */
#include "http/request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velto::http {
namespace request_test {

using State = RequestReader::State;

struct Case {
  const char* name;
  std::string bytes;
  State state;
  // Holds the expected failure text for Failed and the expected body for Done; it is not looked at
  // for EndedEarly.
  std::string failure_or_body;
};

// The fixed start is 19 bytes, so size must be at least 19, or the unsigned subtraction wraps and
// append throws.
std::string head_of(std::size_t size) {
  // "GET / HTTP/1.1\r\nX: aaaa…" padded so that the head (before the blank line) has `size` bytes.
  std::string head = "GET / HTTP/1.1\r\nX: ";
  head.append(size - head.size(), 'a');
  return head;
}

TEST(HttpRequestReader, FormatsAndLimits) {
  // A repeated Content-Length takes the last value, while failures are decided by the first bad
  // line. Any Transfer-Encoding is refused, even identity. A length of 8388608 passes the size
  // check and fails only because no body follows; one byte more is refused for its size.
  // 18446744073709551616 is 2^64, one past the largest 64-bit value.
  const std::vector<Case> cases = {
      {"no version", "GET /health\r\n\r\n", State::Done, ""},
      {"two blanks", "GET  /health HTTP/1.1\r\n\r\n", State::Failed, std::string(kRequestLineMalformed)},
      {"method alone", "GET\r\n\r\n", State::Failed, std::string(kRequestLineMalformed)},
      {"blank after method", "GET \r\n\r\n", State::Failed, std::string(kRequestLineMalformed)},
      {"plus sign", "POST /x\r\nContent-Length: +5\r\n\r\nhello", State::Done, "hello"},
      {"negative", "POST /x\r\nContent-Length: -5\r\n\r\nhello", State::Failed, std::string(kContentLengthNotNumber)},
      {"trailing junk", "POST /x\r\nContent-Length: 5x\r\n\r\nhello", State::Failed,
       std::string(kContentLengthNotNumber)},
      {"empty value", "POST /x\r\nContent-Length:\r\n\r\n", State::Failed, std::string(kContentLengthNotNumber)},
      {"over u64", "POST /x\r\nContent-Length: 18446744073709551616\r\n\r\n", State::Failed,
       std::string(kContentLengthNotNumber)},
      {"name in capitals and blanks", "POST /x\r\n  CONTENT-LENGTH  :  3 \r\n\r\nabcdef", State::Done, "abc"},
      {"last length counts", "POST /x\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcdefgh", State::Done, "abcde"},
      {"identity encoding", "POST /x\r\nTransfer-Encoding: identity\r\n\r\n", State::Failed,
       std::string(kChunkedRefused)},
      {"first failing line decides", "POST /x\r\nContent-Length: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       State::Failed, std::string(kContentLengthNotNumber)},
      {"body at the cap", "POST /x\r\nContent-Length: 8388608\r\n\r\n", State::Failed, std::string(kBodyCut)},
      {"body over the cap", "POST /x\r\nContent-Length: 8388609\r\n\r\n", State::Failed, std::string(kBodyTooLarge)},
      {"cut body", "POST /x\r\nContent-Length: 100\r\n\r\n" + std::string(50, 'a'), State::Failed,
       std::string(kBodyCut)},
      {"partial head", "GET /health HTTP/1.1\r\nHost: x", State::EndedEarly, ""},
      {"lone line feeds never end the head", "GET /health\n\n", State::EndedEarly, ""},
      {"not UTF-8", "GET /\xff HTTP/1.1\r\n\r\n", State::Failed, std::string(kHeadNotUtf8)},
      {"pipelined request dropped", "POST /x\r\nContent-Length: 2\r\n\r\nokGET / HTTP/1.1\r\n\r\n", State::Done, "ok"},
  };
  for (const auto& c : cases) {
    RequestReader reader;
    EXPECT_EQ(read_request_bytes(c.bytes, reader), c.state) << c.name;
    if (c.state == State::Failed) {
      EXPECT_EQ(reader.failure(), c.failure_or_body) << c.name;
    }
    if (c.state == State::Done) {
      EXPECT_EQ(reader.request().body, c.failure_or_body) << c.name;
    }
  }
}

TEST(HttpRequestReader, KeepsMethodTargetAndHeadersAsSent) {
  RequestReader reader;
  ASSERT_EQ(read_request_bytes("get /health?x=1 HTTP/1.1\r\nHost: localhost\r\nno colon line\r\n\r\n", reader),
            State::Done);
  // The method is not turned into capitals, and the query stays part of the target.
  EXPECT_EQ(reader.request().method, "get");
  EXPECT_EQ(reader.request().target, "/health?x=1");
  EXPECT_EQ(reader.request().header("HOST"), "localhost");
  // The line without a colon is skipped without failing the request, so only Host is stored.
  EXPECT_EQ(reader.request().headers.size(), 1u);
}

TEST(HttpRequestReader, HeadLimitAtItsBoundary) {
  // Exactly 16384 bytes of head is accepted when the blank line arrives in the read that
  // carries the buffer past the limit; 16385 is refused.
  for (const auto& [size, ok] : std::vector<std::pair<std::size_t, bool>>{{16384, true}, {16385, false}}) {
    RequestReader reader;
    const auto state = read_request_bytes(head_of(size) + "\r\n\r\n", reader);
    EXPECT_EQ(state, ok ? State::Done : State::Failed) << size;
    if (!ok) {
      EXPECT_EQ(reader.failure(), kHeadTooLarge);
    }
  }
  // Past 16384 bytes without a complete blank line the request is refused at once, even though
  // the blank line would have ended the head within the limit.
  RequestReader reader;
  std::string bytes = head_of(100) + "\r\n\r";  // incomplete blank line
  // The text so far is 103 bytes, so 16282 bytes are added to reach 16385, one past the limit.
  bytes.append(16385 - bytes.size(), 'z');
  EXPECT_EQ(reader.feed(bytes), State::Failed);
  EXPECT_EQ(reader.failure(), kHeadTooLarge);
}

TEST(HttpRequestReader, BodyArrivesAcrossReads) {
  RequestReader reader;
  EXPECT_EQ(reader.feed("POST /tools/mem_stats HTTP/1.1\r\nContent-Length: 6\r\n\r\nab"), State::NeedMore);
  EXPECT_EQ(reader.feed("cd"), State::NeedMore);
  // Four bytes have arrived and two are still wanted, so "ef" completes the body and "gh" is
  // dropped.
  EXPECT_EQ(reader.feed("efgh"), State::Done);
  EXPECT_EQ(reader.request().body, "abcdef");
}

}  // namespace request_test
}  // namespace velto::http
