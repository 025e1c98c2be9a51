#pragma once
// Filling the "{key}" placeholders of screen and persona messages.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace velto::settings {

// Every "{key}" in the template replaced by value; the inserted text is not scanned again.
std::string fill_placeholder(std::string_view tmpl, std::string_view key, std::string_view value);
// The same for a count, an id ("{id}") and a signed number, written in plain decimal digits.
std::string fill_placeholder_count(std::string_view tmpl, std::string_view key, std::uint64_t count);
std::string fill_placeholder_number(std::string_view tmpl, std::string_view key, std::int64_t number);
std::string fill_placeholder_id(std::string_view tmpl, std::int64_t id);
// "{error}" replaced by an error's outermost message.
std::string fill_placeholder_error(std::string_view tmpl, std::string_view message);

struct Placeholder {
  std::string_view key;
  std::string value;
};

// Fills several keys in one pass, so a value that holds a placeholder (a project named
// "{count}") stays as it is. Unknown placeholders stay in the text, braces included.
std::string fill_placeholders(std::string_view tmpl, std::initializer_list<Placeholder> values);

}  // namespace velto::settings
