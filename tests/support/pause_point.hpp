#pragma once
// Holds a velto child at one of its named pause points (platform/test_pause.hpp) while the test
// does what another process would do there, then lets it go on.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "support/timing.hpp"

namespace velto::testing {

class PausePoint {
 public:
  // `dir` must exist; the files of the point are made there.
  PausePoint(std::string point, std::filesystem::path dir) : point_(std::move(point)), dir_(std::move(dir)) {}

  // The variable that makes a child stop at this point.
  std::pair<std::string, std::optional<std::string>> env() const {
    return {"VELTO_TEST_PAUSE", point_ + "=" + dir_.string()};
  }
  // True once the child has stopped there (false when it never came within the hang guard).
  bool wait_reached() const {
    return eventually([&] { return std::filesystem::exists(dir_ / (point_ + ".reached")); });
  }
  void release() const { std::ofstream(dir_ / (point_ + ".go")).flush(); }

 private:
  std::string point_;
  std::filesystem::path dir_;
};

}  // namespace velto::testing
