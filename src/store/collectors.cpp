/*
 * Turns text into quoted terms and drops the full-text triggers, two independent jobs that share
 * no state.
 */
#include "store/collectors.hpp"

#include "store/schema.hpp"
#include "util/utf8.hpp"

namespace velto::store {
namespace {

// Needs a decoded code point, not a byte: 0x85 and 0xA0 also occur inside multi-byte UTF-8
// sequences.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::vector<std::string> quoted_terms(std::string_view text) {
  std::vector<std::string> out;
  std::string piece;
  auto flush = [&] {
    if (!piece.empty()) out.push_back("\"" + piece + "\"");
    piece.clear();
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = util::next_code_point(text, pos);
    // A double quote is skipped without ending the piece, so a"b c gives "ab" and "c".
    if (is_white_space(c)) {
      flush();
    } else if (c != U'"') {
      piece.append(text.substr(start, pos - start));
    }
  }
  // Without this, a last term with no white space after it would be lost.
  flush();
  return out;
}

std::vector<std::string_view> drop_index_triggers(Db& db) {
  std::vector<std::string_view> dropped;
  dropped.reserve(schema::kFullTextTriggers.size());
  for (std::string_view name : schema::kFullTextTriggers) {
    std::string sql = "DROP TRIGGER IF EXISTS ";
    sql += name;
    sql += ';';
    // The name views the schema list, not sql, so it outlasts this pass.
    if (db.exec(sql)) dropped.push_back(name);
  }
  return dropped;
}

}  // namespace velto::store
