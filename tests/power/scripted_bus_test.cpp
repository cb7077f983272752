// The power layer against a bus that follows a script: a real Unix socket whose other end, on a
// thread of the test, says exactly what each case needs, including what no real bus would say
// (refused authentication, broken replies, stray descriptors, a hang-up in the middle).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dbus_message.h"
#include "power/dbus_wire.h"
#include "power/power.h"
#include "support/temp_dir.h"
#include "power_test.h"

namespace {

using namespace test_support;

// Each poll in Peer and ScriptedBus waits at most this long, 15000 ms; the bound is per wait, so a
// slow script can take longer in total.
constexpr int kPeerWaitMs = 15000;

// The bus's end of one connection. Every wait is bounded; a peer that cannot go on throws, and the
// test reports it.
class Peer {
 public:
  // Peer does not own the descriptor: the bus thread closes it after the script returns or throws,
  // and that close is the hang-up the client sees.
  explicit Peer(int fd) : fd_(fd) {}

  // Reads the nul byte and the authentication lines up to BEGIN, answering them as a bus does.
  void authenticate(bool agree_unix_fd = true) {
    // The client sends one nul byte before any text, so it is checked alone before lines are read.
    expect_nul();
    // EXTERNAL names us by our uid's decimal digits, written in hex.
    std::string uid_hex;
    // Each ASCII digit d is the byte 0x3d, so uid 1000 becomes "31303030".
    for (char digit : std::to_string(geteuid())) uid_hex += "3" + std::string(1, digit);
    if (read_line() != "AUTH EXTERNAL " + uid_hex) throw std::runtime_error("no AUTH EXTERNAL with our uid");
    send_text("OK 0123456789abcdef0123456789abcdef\r\n");
    if (read_line() != "NEGOTIATE_UNIX_FD") throw std::runtime_error("no NEGOTIATE_UNIX_FD");
    // With agree_unix_fd false the client is told descriptors cannot be passed; every script here
    // uses the default.
    send_text(agree_unix_fd ? "AGREE_UNIX_FD\r\n" : "ERROR\r\n");
    // Bytes the client sent after BEGIN may already be in input_; they stay there for read_call.
    if (read_line() != "BEGIN") throw std::runtime_error("no BEGIN");
  }

  // Authenticates and answers Hello.
  void greet() {
    authenticate();
    power::dbus::Message hello = read_call();
    if (hello.member != "Hello") throw std::runtime_error("no Hello first");
    // The reply carries Hello's serial so the client can match it to its call.
    send(method_return(hello.serial, "s", body_string(":1.1")));
  }

  void expect_nul() {
    fill(1);
    if (input_[0] != 0) throw std::runtime_error("no nul byte first");
    // Only the checked byte is removed; anything received with it stays buffered.
    input_.erase(input_.begin());
  }

  std::string read_line() {
    while (true) {
      // The scan restarts from the start each time; i + 1 < size keeps input_[i + 1] in range.
      for (std::size_t i = 0; i + 1 < input_.size(); ++i)
        if (input_[i] == '\r' && input_[i + 1] == '\n') {
          // The line excludes the CRLF, and the erase removes it along with the two terminator
          // bytes.
          std::string line(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(i));
          input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(i + 2));
          return line;
        }
      // Asking for one byte more than held makes fill wait for at least one new byte; for "BEGI"
      // buffered, that is fill(5).
      fill(input_.size() + 1);
    }
  }

  power::dbus::Message read_call() {
    // The fixed header is read first because only it gives the message's total size.
    fill(power::dbus::kFixedHeaderSize);
    auto size = power::dbus::message_size(input_.data(), input_.size());
    // Both levels of the result must hold a value; otherwise the header gave no size.
    if (!size || !*size) throw std::runtime_error("not a message");
    fill(**size);
    auto message = power::dbus::read_message(input_.data(), **size);
    if (!message) throw std::runtime_error(message.error().message);
    // The message is removed only after it parsed; bytes past it remain for the next call.
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(**size));
    return *message;
  }

  void send_text(const std::string& text) { send(std::vector<std::uint8_t>(text.begin(), text.end())); }

  // Sends `bytes` with `fds` attached to them.
  void send(const std::vector<std::uint8_t>& bytes, const std::vector<int>& fds = {}) {
    // iovec's base is not const, though sendmsg only reads from it.
    iovec vector{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    msghdr header{};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    // The control buffer is always sized but attached only when there are descriptors, so a plain
    // send carries no control message.
    std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
    if (!fds.empty()) {
      header.msg_control = control.data();
      header.msg_controllen = control.size();
      cmsghdr* c = CMSG_FIRSTHDR(&header);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      // SCM_RIGHTS gives the receiver its own copies; ours stay open, which is why the tests close
      // their pipes after sending.
      std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    // MSG_NOSIGNAL turns a write to a closed client into an error instead of SIGPIPE; a partial
    // write is not retried but fails the script.
    if (sendmsg(fd_, &header, MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("short send");
  }

  // Waits until the other end has closed the connection.
  void wait_for_close() {
    while (true) {
      pollfd entry{fd_, POLLIN, 0};
      if (poll(&entry, 1, kPeerWaitMs) <= 0) throw std::runtime_error("the client did not close");
      std::uint8_t buffer[4096];
      // Data still arriving is drained and dropped; recv returning 0 or an error counts as closed.
      if (recv(fd_, buffer, sizeof buffer, 0) <= 0) return;
    }
  }

 private:
  // fill may read past `wanted`; the extra bytes stay in input_.
  void fill(std::size_t wanted) {
    while (input_.size() < wanted) {
      pollfd entry{fd_, POLLIN, 0};
      if (poll(&entry, 1, kPeerWaitMs) <= 0) throw std::runtime_error("the client went quiet");
      std::uint8_t buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      // End of stream here is a failure: scripts that expect the client to hang up use
      // wait_for_close instead.
      if (n <= 0) throw std::runtime_error("the client closed the connection");
      input_.insert(input_.end(), buffer, buffer + n);
    }
  }

  int fd_;
  // Bytes received from the client and not yet consumed.
  std::vector<std::uint8_t> input_;
};

// A listening socket whose first connection is handed to `script` on a thread of its own.
class ScriptedBus {
 public:
  explicit ScriptedBus(std::function<void(Peer&)> script) {
    // The socket lives in its own temporary folder, so each bus has a fresh path.
    path_ = (dir_ / "bus").string();
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy writes no terminator; the zero-initialised address supplies it.
    path_.copy(address.sun_path, path_.size());
    // The short-circuit keeps bind and listen from running on a failed socket. Only the first
    // connection is ever accepted.
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 4) != 0)
      throw std::runtime_error("cannot listen");
    // The thread uses this object's members, so the destructor joins it before anything is torn
    // down.
    thread_ = std::thread([this, script = std::move(script)] {
      try {
        pollfd entry{listener_, POLLIN, 0};
        if (poll(&entry, 1, kPeerWaitMs) <= 0) throw std::runtime_error("nobody connected");
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) throw std::runtime_error("accept failed");
        Peer peer(fd);
        // The descriptor is closed on both paths, and an exception is rethrown so the outer
        // handler records it.
        try {
          script(peer);
        } catch (...) {
          close(fd);
          throw;
        }
        close(fd);
      } catch (const std::exception& error) {
        // Only the message is kept; finish returns it, and an empty string means the script ran to
        // its end.
        failure_ = error.what();
      }
    });
  }
  ~ScriptedBus() {
    // Joining first keeps the thread's poll and accept off a closed listener.
    finish();
    close(listener_);
  }

  std::string address() const { return "unix:path=" + path_; }
  // Waits for the script to end; what went wrong on its side, if anything.
  std::string finish() {
    // The joinable check lets finish be called by a test and again by the destructor; failure_ is
    // read only after the join.
    if (thread_.joinable()) thread_.join();
    return failure_;
  }

 private:
  TempDir dir_;
  std::string path_;
  int listener_ = -1;
  std::thread thread_;
  std::string failure_;
};

// The descriptors this process has open, by what they point at.
std::map<int, std::string> open_fds() {
  std::map<int, std::string> result;
  std::error_code error;
  // A folder that cannot be listed yields an empty map rather than an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code link_error;
    auto target = std::filesystem::read_symlink(entry.path(), link_error);
    // Entries whose link cannot be read are skipped; the file name is the descriptor number.
    if (!link_error) result[std::stoi(entry.path().filename())] = target.string();
  }
  return result;
}

// How many of our descriptors are the read end of the pipe whose inode is `inode`.
int copies_of(ino_t inode) {
  int count = 0;
  for (const auto& [fd, target] : open_fds())
    if (target == "pipe:[" + std::to_string(inode) + "]") ++count;
  return count;
}

// Pipe never closes its ends by itself; close_both must be called.
struct Pipe {
  int read = -1, write = -1;
  ino_t inode = 0;
  Pipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    read = ends[0];
    write = ends[1];
    struct stat info {};
    fstat(read, &info);
    // The read end's inode is what /proc shows for that pipe.
    inode = info.st_ino;
  }
  // Once sent, the bus's copies go: only what the client kept is left.
  void close_both() {
    // After a send the client holds its own copies, so closing ours leaves copies_of counting only
    // what the client kept.
    close(read);
    close(write);
  }
};

TEST(ScriptedBus, TheLockIsTheDescriptorTheReplyNamesAndEveryOtherOneIsClosed) {
  Pipe in_signal, stray, lock;
  power::dbus::Message inhibit, idle;
  ScriptedBus bus([&](Peer& peer) {
    peer.greet();
    // inhibit and idle are written on the bus thread and read by the test only after finish has
    // joined it.
    inhibit = peer.read_call();
    // A signal with a descriptor of its own comes first, then the reply with two, naming the second.
    peer.send(signal(7, 1), {in_signal.read});
    // The "h" value is an index into the attached descriptors: 1 picks lock.read, leaving
    // stray.read unused.
    peer.send(method_return(inhibit.serial, "h", body_uint32(1), 2), {stray.read, lock.read});
    in_signal.close_both();
    stray.close_both();
    lock.close_both();
    // Without a session, the "idle" lock is asked for next; its refusal leaves the request holding.
    idle = peer.read_call();
    peer.send(error_reply(idle.serial, "org.freedesktop.DBus.Error.AccessDenied", "No"));
    peer.wait_for_close();
  });
  // Only the system bus address is given; the session address and runtime folder are removed.
  ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str());
  ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", nullptr);
  ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  {
    auto request = power::PowerRequest::create(power_test::keep_awake(false, "Running make"));
    ASSERT_TRUE(request.ok()) << request.error().text();
    // finish returns while the request still lives, so the client closed its bus connection during
    // create and kept only the lock.
    ASSERT_EQ(bus.finish(), "");

    EXPECT_EQ(inhibit.destination, "org.freedesktop.login1");
    EXPECT_EQ(inhibit.path, "/org/freedesktop/login1");
    EXPECT_EQ(inhibit.interface, "org.freedesktop.login1.Manager");
    EXPECT_EQ(inhibit.member, "Inhibit");
    EXPECT_EQ(inhibit.signature, "ssss");
    power::dbus::BodyReader args(inhibit);
    // Inhibit's four strings are checked in order: what, who, why and mode.
    EXPECT_EQ(*args.string(), "sleep");
    EXPECT_EQ(*args.string(), "Vigilwright");
    EXPECT_EQ(*args.string(), "Running make");
    EXPECT_EQ(*args.string(), "block");
    EXPECT_TRUE(args.at_end());
    power::dbus::BodyReader idle_args(idle);
    EXPECT_EQ(*idle_args.string(), "idle");

    // Zero copies of the signal and stray pipes show the client closed them; one copy of the lock
    // is the client's.
    EXPECT_EQ(copies_of(in_signal.inode), 0);
    EXPECT_EQ(copies_of(stray.inode), 0);
    EXPECT_EQ(copies_of(lock.inode), 1);
  }
  // Destroying the request closes the lock descriptor.
  EXPECT_EQ(copies_of(lock.inode), 0);
}

TEST(ScriptedBus, ABusThatMisbehavesFailsTheRequestAndLeavesNothingOpen) {
  // Failures before Hello is answered all share this prefix.
  const std::string connect = "system: Could not connect to the system bus: ";
  struct Case {
    const char* what;
    std::function<void(Peer&)> script;
    std::string expected;
  };
  const Case cases[] = {
      {"authentication refused",
       [](Peer& peer) {
         peer.expect_nul();
         // The AUTH line is read and ignored; only the reply matters in these cases.
         peer.read_line();
         peer.send_text("REJECTED EXTERNAL\r\n");
       },
       connect + "The bus refused to authenticate us by our user id (REJECTED EXTERNAL) "
                 "(org.freedesktop.DBus.Error.Failed)"},
      {"authentication answered with an error",
       [](Peer& peer) {
         peer.expect_nul();
         peer.read_line();
         peer.send_text("ERROR \"no\"\r\n");
       },
       connect + "The bus did not accept our authentication (ERROR \"no\") (org.freedesktop.DBus.Error.Failed)"},
      {"descriptor passing answered with nonsense",
       [](Peer& peer) {
         peer.expect_nul();
         peer.read_line();
         // Both answers go in one write: OK accepts authentication, then WHAT answers the
         // descriptor request.
         peer.send_text("OK 0123\r\nWHAT\r\n");
       },
       connect + "The bus answered the request to pass descriptors with \"WHAT\" (org.freedesktop.DBus.Error.Failed)"},
      {"hang-up during the set-up",
       [](Peer& peer) { peer.authenticate(); },
       connect + "The bus closed the connection while it was being set up (org.freedesktop.DBus.Error.Disconnected)"},
      {"Hello refused",
       [](Peer& peer) {
         peer.authenticate();
         auto hello = peer.read_call();
         peer.send(error_reply(hello.serial, "org.example.Error.NotFriends", "Only friends"));
       },
       connect + "Only friends (org.example.Error.NotFriends)"},
      {"hang-up before the reply",
       [](Peer& peer) {
         peer.greet();
         peer.read_call();
       },
       "system: The bus closed the connection before the reply to Inhibit came "
       "(org.freedesktop.DBus.Error.Disconnected)"},
      {"malformed reply",
       [](Peer& peer) {
         peer.greet();
         auto call = peer.read_call();
         auto reply = method_return(call.serial, "h", body_uint32(0));
         // The first byte is the byte-order mark; 'x' is neither mark.
         reply[0] = 'x';
         peer.send(reply);
         peer.wait_for_close();
       },
       "system: The bus sent a malformed message: the byte-order mark is neither 'l' nor 'B' "
       "(org.freedesktop.DBus.Error.InconsistentMessage)"},
      {"reply announcing a descriptor it does not carry",
       [](Peer& peer) {
         peer.greet();
         auto call = peer.read_call();
         // The header announces one descriptor, but none is attached.
         peer.send(method_return(call.serial, "h", body_uint32(0), 1));
         peer.wait_for_close();
       },
       "system: A message from the bus announced more descriptors than came with it (1 announced, 0 received) "
       "(org.freedesktop.DBus.Error.InconsistentMessage)"},
      {"reply naming a descriptor beyond those it carries",
       [](Peer& peer) {
         peer.greet();
         auto call = peer.read_call();
         Pipe pipe;
         // Index 1 names a second descriptor, but only index 0 exists.
         peer.send(method_return(call.serial, "h", body_uint32(1), 1), {pipe.read});
         pipe.close_both();
         peer.wait_for_close();
       },
       "system: logind answered the inhibitor request without a lock (org.freedesktop.DBus.Error.InconsistentMessage)"},
      {"reply of another type, with descriptors",
       [](Peer& peer) {
         peer.greet();
         auto call = peer.read_call();
         Pipe pipe;
         // Signature "u" is not a handle, so the attached descriptor is not a lock.
         peer.send(method_return(call.serial, "u", body_uint32(0), 1), {pipe.read});
         pipe.close_both();
         peer.wait_for_close();
       },
       "system: logind answered the inhibitor request without a lock (org.freedesktop.DBus.Error.InconsistentMessage)"},
      {"no reply at all",
       [](Peer& peer) {
         peer.greet();
         peer.read_call();
         peer.wait_for_close();
       },
       "system: Timed out waiting for the reply to Inhibit (org.freedesktop.DBus.Error.NoReply)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The snapshot is taken before the bus exists, so after the block the listener, the accepted
    // socket and anything the client received must all be gone.
    const auto before = open_fds();
    {
      ScriptedBus bus(c.script);
      ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str());
      auto request = power::PowerRequest::create(power_test::keep_awake(false, "Running make"));
      // ASSERT stops the whole test, not only this case, if a request succeeds.
      ASSERT_FALSE(request.ok());
      EXPECT_EQ(request.error().text(), c.expected);
      EXPECT_EQ(bus.finish(), "");
    }
    EXPECT_EQ(open_fds(), before);
  }
}

}  // namespace
