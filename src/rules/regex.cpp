/*
 * Compiles a pattern once in the constructor and afterwards only reads it. Each find call
 * allocates its own match data, so concurrent calls share nothing they write to.
 * replace_with_group calls find repeatedly and carries byte offsets from one match to the next.
 */
#include "rules/regex.hpp"

// Must precede pcre2.h, which uses it to map generic names such as pcre2_compile to the 8-bit
// functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace velto::rules {
namespace {

struct MatchDataFree {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

}  // namespace

Regex::Regex(std::string_view pattern, const char* abort_text) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP, &error,
                        &offset, nullptr);
  if (code_ == nullptr) {
    std::fprintf(stderr, "%s\n", abort_text);
    std::abort();
  }
  // Without JIT the interpreter still gives the same matches, only slower.
  (void)pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
}

Regex::~Regex() { pcre2_code_free(code_); }

std::optional<Regex::Match> Regex::find(std::string_view text, std::size_t start) const {
  if (start > text.size()) return std::nullopt;
  std::unique_ptr<pcre2_match_data, MatchDataFree> data(pcre2_match_data_create_from_pattern(code_, nullptr));
  if (!data) return std::nullopt;
  const int rc =
      pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0, data.get(), nullptr);
  // Matching errors, such as a malformed subject, also end here as no match.
  if (rc < 0) return std::nullopt;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
  Match m;
  m.begin = ov[0];
  m.end = ov[1];
  // rc is one more than the highest group set, yet group 1 can be unset when a later group
  // matched.
  if (rc >= 2 && ov[2] != PCRE2_UNSET) {
    m.group_begin = ov[2];
    m.group_end = ov[3];
  } else {
    m.group_begin = m.group_end = m.end;
  }
  return m;
}

std::string Regex::replace_with_group(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  // Text before pos is already handled; search is where the next match may begin. With a(b)c on
  // "xabcy", "x" and "b" are appended, pos becomes 4 and the tail gives "xby".
  std::size_t pos = 0;
  std::size_t search = 0;
  while (search <= text.size()) {
    const auto m = find(text, search);
    if (!m) break;
    out.append(text.substr(pos, m->begin - pos));
    out.append(text.substr(m->group_begin, m->group_end - m->group_begin));
    pos = m->end;
    // An empty match must not stop the walk; none of our patterns match empty.
    search = m->end > m->begin ? m->end : m->end + 1;
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

}  // namespace velto::rules
