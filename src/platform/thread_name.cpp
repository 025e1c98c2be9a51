/*
 * Names the calling thread, cut to Linux's 16 bytes with the terminating NUL.
 */
#include "platform/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace velto::platform {

void set_thread_name(std::string_view name) {
  const std::string kept(name.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), kept.c_str());
}

}  // namespace velto::platform
