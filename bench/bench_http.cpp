// The HTTP API under load: a `velto serve` on a store of 10,000 memories, driven by a load
// generator of our own with 1, 8 and 64 concurrent clients, one request per connection.
// Reports requests per second and latency percentiles as counters.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"

// Measures a server running in its own process. The first benchmark to run seeds a store, spawns
// the server and learns its port from its standard error; later ones reuse that process until the
// program exits. Each benchmark hands a complete request text to load, whose client threads draw
// from one shared counter and keep their own latencies, merged once the threads are joined.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kMemories = 10000;
// The total shared by the clients: with 64 of them, about 31 requests apiece.
constexpr int kRequestsPerRun = 2000;

// The server is looked for beside this benchmark's own executable. If the link cannot be read, the
// path shrinks to a bare velto, which posix_spawn takes relative to the working directory.
fs::path velto_binary() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path() / "velto";
}

// One server for the whole program, on a seeded store.
class BenchServer {
 public:
  static BenchServer& get() {
    static BenchServer server;
    return server;
  }
  int port() const { return port_; }
  ~BenchServer() {
    // Still -1 when the constructor returned before spawning, and kill with -1 would signal every
    // process the user may signal. The wait lets the server exit before dir_ is destroyed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

 private:
  // An early return leaves port_ at 0, which load takes as a server that did not start.
  BenchServer() {
    if (!velto::bench::seed_bench_store(dir_.path() / "velto.db", kMemories)) return;
    int err[2];
    if (::pipe(err) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const std::string binary = velto_binary().string();
    const std::string data = dir_.path().string();
    // Port 0 has the system pick a free port. The pointers refer into binary and data, so both
    // strings must outlive the spawn call.
    std::vector<const char*> argv{binary.c_str(), "--data-dir",  data.c_str(), "serve",
                                  "--bind",       "127.0.0.1:0", nullptr};
    posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char* const*>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    FILE* stream = ::fdopen(err[0], "r");
    char line[1024];
    const std::string marker = "listening on http://127.0.0.1:";
    while (stream && std::fgets(line, sizeof line, stream)) {
      const std::string text(line);
      if (const auto at = text.find(marker); at != std::string::npos) {
        port_ = std::stoi(text.substr(at + marker.size()));
        break;
      }
    }
    // The rest of standard error is left to the pipe; the server writes nothing more unless it fails.
  }
  velto::bench::ScratchDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// One request on a new connection; its latency, or a negative value when it failed.
double one_request(int port, const std::string& bytes) {
  const auto start = Clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  std::string reply;
  char chunk[4096];
  // The reply ends when the server closes the connection; Content-Length is not read.
  while (ok) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    reply.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok || !reply.starts_with("HTTP/1.1 ")) return -1;
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void load(benchmark::State& state, const std::string& request) {
  const int port = BenchServer::get().port();
  if (port == 0) {
    state.SkipWithError("the server did not start");
    return;
  }
  const int clients = static_cast<int>(state.range(0));
  std::vector<double> latencies;
  double seconds = 0;
  int failures = 0;
  for (auto _ : state) {
    std::atomic<int> next{0};
    std::atomic<int> failed{0};
    std::vector<std::vector<double>> per_client(clients);
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
      threads.emplace_back([&, c] {
        // fetch_add returns the old value, so 0 to 1999 each give one request; with 64 clients the
        // counter stops at 2064.
        while (next.fetch_add(1) < kRequestsPerRun) {
          const double us = one_request(port, request);
          if (us < 0)
            failed.fetch_add(1);
          else
            per_client[c].push_back(us);
        }
      });
    for (auto& t : threads) t.join();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& v : per_client) latencies.insert(latencies.end(), v.begin(), v.end());
    failures += failed.load();
  }
  if (latencies.empty()) {
    state.SkipWithError("every request failed");
    return;
  }
  std::sort(latencies.begin(), latencies.end());
  // Truncates to an index in the sorted list: for 2000 latencies p95 is 0.95 * 1999 = 1899.05, so
  // element 1899. An empty list would wrap size() - 1, hence the check above.
  const auto pct = [&](double p) { return latencies[static_cast<std::size_t>(p * (latencies.size() - 1))]; };
  state.counters["req_per_s"] = static_cast<double>(latencies.size()) / seconds;
  state.counters["p50_us"] = pct(0.50);
  state.counters["p95_us"] = pct(0.95);
  state.counters["p99_us"] = pct(0.99);
  state.counters["failed"] = failures;
}

const std::string kHealth = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
std::string search_request() {
  const std::string body = R"({"query":"ledger rounding","project":"bench"})";
  return "POST /tools/mem_search HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

void BM_HttpHealth(benchmark::State& state) { load(state, kHealth); }
// One iteration already holds the whole run of requests. Real time is used because the work
// happens in other threads while this one waits in join.
BENCHMARK(BM_HttpHealth)->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HttpSearch(benchmark::State& state) { load(state, search_request()); }
BENCHMARK(BM_HttpSearch)->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
