// The MCP service over standard input and output: the input is the client's byte stream, one
// JSON-RPC frame per line, served against a store on a scratch database. Every line written
// back is one JSON-RPC answer, and no request is answered by a fault.

#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "mcp/server.hpp"
#include "mcp/stdio.hpp"
#include "support.hpp"
#include "util/json_reader.hpp"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto;
  // One server for every input, as one process serves many clients' sessions.
  static auto shared = std::make_shared<mcp::SharedStore>(fuzz::scratch_store());
  static mcp::MemoryServer server = [] {
    mcp::ServerOptions options;
    options.project = "fuzz-project";
    return mcp::build_memory_server(shared, options);
  }();

  const int in = memory_file("mcp-in");
  const int out = memory_file("mcp-out");
  if (::write(in, data, size) != static_cast<ssize_t>(size)) fuzz::fail("write the input");
  ::lseek(in, 0, SEEK_SET);
  (void)mcp::serve_mcp_stream(server, in, out);
  const std::string answers = read_back(out);
  ::close(in);
  ::close(out);

  std::size_t start = 0;
  while (start < answers.size()) {
    const std::size_t end = answers.find('\n', start);
    fuzz::check(end != std::string::npos, "every answer ends its line");
    const std::string_view line(answers.data() + start, end - start);
    start = end + 1;
    auto value = util::parse_json(line);
    fuzz::check(value && (value->is_object() || (value->is_array() && !value->empty())),
                "every answer is one JSON object, or a batch's array of them", line);
    for (const auto& one : value->is_array() ? *value : nlohmann::ordered_json::array({*value})) {
      fuzz::check(one.is_object() && one.value("jsonrpc", "") == "2.0", "every answer speaks JSON-RPC 2.0", line);
      fuzz::check(one.contains("result") != one.contains("error"), "an answer is a result or an error", line);
      if (one.contains("error")) {
        fuzz::check(one["error"].value("code", 0) != -32603, "no request is answered by a fault", line);
      } else {
        fuzz::check(line.find("store_unavailable") == std::string_view::npos, "no tool call left the store poisoned",
                    line);
      }
    }
  }
  fuzz::check(!shared->mutex.poisoned(), "the store lock is never poisoned");
  return 0;
}
