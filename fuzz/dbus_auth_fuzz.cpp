// Plays a bus to the power layer's D-Bus connection over a real Unix socket: whatever the "bus"
// answers to the authentication (its reply lines) and then sends (messages, with descriptors
// passed alongside), opening the connection never crashes, never hangs, and never keeps a
// descriptor: every one that came with the bytes is closed again, whether the connection was
// refused or opened and dropped.
//
// Input: byte 0 holds in its low two bits how many descriptors come with the second part of the
// stream, byte 1 where the stream is cut in two (so that lines and messages can arrive apart), and
// the rest is the stream the bus sends.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz_input.h"
#include "power/dbus_connection.h"

namespace fs = std::filesystem;

namespace {

struct Bus {
  std::string path;
  int listener = -1;
};

const Bus& bus() {
  static const Bus instance = [] {
    Bus made;
    made.path = (fuzz::temp_folder("vw-dbus-auth-fuzz") / "bus").string();
    made.listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, made.path.c_str(), sizeof address.sun_path - 1);
    if (made.listener < 0 || ::bind(made.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(made.listener, 4) != 0)
      std::abort();
    return made;
  }();
  return instance;
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  if (DIR* folder = ::opendir("/proc/self/fd")) {
    while (::readdir(folder) != nullptr) ++count;
    ::closedir(folder);
  }
  return count;
}

void send_part(int socket, std::string_view bytes, int descriptors) {
  if (bytes.empty()) return;
  iovec part{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  std::vector<int> fds;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 3)];
  if (descriptors > 0) {
    for (int i = 0; i < descriptors; ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    header.msg_control = control;
    header.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* message = CMSG_FIRSTHDR(&header);
    message->cmsg_level = SOL_SOCKET;
    message->cmsg_type = SCM_RIGHTS;
    message->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(message), fds.data(), sizeof(int) * fds.size());
  }
  (void)::sendmsg(socket, &header, MSG_NOSIGNAL);
  for (int fd : fds) ::close(fd);
}

// The bus's side of one connection: sends the stream, ends its writing, then reads what the
// connection says until it goes.
void play_bus(std::string_view first, std::string_view second, int descriptors) {
  const int socket = ::accept4(bus().listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (socket < 0) return;
  send_part(socket, first, second.empty() ? descriptors : 0);
  send_part(socket, second, descriptors);
  ::shutdown(socket, SHUT_WR);
  char sink[4096];
  while (::read(socket, sink, sizeof sink) > 0) {
  }
  ::close(socket);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int descriptors = data[0] & 3;
  const std::string_view stream = fuzz::as_text(data + 2, size - 2);
  const std::size_t cut = std::min<std::size_t>(data[1], stream.size());
  const std::string address = "unix:path=" + bus().path;

  const std::size_t before = open_descriptors();
  std::thread peer(play_bus, stream.substr(0, cut), stream.substr(cut), descriptors);
  {
    auto connection = power::dbus::Connection::open(address, "system", 5000);
    (void)connection;
  }
  peer.join();
  const std::size_t after = open_descriptors();
  fuzz::check(after == before, "every descriptor that came from the bus is closed again",
              std::to_string(before), std::to_string(after));
  return 0;
}
