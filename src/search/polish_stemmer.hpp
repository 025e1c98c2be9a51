#pragma once
// The Snowball Polish stemmer, which the system's libstemmer does not ship.

#include <string>
#include <string_view>

namespace velto::search {

// Same contract as a libstemmer stemmer: one lower-case UTF-8 word in, its
// stem out, the result valid until the next call. Not thread-safe.
class PolishStemmer {
 public:
  std::string_view stem(std::string_view word);

 private:
  std::string out_;
};

}  // namespace velto::search
