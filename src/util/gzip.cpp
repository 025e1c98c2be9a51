/*
 * Inflates a gzip buffer in pieces of up to 64 KiB, holding the running total to the caller's
 * bound. gunzip wraps gunzip_bounded and drops the flag that tells an oversized result from a
 * failed one.
 */
#include "util/gzip.hpp"

#include <zlib.h>

#include <cstring>

namespace velto::util {

std::expected<std::string, GunzipError> gunzip_bounded(std::string_view compressed, std::size_t max_output) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of a zlib
  // one.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::unexpected(GunzipError{false, "zlib could not start"});
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  char buffer[65536];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string error =
          z.msg ? z.msg : (rc == Z_BUF_ERROR ? "unexpected end of stream" : "zlib error " + std::to_string(rc));
      inflateEnd(&z);
      return std::unexpected(GunzipError{false, std::move(error)});
    }
    const std::size_t produced = sizeof buffer - z.avail_out;
    // Tested before appending, so out never grows past max_output; a result of exactly that size
    // is accepted.
    if (out.size() + produced > max_output) {
      inflateEnd(&z);
      return std::unexpected(GunzipError{true, "the content is larger than " + std::to_string(max_output) + " bytes"});
    }
    out.append(buffer, produced);
    // Z_OK with no output and no input left means the data stopped before its end marker.
    if (rc == Z_OK && produced == 0 && z.avail_in == 0) {
      inflateEnd(&z);
      return std::unexpected(GunzipError{false, "unexpected end of stream"});
    }
  }
  inflateEnd(&z);
  return out;
}

std::expected<std::string, std::string> gunzip(std::string_view compressed, std::size_t max_output) {
  auto out = gunzip_bounded(compressed, max_output);
  if (!out) return std::unexpected(std::move(out.error().message));
  return std::move(*out);
}

}  // namespace velto::util
