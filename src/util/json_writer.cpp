// The one JSON writer: values written as text with the controls a terminal would act on escaped.

#include <nlohmann/json.hpp>
#include <string>

#include "util/json_reader.hpp"
#include "util/utf8.hpp"

namespace velto::util {

using nlohmann::ordered_json;

std::string json_text(const nlohmann::ordered_json& value, int indent) {
  std::string text = value.dump(indent, ' ', false, ordered_json::error_handler_t::replace);
  // The dump is valid UTF-8 and its structure printable ASCII, so a DEL byte, and 0xC2 followed by
  // 0x80-0x9F (a C1 control), only ever stand inside a string.
  auto control_at = [&](std::size_t at) -> std::size_t {
    if (text[at] == '\x7F') return 1;
    if (text[at] != '\xC2' || at + 1 >= text.size()) return 0;
    const auto next = static_cast<unsigned char>(text[at + 1]);
    return next >= 0x80 && next <= 0x9F ? 2 : 0;
  };
  constexpr std::string_view kLeads = "\x7F\xC2";
  std::size_t at = text.find_first_of(kLeads);
  while (at != std::string::npos && control_at(at) == 0) at = text.find_first_of(kLeads, at + 1);
  if (at == std::string::npos) return text;
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t from = 0;
  for (; at != std::string::npos; at = text.find_first_of(kLeads, at)) {
    const std::size_t length = control_at(at);
    if (length == 0) {
      ++at;
      continue;
    }
    const auto unit = static_cast<unsigned char>(text[at + length - 1]);
    out.append(text, from, at - from).append("\\u00").append(1, kHex[unit >> 4]).append(1, kHex[unit & 0xF]);
    from = at + length;
    at = from;
  }
  out.append(text, from);
  return out;
}

nlohmann::ordered_json json_string_value(std::string_view text) {
  return is_valid_utf8(text) ? ordered_json(std::string(text)) : ordered_json(lossy_utf8(text));
}

}  // namespace velto::util
