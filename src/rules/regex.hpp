#pragma once
// A compiled PCRE2 expression with Unicode classes (UTF and UCP), shared by every thread.
// Subjects must be valid UTF-8.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

struct pcre2_real_code_8;

namespace velto::rules {

class Regex {
 public:
  struct Match {
    std::size_t begin = 0;
    std::size_t end = 0;
    // The first capture group; empty when it did not take part.
    std::size_t group_begin = 0;
    std::size_t group_end = 0;
  };

  // A pattern that does not compile is a defect of the build: the process stops with `abort_text`.
  Regex(std::string_view pattern, const char* abort_text);
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  ~Regex();

  // The leftmost match starting at or after `start`.
  std::optional<Match> find(std::string_view text, std::size_t start = 0) const;
  // Every match, left to right without overlap, replaced by its first group ("$1").
  std::string replace_with_group(std::string_view text) const;

 private:
  pcre2_real_code_8* code_ = nullptr;
};

}  // namespace velto::rules
