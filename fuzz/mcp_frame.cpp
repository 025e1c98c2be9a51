// The MCP service over standard input and output: the input is the client's byte stream, one
// JSON-RPC frame per line, served against a store on a scratch database. Every line written
// back is one JSON-RPC answer, and no request is answered by a fault. Each input is served on
// one thread, against the store and the server's state as they were before the first input,
// so that it takes the same paths each time it runs.

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>

#include "mcp/server.hpp"
#include "mcp/stdio.hpp"
#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "support.hpp"
#include "util/json_reader.hpp"

// The clock and the random source the program stamps its rows with (a time, an id), replaced
// here so that they start over with each input: a saved memory's id and times are then the same
// each time one input runs, and so are the paths that read, compare and write them. Defined in
// this file, these stand in for the platform's own, whose files the linker then leaves out.
namespace velto::platform {
namespace {
std::chrono::system_clock::time_point fuzz_epoch;
std::int64_t fuzz_ticks = 0;
std::uint64_t fuzz_random = 0;
}  // namespace

// A millisecond later at each reading, from the time the process started.
std::chrono::system_clock::time_point wall_clock_now() { return fuzz_epoch + std::chrono::milliseconds(++fuzz_ticks); }

std::int64_t unix_millis_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(wall_clock_now().time_since_epoch()).count();
}

// SplitMix64: well-spread bytes from a counter.
bool secure_random_bytes(unsigned char* out, std::size_t size) {
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t z = (fuzz_random += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    for (std::size_t j = i; j < size && j < i + 8; ++j, z >>= 8) out[j] = static_cast<unsigned char>(z);
  }
  return true;
}

// Back to the start: the clock at the process's start, the random source at its first bytes.
void fuzz_restart_world() {
  if (fuzz_epoch == std::chrono::system_clock::time_point{}) fuzz_epoch = std::chrono::system_clock::now();
  fuzz_ticks = 0;
  fuzz_random = 0;
}

}  // namespace velto::platform

namespace {

int memory_file(const char* name) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) velto::fuzz::fail("memfd_create");
  return fd;
}

std::string read_back(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

// The members of one answer the checks look at, read off the line without building its value
// (a tool listing is long).
void check_answer(velto::util::JsonCursor& answer, std::string_view line) {
  using velto::fuzz::check;
  using velto::util::JsonKind;
  check(answer.peek() == JsonKind::Object, "every answer is one JSON object", line);
  (void)answer.enter_object("an answer");
  std::string version;
  bool result = false, error = false;
  std::int64_t code = 0;
  while (auto key = answer.next_key()) {
    if (*key == "jsonrpc" && answer.peek() == JsonKind::String) {
      version = answer.read_string().value_or("");
    } else if (*key == "error" && answer.peek() == JsonKind::Object) {
      error = true;
      (void)answer.enter_object("an error");
      while (auto member = answer.next_key()) {
        if (*member == "code" && answer.peek() == JsonKind::Integer)
          code = answer.read_int64().value_or(0);
        else
          answer.skip();
      }
    } else {
      result = result || *key == "result";
      error = error || *key == "error";
      answer.skip();
    }
  }
  check(version == "2.0", "every answer speaks JSON-RPC 2.0", line);
  check(result != error, "an answer is a result or an error", line);
  if (error) {
    check(code != -32603, "no request is answered by a fault", line);
  } else {
    check(line.find("store_unavailable") == std::string_view::npos, "no tool call left the store poisoned", line);
  }
}

// One answer line: an answer, or a batch's array of them.
void check_line(std::string_view line) {
  using velto::util::JsonKind;
  auto cursor = velto::util::JsonCursor::parse(line);
  velto::fuzz::check(cursor && (cursor->peek() == JsonKind::Object || cursor->peek() == JsonKind::Array),
                     "every answer is one JSON object, or a batch's array of them", line);
  if (cursor->peek() == JsonKind::Object) return check_answer(*cursor, line);
  (void)cursor->enter_array("a batch's answers");
  bool any = false;
  while (cursor->next_element()) {
    any = true;
    check_answer(*cursor, line);
  }
  velto::fuzz::check(any, "a batch's array of answers is not empty", line);
}

// The tools' routes, built once; what the tools keep between calls starts anew with each input.
struct Service {
  velto::fuzz::StoreImage empty_store{velto::fuzz::scratch_store()};
  velto::mcp::MemoryServer server = [] {
    velto::mcp::ServerOptions options;
    options.project = "fuzz-project";
    return velto::mcp::build_memory_server(nullptr, options);
  }();
};

Service& service() {
  static Service s;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velto::platform::fuzz_restart_world();
  service();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto;
  Service& service = ::service();
  platform::fuzz_restart_world();
  mcp::MemoryServer& server = service.server;
  auto shared = std::make_shared<mcp::SharedStore>(fuzz::scratch_store());
  server.store = shared;
  server.recovery_tokens = std::make_shared<mcp::RecoveryTokens>();
  server.last_saved_prompt = std::make_shared<mcp::LastSavedPrompt>();

  const int in = memory_file("mcp-in");
  const int out = memory_file("mcp-out");
  if (::write(in, data, size) != static_cast<ssize_t>(size)) fuzz::fail("write the input");
  ::lseek(in, 0, SEEK_SET);
  (void)mcp::serve_mcp_stream(server, in, out, {.one_thread = true});
  // Put back once the input has run, not before the next: the rows it undoes are then its own,
  // and the work is the same each time it runs, whatever ran before it.
  service.empty_store.restore();
  const std::string answers = read_back(out);
  ::close(in);
  ::close(out);

  std::size_t start = 0;
  while (start < answers.size()) {
    const std::size_t end = answers.find('\n', start);
    fuzz::check(end != std::string::npos, "every answer ends its line");
    const std::string_view line(answers.data() + start, end - start);
    start = end + 1;
    check_line(line);
  }
  fuzz::check(!shared->mutex.poisoned(), "the store lock is never poisoned");
  return 0;
}
