// The control channel's server with the tests' application, alone in a process, for the test that
// uses up its descriptors (started under prlimit). Writes "ready" to standard output once it
// listens, then serves until it is killed. Every hold is taken while a descriptor is left.
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "ipc/server.h"
#include "ipc/token.h"
#include "test_application.h"

int main() {
  auto channel = ipc::open_channel();
  if (!channel) {
    std::fprintf(stderr, "%s\n", channel.error().c_str());
    return 1;
  }
  ipc::ServerOptions options;
  options.max_connections = 100000;
  auto application = std::make_shared<test_support::TestApplication>();
  // No usage counts: their saves would take descriptors of their own, at moments of their own.
  application->set_sharing(false);
  if (!ipc::spawn_server(std::move(channel->listener), application, std::move(channel->token), options))
    return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  while (true) ::pause();
}
