/*
 * Tests the command line's process helpers. find_program searches a PATH string built over a
 * temporary tree and reports Found, NotExecutable or NotFound together with a path.
 * own_program_file resolves the running program from a link, with a fallback to the name it was
 * started by. signal_name and command_label are checked against tables of expected strings.
 */
#include "cli/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "cli/wrap.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using cli::process::Lookup;
using State = cli::process::Lookup::State;

// Writes a tiny shell script, then replaces its permission bits with exactly `mode`, so
// runnability depends only on the mode passed in.
void make_file(const fs::path& path, fs::perms mode) {
  test_support::write_file(path, "#!/bin/sh\nexit 0\n");
  fs::permissions(path, mode, fs::perm_options::replace);
}

// Builds a PATH of three folders: one that does not exist, then a, then b. The order decides which
// copy of a program is reported.
class FindProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto exec = fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read;
    const auto plain = fs::perms::owner_read | fs::perms::owner_write;
    make_file(dir / "a" / "tool", exec);
    make_file(dir / "b" / "tool", exec);
    make_file(dir / "a" / "shadowed", plain);  // not runnable: the search goes on to b
    make_file(dir / "b" / "shadowed", exec);
    make_file(dir / "a" / "plain", plain);
    fs::create_directories(dir / "a" / "folder");  // a folder is not a program
    path = (dir / "missing").string() + ":" + (dir / "a").string() + ":" + (dir / "b").string();
  }
  test_support::TempDir dir;
  std::string path;
};

// "shadowed" is skipped in a, which is not runnable there, and found in b. A word with only
// non-runnable matches reports NotExecutable with the first such path, a folder included. Neither
// an unknown word nor the empty word finds anything, and both come back with an empty path.
TEST_F(FindProgram, SearchesPathLikeExecvp) {
  struct Case {
    std::string word;
    State state;
    std::string found;  // relative to the fixture, "" for none
  };
  const Case cases[] = {
      {"tool", State::Found, "a/tool"},
      {"shadowed", State::Found, "b/shadowed"},
      {"plain", State::NotExecutable, "a/plain"},
      {"folder", State::NotExecutable, "a/folder"},
      {"nothing", State::NotFound, ""},
      {"", State::NotFound, ""},
  };
  for (const Case& c : cases) {
    const Lookup found = cli::process::find_program(c.word, path);
    EXPECT_EQ(found.state, c.state) << c.word;
    EXPECT_EQ(found.path, c.found.empty() ? "" : (dir / c.found).string()) << c.word;
  }
}

// A word containing a slash bypasses the search entirely, so an empty PATH does not matter.
// "./tool" is resolved against the working directory, not the fixture's folders.
TEST_F(FindProgram, AWordWithASlashIsUsedAsGiven) {
  EXPECT_EQ(cli::process::find_program((dir / "b" / "tool").string(), "").state, State::Found);
  EXPECT_EQ(cli::process::find_program((dir / "a" / "plain").string(), path).state, State::NotExecutable);
  EXPECT_EQ(cli::process::find_program((dir / "a" / "nothing").string(), path).state, State::NotFound);
  // Not looked up on PATH even though b/tool exists there.
  EXPECT_EQ(cli::process::find_program("./tool", path).state, State::NotFound);
}

// With no PATH given, a default search list is used. Either usual location of sh is accepted.
TEST_F(FindProgram, WithoutPathTheSystemDefaultIsSearched) {
  const Lookup found = cli::process::find_program("sh", std::nullopt);
  EXPECT_EQ(found.state, State::Found);
  EXPECT_TRUE(found.path == "/bin/sh" || found.path == "/usr/bin/sh") << found.path;
}

// The link is read first; its target is returned even when started_as names something else.
// Without the link, only an absolute started_as that names a runnable file is accepted. A relative
// name, a non-runnable file or a null name yields an error naming the link, its errno text and a
// hint about /proc.
TEST_F(FindProgram, TheOwnProgramFileIsFoundWithoutProcByTheNameItWasStartedBy) {
  fs::create_symlink(dir / "a" / "tool", dir / "exe");
  const std::string tool = (dir / "a" / "tool").string();
  const std::string plain = (dir / "a" / "plain").string();
  const std::string no_link = (dir / "no-proc" / "exe").string();
  const std::string missing = "cannot find its own program file (" + no_link + ": No such file or directory; is /proc mounted?)";
  struct Case {
    const char* name;
    std::string link;
    const char* started_as;
    std::string expected;  // the path, or the error
    bool found;
  };
  const Case cases[] = {
      {"the link names it", (dir / "exe").string(), "/elsewhere/vigilwright", tool, true},
      {"no /proc: started by an absolute name", no_link, tool.c_str(), tool, true},
      {"no /proc: started by a relative name", no_link, "./vigilwright", missing, false},
      {"no /proc: the name is no program", no_link, plain.c_str(), missing, false},
      {"no /proc: no name", no_link, nullptr, missing, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto own = cli::process::own_program_file(c.link, c.started_as);
    // ASSERT stops the case before the next line reads the side of the result it does not hold.
    ASSERT_EQ(own.ok(), c.found) << (own.ok() ? *own : own.error());
    EXPECT_EQ(c.found ? *own : own.error(), c.expected);
  }
}

TEST(SignalName, NamesLikeTheShell) {
  EXPECT_EQ(cli::process::signal_name(SIGTERM), "SIGTERM");
  EXPECT_EQ(cli::process::signal_name(SIGKILL), "SIGKILL");
  // Real-time signals are named as an offset from SIGRTMIN.
  EXPECT_EQ(cli::process::signal_name(SIGRTMIN + 2), "SIGRTMIN+2");
}

// The label is the program plus at most two more words, cut at the first word starting with "-". A
// leading option gives an empty label. An empty word keeps its place, producing two spaces, and a
// byte that is not UTF-8 is replaced in the label.
TEST(CommandLabel, UpToThreeWordsBeforeTheFirstOption) {
  struct Case {
    std::vector<std::string> words;
    std::string label;
  };
  const Case cases[] = {
      {{"cargo", "build", "--release"}, "cargo build"},
      {{"ffmpeg", "-i", "in.mov", "out.mp4"}, "ffmpeg"},
      {{"make", "a", "b", "c", "d"}, "make a b"},
      {{"npm", "--prefix", "web", "run", "dev"}, "npm"},
      {{"-weird"}, ""},
      {{"printf", "\xff"}, "printf \xEF\xBF\xBD"},
      {{"make", "", "x"}, "make  x"},
  };
  for (const Case& c : cases) EXPECT_EQ(cli::command_label(c.words), c.label);
}

}  // namespace
