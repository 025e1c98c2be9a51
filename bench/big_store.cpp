// The big stores of big_store.hpp from the shell, to time commands of any velto build on them.
//
//   big_store [--velto VELTO] N...        writes what is missing; one line for each N
//   big_store export N                    prints the export file's path
//   big_store store N [--velto VELTO]     prints the data directory's path
//
// VELTO is this build's velto unless given; N one of the sizes or any other count.
#include "big_store.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace velto::bench;

int usage() {
  std::fprintf(stderr,
               "usage: big_store [--velto VELTO] N...\n"
               "       big_store export N\n"
               "       big_store store N [--velto VELTO]\n");
  return 2;
}

std::optional<int> count_of(std::string_view text) {
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || n > 100000000) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (text.empty() || n == 0) return std::nullopt;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  std::string mode = "both";
  if (!args.empty() && (args[0] == "export" || args[0] == "store")) {
    mode = args[0];
    args.erase(args.begin());
  }
  fs::path velto = velto_binary();
  std::vector<int> counts;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--velto" && i + 1 < args.size()) {
      velto = fs::absolute(args[++i]);
    } else if (auto n = count_of(args[i])) {
      counts.push_back(*n);
    } else {
      return usage();
    }
  }
  if (counts.empty() || (mode != "both" && counts.size() != 1)) return usage();
  for (int n : counts) {
    if (mode == "export") {
      const auto file = big_store_export(n);
      if (!file) return 1;
      std::printf("%s\n", file->c_str());
      continue;
    }
    const auto dir = big_store(n, velto);
    if (!dir) return 1;
    if (mode == "store") {
      std::printf("%s\n", dir->c_str());
      continue;
    }
    const auto about = big_store_detail::read_json(dir->string() + ".import.json");
    if (!about) return 1;
    std::printf("%d memories: export %s (%.1f MB); store %s, imported by %s in %.2f s\n", n,
                big_store_export(n)->c_str(), about->value("export_bytes", 0.0) / 1e6, dir->c_str(),
                about->value("velto", std::string()).c_str(), about->value("wall_seconds", 0.0));
  }
  return 0;
}
