// The socket layer and line framing against real Unix-domain sockets in temporary folders.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/utf8.h"
#include "files/data_dir.h"
#include "ipc/line.h"
#include "ipc/socket.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Reads the descriptor flags with F_GETFD and tests only the FD_CLOEXEC bit.
bool is_close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// A connected pair: the server's accepted end and the client's end.
struct Pair {
  ipc::ConnectionPtr server;
  ipc::ConnectionPtr client;
};

// Each test gets its own temporary home from ScopedHome, and a socket path inside that home's
// runtime folder.
class Transport : public ::testing::Test {
 protected:
  test_support::ScopedHome home;
  // Members are initialized in declaration order, so `home` must stay declared above `path`;
  // `path` reads `home.runtime()`.
  fs::path path = home.runtime() / "test.ctl";

  // Connects first and then accepts. The pending connection already waits in the listener's
  // backlog, so `accept` returns at once instead of blocking this single thread.
  Pair connect_pair(ipc::Listener& listener) {
    auto client = ipc::connect_to(path);
    EXPECT_TRUE(client) << client.error().message;
    auto server = listener.accept();
    EXPECT_TRUE(server) << server.error().message;
    return {*server, *client};
  }
};

TEST_F(Transport, BytesGoBothWaysAndAReaderKeepsWhatCamePastALine) {
  auto listener = ipc::listen_at(path);
  ASSERT_TRUE(listener) << listener.error().message;
  auto pair = connect_pair(*listener);
  // Three pieces in one write: a line ending in "\n", one ending in "\r\n", and trailing bytes
  // with no line end.
  ASSERT_TRUE(pair.client->write_all("{\"a\":1}\n{\"b\":2}\r\npartial"));
  // Shutting down the write side gives the reader an end of input, so the last `read_line` returns
  // instead of waiting.
  pair.client->shutdown();

  ipc::LineReader reader(pair.server);
  // The returned line keeps its line end. The bytes past it stay buffered in the reader for the
  // next call.
  EXPECT_EQ(*reader.read_line(), std::optional<std::string>("{\"a\":1}\n"));
  EXPECT_EQ(*reader.read_line(), std::optional<std::string>("{\"b\":2}\r\n"));
  EXPECT_EQ(*reader.read_line(), std::optional<std::string>("partial"));  // no "\n" before the end
  // At end of input with nothing left buffered, the result is an empty optional rather than an
  // error.
  EXPECT_EQ(*reader.read_line(), std::nullopt);
}

TEST_F(Transport, ALineLongerThanItsLimitIsAnError) {
  auto listener = ipc::listen_at(path);
  ASSERT_TRUE(listener);
  auto pair = connect_pair(*listener);
  // `exact` is exactly at the limit of 100 bytes; `exact + "y"` is one byte over it.
  std::string exact(100, 'x');
  // Writing from a thread: the longer line is more than the socket buffer may hold at once.
  std::thread writer([&] {
    (void)pair.client->write_all(exact + "\r\n" + exact + "y\n");
    (void)pair.client->write_all(std::string(3 * ipc::LineReader::buffer_size, 'z'));
    pair.client->shutdown();
  });
  ipc::LineReader reader(pair.server);
  auto first = reader.read_line(100);
  ASSERT_TRUE(first);
  // 100 content bytes plus "\r\n" is 102 bytes, and it is still accepted under a limit of 100.
  EXPECT_EQ(**first, exact + "\r\n");  // the line end does not count
  auto second = reader.read_line(100);
  ASSERT_FALSE(second);
  // The second line has 101 bytes before its "\n", so it is refused.
  EXPECT_EQ(second.error().message, "line is longer than 100 bytes");
  writer.join();
}

TEST_F(Transport, ALineEndSplitAcrossTwoReadsCountsAsALineEnd) {
  // The limit is one less than the reader's buffer, so the "\r" of a line at the limit is the last
  // byte of the first read and its "\n" the first of the next; the verdict must not depend on where
  // the reads fall.
  constexpr std::size_t limit = ipc::LineReader::buffer_size - 1;
  const std::string text(limit, 'x');
  struct Case {
    std::string bytes;
    bool reads;
  };
  // Traced with limit L. Case 1 has L bytes, then "\r\n". Case 2 has L-1 x's, then "\r", which is
  // content and makes L bytes, then "\r\n". Case 3 ends after "\r" with no "\n", so the "\r" is
  // content and the total is L+1. Case 4 has "\ry" before "\n", which is L+2 content bytes.
  const Case cases[] = {
      {text + "\r\n", true},
      {text.substr(1) + "\r\r\n", true},  // a "\r" inside the text counts
      {text + "\r", false},                // no line end after all: one byte too many
      {text + "\ry\n", false},
  };
  // One listener serves every case. Each case opens a fresh connection and a fresh reader, so no
  // buffered bytes carry over between cases.
  auto listener = ipc::listen_at(path);
  ASSERT_TRUE(listener);
  for (const Case& c : cases) {
    auto pair = connect_pair(*listener);
    ASSERT_TRUE(pair.client->write_all(c.bytes));  // all of it waits in the socket before the first read
    pair.client->shutdown();
    ipc::LineReader reader(pair.server);
    auto line = reader.read_line(limit);
    EXPECT_EQ(line.ok(), c.reads) << "line of " << c.bytes.size() << " bytes";
    // An accepted line is compared with every byte written, line end included.
    if (line) EXPECT_EQ(**line, c.bytes);
    else EXPECT_EQ(line.error().message, fmt::format("line is longer than {} bytes", limit));
  }
}

TEST_F(Transport, EveryDescriptorIsCloseOnExec) {
  auto listener = ipc::listen_at(path);
  ASSERT_TRUE(listener);
  auto pair = connect_pair(*listener);
  // The descriptors are the lowest free numbers; find them by scanning the process's table.
  int sockets = 0;
  // Each entry in /proc/self/fd is a link; sockets link to a target that starts with "socket:".
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    fs::path target = fs::read_symlink(entry.path(), error);
    // `rfind(prefix, 0) == 0` is a prefix test. Entries that cannot be read, or that are not
    // sockets, are skipped.
    if (error || target.string().rfind("socket:", 0) != 0) continue;
    int fd = std::stoi(entry.path().filename().string());
    EXPECT_TRUE(is_close_on_exec(fd)) << "descriptor " << fd;
    ++sockets;
  }
  // The test creates at least three sockets: the listener, the accepted end and the client end.
  // Any other socket in the process is checked too.
  EXPECT_GE(sockets, 3);
}

TEST_F(Transport, WritingToAPeerThatHasGoneIsAnErrorNotASignal) {
  auto listener = ipc::listen_at(path);
  ASSERT_TRUE(listener);
  auto pair = connect_pair(*listener);
  // Dropping the test's reference closes the client end, so the server now writes to a closed
  // peer.
  pair.client.reset();
  // The default action of SIGPIPE would end this test program here.
  auto written = pair.server->write_all("{\"event\":\"release\"}\n");
  EXPECT_FALSE(written);
  // The failure comes back as an ordinary error of kind Other, and the process keeps running.
  EXPECT_EQ(written.error().kind, ipc::IoError::Kind::Other);
}

TEST_F(Transport, OneThreadWritesWhileAnotherIsBlockedReading) {
  auto listener = ipc::listen_at(path);
  ASSERT_TRUE(listener);
  auto pair = connect_pair(*listener);
  std::optional<std::string> read_by_server;
  // This thread blocks in `read_line` on the server end until the client sends a line.
  std::thread reading([&] {
    ipc::LineReader reader(pair.server);
    auto line = reader.read_line();
    if (line) read_by_server = *line;
  });
  // The server writes on the same connection while its reader waits for the client.
  ipc::LineReader client_reader(pair.client);
  // `write_line` appends the "\n" itself, as the next read shows.
  ASSERT_TRUE(ipc::write_line(*pair.server, "{\"event\":\"release\"}"));
  EXPECT_EQ(**client_reader.read_line(), "{\"event\":\"release\"}\n");
  // The client's reply is what releases the blocked reader thread.
  ASSERT_TRUE(ipc::write_line(*pair.client, "{\"cmd\":\"done\"}"));
  // Joining before the check makes the thread's write to `read_by_server` visible here.
  reading.join();
  EXPECT_EQ(read_by_server, std::optional<std::string>("{\"cmd\":\"done\"}\n"));
}

TEST_F(Transport, AReadTimeOutEndsAWaitAndCanBeLifted) {
  auto listener = ipc::listen_at(path);
  ASSERT_TRUE(listener);
  auto pair = connect_pair(*listener);
  // With 50 ms and nothing sent, the read gives up with TimedOut instead of blocking.
  ASSERT_TRUE(pair.server->set_read_timeout(50ms));
  ipc::LineReader reader(pair.server);
  auto line = reader.read_line();
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().kind, ipc::IoError::Kind::TimedOut);

  // Passing nullopt lifts the timeout. The 200 ms delay below is longer than the old 50 ms, so a
  // still-active timeout would fail the read. The reader that already timed out once is reused.
  ASSERT_TRUE(pair.server->set_read_timeout(std::nullopt));
  std::thread late([&] {
    std::this_thread::sleep_for(200ms);
    (void)pair.client->write_all("late\n");
  });
  EXPECT_EQ(**reader.read_line(), "late\n");
  late.join();
}

TEST_F(Transport, ThePeerUidIsThatOfTheConnectingProcess) {
  auto listener = ipc::listen_at(path);
  ASSERT_TRUE(listener);
  auto pair = connect_pair(*listener);
  // Client and server are in the same process, so the peer's uid must equal the current uid.
  auto uid = pair.server->peer_uid();
  ASSERT_TRUE(uid);
  EXPECT_EQ(*uid, ipc::current_uid());
}

TEST_F(Transport, NoSocketAndARefusedConnectAreNoListener) {
  // With no file at the path at all, the failure is NoListener.
  auto missing = ipc::connect_to(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ipc::IoError::Kind::NoListener);

  // A socket file that nobody listens on, as a crashed run leaves it.
  { auto listener = ipc::listen_at(path); ASSERT_TRUE(listener); }
  ASSERT_TRUE(fs::exists(path));
  auto refused = ipc::connect_to(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ipc::IoError::Kind::NoListener);
  EXPECT_EQ(refused.error().message, "Connection refused");

  // Something that is not a socket at all is another failure.
  fs::remove(path);
  fs::create_directory(path);
  // A directory at the path is a different failure, Other, and the message names the path.
  auto not_socket = ipc::connect_to(path);
  ASSERT_FALSE(not_socket);
  EXPECT_EQ(not_socket.error().kind, ipc::IoError::Kind::Other);
  EXPECT_EQ(not_socket.error().message, path.string() + " is not a socket.");
}

TEST_F(Transport, AStaleSocketIsReplacedButALiveOneAndOtherFilesAreKept) {
  { auto crashed = ipc::listen_at(path); ASSERT_TRUE(crashed); }
  auto listener = ipc::listen_at(path);
  ASSERT_TRUE(listener) << listener.error().message;

  // While a listener is live, a second bind at its path is refused and the live socket file is
  // left in place.
  auto second = ipc::listen_at(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "Another instance is already listening on " + path.string() + ".");
  // The first listener still serves.
  auto pair = connect_pair(*listener);
  // This connection goes through the path, which shows the refused attempt did not take the socket
  // file away.
  EXPECT_TRUE(pair.client->write_all("x"));

  fs::path file = home.runtime() / "plain.ctl";
  test_support::write_file(file, "keep me");
  // A regular file at the path is refused; the check below shows its contents are untouched.
  auto over_file = ipc::listen_at(file);
  ASSERT_FALSE(over_file);
  EXPECT_EQ(test_support::read_file(file), "keep me");
}

TEST_F(Transport, TheSocketFileIsForTheUserAlone) {
  auto listener = ipc::listen_at(path);
  ASSERT_TRUE(listener);
  struct stat info{};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // Only the owner's read and write bits are set on the socket.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// ---- Where the socket lives ------------------------------------------------------------------------

TEST(SocketPath, IsInTheRuntimeFolderWhenItIsSet) {
  test_support::ScopedHome home;
  // The server side prepares the path and the client side locates it. Both must agree on the same
  // fixed file name in the runtime folder.
  auto path = ipc::prepare_socket_path();
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, home.runtime() / "brackenfold.vigilwright.ctl");
  auto located = ipc::locate_socket_path();
  ASSERT_TRUE(located);
  EXPECT_EQ(*located, *path);
}

TEST(SocketPath, FallsBackToTheDataFolderAndClosesIt) {
  test_support::ScopedHome home;
  test_support::ScopedEnv no_runtime("XDG_RUNTIME_DIR", nullptr);
  // The client finds no folder at all: nothing is listening.
  auto before = ipc::locate_socket_path();
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().kind, ipc::IoError::Kind::NoListener);

  fs::create_directories(files::data_dir());
  // The data folder is deliberately left readable by group and others (0755) before the server
  // prepares it.
  fs::permissions(files::data_dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
  auto path = ipc::prepare_socket_path();
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, files::data_dir() / "brackenfold.vigilwright.ctl");
  // The server narrowed the folder to owner-only (0700), closing it to group and others.
  EXPECT_EQ(fs::status(files::data_dir()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(*ipc::locate_socket_path(), *path);
}

TEST(SocketPath, AFolderOfAnotherUserIsRefusedByBothSides) {
  test_support::ScopedHome home;
  // Only root can change a folder's owner, so the test skips for other users.
  if (ipc::current_uid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  ASSERT_EQ(::chown(home.runtime().c_str(), 65534, 65534), 0);
  std::string message = "The folder " + home.runtime().string() +
                        " belongs to another user; the control channel does not use it.";
  auto server = ipc::prepare_socket_path();
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().message, message);
  auto client = ipc::locate_socket_path();
  ASSERT_FALSE(client);
  // The client's kind is Other, not NoListener, so a folder owned by someone else is not mistaken
  // for "nothing running".
  EXPECT_EQ(client.error().kind, ipc::IoError::Kind::Other);
  EXPECT_EQ(client.error().message, message);
}

TEST(SocketPath, ARuntimeFolderOpenToOthersIsRefusedNotChanged) {
  test_support::ScopedHome home;
  fs::permissions(home.runtime(), fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
  auto server = ipc::prepare_socket_path();
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().message, "The folder " + home.runtime().string() +
                                        " is open to other users; the control channel needs it closed to them "
                                        "(mode 0700).");
  // The open folder is refused as it is; its 0777 mode is left unchanged.
  EXPECT_EQ(fs::status(home.runtime()).permissions(),
            fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
  auto client = ipc::locate_socket_path();
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, ipc::IoError::Kind::Other);
}

TEST(SocketPath, AFileWhereTheFolderShouldBeIsAnError) {
  test_support::ScopedHome home;
  fs::path file = home.root() / "not-a-folder";
  test_support::write_file(file, "");
  // XDG_RUNTIME_DIR names a regular file, so neither side can use it as a folder.
  test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", file.c_str());
  EXPECT_FALSE(ipc::prepare_socket_path());
  auto client = ipc::locate_socket_path();
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, ipc::IoError::Kind::Other);
}

// ---- UTF-8 ---------------------------------------------------------------------------------------

TEST(Utf8, AcceptsWellFormedTextOnly) {
  struct Case {
    std::string bytes;
    bool ok;
  };
  const Case cases[] = {
      {"plain", true},
      {"caf\xC3\xA9 \xE2\x88\x9E \xF0\x9F\x98\x80", true},
      {"\xC3", false},              // cut short
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xFF", false},
      {"\x80", false},              // a continuation byte alone
  };
  // PrintToString escapes the raw bytes, so a failure message shows which case failed.
  for (const auto& c : cases) EXPECT_EQ(utf8::is_valid(c.bytes), c.ok) << ::testing::PrintToString(c.bytes);
}

}  // namespace
