#pragma once
// Agent configuration files as real readers see them: python3's tomllib and PyYAML, run as
// children, give back the document as JSON (null when it does not parse).

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/run_velto.hpp"
#include "support/temp_dir.hpp"

namespace velto::testing {

inline nlohmann::ordered_json parse_with_python(const std::string& text, const std::string& loader) {
  TempDir dir;
  const auto file = dir.path() / "config";
  std::ofstream(file, std::ios::binary) << text;
  auto run = run_program("/usr/bin/python3", {"-c",
                                              "import json,sys,tomllib,yaml\nwith open(sys.argv[1],'rb') as f: "
                                              "print(json.dumps(" +
                                                  loader + "))",
                                              file.string()});
  if (run.status != 0) return nullptr;
  return nlohmann::ordered_json::parse(run.out, nullptr, false);
}

inline nlohmann::ordered_json parse_toml(const std::string& text) { return parse_with_python(text, "tomllib.load(f)"); }
inline nlohmann::ordered_json parse_yaml(const std::string& text) {
  return parse_with_python(text, "yaml.safe_load(f)");
}

}  // namespace velto::testing
