#include <pthread.h>

#include <string>

#include "power/thread_name.h"

namespace power {

void set_current_thread_name(std::string_view name) {
  // The kernel keeps 15 bytes and a terminating zero; a longer name makes the call fail.
  std::string cut(name.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

std::string current_thread_name() {
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

}  // namespace power
