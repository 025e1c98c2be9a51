// The HTTP request reader. The first input byte sets the size of the reads the rest arrives
// in; a request no larger than the head limit reads the same however it is cut, and a
// finished request holds exactly the body its Content-Length announced.

#include <algorithm>

#include "http/request.hpp"
#include "support.hpp"

namespace {

using velto::http::RequestReader;

// Feeding stops as soon as the reader leaves NeedMore, so bytes after a finished or failed request
// are never fed. Only a reader still waiting is told that the stream ended; one already settled
// keeps its state.
RequestReader::State feed_in_reads(std::string_view bytes, std::size_t read_size, RequestReader& reader) {
  while (!bytes.empty() && reader.state() == RequestReader::State::NeedMore) {
    const auto n = std::min(bytes.size(), read_size);
    reader.feed(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  if (reader.state() == RequestReader::State::NeedMore) reader.end_of_stream();
  return reader.state();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto;
  if (size == 0) return 0;
  // Gives 1 to 64 bytes a read: a first byte of 0 gives 1, 63 gives 64, and 64 wraps round to 1.
  // It must never be 0, or the feeding loop would remove nothing and never end.
  const std::size_t read_size = 1 + data[0] % 64;
  const std::string_view bytes = fuzz::as_text(data + 1, size - 1);

  RequestReader cut;
  const auto state = feed_in_reads(bytes, read_size, cut);
  RequestReader whole;
  const auto whole_state = http::read_request_bytes(bytes, whole);
  fuzz::check(state != RequestReader::State::NeedMore, "the end of the stream ends the read");

  if (bytes.size() <= http::kMaxHeadBytes) {
    fuzz::check(state == whole_state, "a request reads the same in any reads");
    if (state == RequestReader::State::Done) {
      fuzz::check(cut.request().method == whole.request().method && cut.request().target == whole.request().target &&
                      cut.request().body == whole.request().body && cut.request().headers == whole.request().headers,
                  "a request reads the same in any reads");
    }
    // The states were just found equal, so the whole read failed too and has a reason to compare.
    if (state == RequestReader::State::Failed) fuzz::check(cut.failure() == whole.failure(), "the same failure");
  }
  for (RequestReader* r : {&cut, &whole}) {
    if (r->state() == RequestReader::State::Failed) fuzz::check(!r->failure().empty(), "a failure says why");
    if (r->state() != RequestReader::State::Done) continue;
    const auto& req = r->request();
    fuzz::check(!req.method.empty() && !req.target.empty(), "a request has a method and a target");
    fuzz::check(req.header_count("transfer-encoding") == 0, "no transfer encoding is taken");
    fuzz::check(req.body.size() <= http::kMaxBodyBytes, "the body limit holds");
    const auto length = req.header("content-length");
    // A request without the header must have an empty body. std::stoull throws on text that does
    // not start as a number, so this line relies on a finished request having a numeric length.
    fuzz::check(length ? req.body.size() == std::stoull(std::string(*length)) : req.body.empty(),
                "the body is exactly Content-Length bytes");
    // The position found is the length of the head before its blank line. With no blank line, find
    // gives npos, the largest size, so a request finished without one fails here as well.
    fuzz::check(bytes.find("\r\n\r\n") <= http::kMaxHeadBytes, "the head limit holds");
  }
  return 0;
}
