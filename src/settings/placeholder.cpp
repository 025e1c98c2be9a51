/*
 * Replaces "{key}" marks in one left-to-right pass over the template. fill_placeholders does the
 * work, and the other functions turn their value into text and call it with a single pair.
 */
#include "settings/placeholder.hpp"

namespace velto::settings {

std::string fill_placeholders(std::string_view tmpl, std::initializer_list<Placeholder> values) {
  std::string out;
  out.reserve(tmpl.size());
  std::size_t pos = 0;
  while (pos < tmpl.size()) {
    const std::size_t open = tmpl.find('{', pos);
    if (open == std::string_view::npos) break;
    out.append(tmpl, pos, open - pos);
    const Placeholder* match = nullptr;
    for (const auto& p : values) {
      const std::string_view rest = tmpl.substr(open + 1);
      // The closing brace must follow the key at once, so the key "id" does not match "{idx}". If
      // a key is listed twice, the first one wins.
      if (rest.starts_with(p.key) && rest.substr(p.key.size()).starts_with('}')) {
        match = &p;
        break;
      }
    }
    if (match) {
      out += match->value;
      // The 2 covers both braces: "{id}" moves the position on by four.
      pos = open + match->key.size() + 2;
    } else {
      // Only the brace is consumed, so a mark right behind it is still found: "{{id}" with id 7
      // gives "{7".
      out.push_back('{');
      pos = open + 1;
    }
  }
  if (pos < tmpl.size()) out.append(tmpl, pos);
  return out;
}

std::string fill_placeholder(std::string_view tmpl, std::string_view key, std::string_view value) {
  return fill_placeholders(tmpl, {{key, std::string(value)}});
}

std::string fill_placeholder_count(std::string_view tmpl, std::string_view key, std::uint64_t count) {
  return fill_placeholders(tmpl, {{key, std::to_string(count)}});
}

std::string fill_placeholder_number(std::string_view tmpl, std::string_view key, std::int64_t number) {
  return fill_placeholders(tmpl, {{key, std::to_string(number)}});
}

std::string fill_placeholder_id(std::string_view tmpl, std::int64_t id) {
  return fill_placeholder_number(tmpl, "id", id);
}

std::string fill_placeholder_error(std::string_view tmpl, std::string_view message) {
  return fill_placeholder(tmpl, "error", message);
}

}  // namespace velto::settings
