#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace velto::platform {

// getrandom blocks only until the pool is first seeded, and costs no library start-up: a hook
// that needs eight bytes for an id does not pay for loading the crypto library's generator.
bool secure_random_bytes(unsigned char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::getrandom(out + done, size - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace velto::platform
