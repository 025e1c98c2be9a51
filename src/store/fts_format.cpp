/*
 * Decodes FTS5 records held as runs of varints; both record readers advance one shared offset
 * through `read_sqlite_varint` and give nothing if it fails.
 */
#include "store/fts_format.hpp"

namespace velto::store {

bool read_sqlite_varint(std::string_view bytes, std::size_t& at, std::uint64_t& value) {
  value = 0;
  for (int i = 0; i < 9; ++i) {
    if (at >= bytes.size()) return false;
    const auto byte = static_cast<unsigned char>(bytes[at++]);
    if (i == 8) {
      value = (value << 8) | byte;
      return true;
    }
    // The top bit means more bytes follow: 0x81 0x00 gives (1 << 7) | 0 = 128.
    value = (value << 7) | (byte & 0x7F);
    if (!(byte & 0x80)) return true;
  }
  return false;
}

std::optional<int> fts_document_length(std::string_view record, int columns) {
  std::size_t at = 0;
  int length = 0;
  for (int c = 0; c < columns; ++c) {
    std::uint64_t size = 0;
    if (!read_sqlite_varint(record, at, size)) return std::nullopt;
    length += static_cast<int>(static_cast<std::uint32_t>(size));
  }
  // Leftover bytes mean the record does not match `columns`.
  if (at != record.size()) return std::nullopt;
  return length;
}

std::optional<FtsAverages> fts_averages(std::string_view record, int columns) {
  std::size_t at = 0;
  std::uint64_t value = 0;
  if (!read_sqlite_varint(record, at, value)) return std::nullopt;
  FtsAverages out;
  out.rows = static_cast<std::int64_t>(value);
  for (int c = 0; c < columns; ++c) {
    // Unlike `fts_document_length`, this reader accepts bytes after the last column.
    if (!read_sqlite_varint(record, at, value)) return std::nullopt;
    out.tokens += static_cast<std::int64_t>(value);
  }
  return out;
}

}  // namespace velto::store
