#pragma once

// A table whose rows are read by an enumerator, each row carrying the enumerator it stands for, so
// that the build can tell a row moved, left out or written twice instead of answering with the
// row of another name.
#include <cstddef>
#include <string_view>

namespace velto::util {

// A row of texts that carries its name, an enumerator whose value is the row's place.
template <typename Name, std::size_t Columns>
struct NamedRow {
  Name name;
  std::string_view texts[Columns];
};

// Whether every row of a table stands at the place its `name` reads from.
template <typename Row, std::size_t Rows>
consteval bool rows_stand_at_their_names(const Row (&rows)[Rows]) {
  for (std::size_t i = 0; i < Rows; ++i) {
    if (static_cast<std::size_t>(rows[i].name) != i) return false;
  }
  return true;
}

}  // namespace velto::util
