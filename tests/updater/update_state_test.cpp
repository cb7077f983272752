// The update state: its file form, how it reads back what others wrote, and how each event of the
// update life cycle changes it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "download_test_files.h"
#include "support/temp_dir.h"
#include "updater/updater.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
using updater::Release;
using updater::Seen;
using updater::UpdateState;

// ---- File form ------------------------------------------------------------------------------------

TEST(SeenFile, IsWrittenCompactWithBothKeysInOrder) {
  // Keys always come in the order notified, then dismissed. An absent value is written as null,
  // and no white space is added.
  EXPECT_EQ(updater::write_seen({}), R"({"notified":null,"dismissed":null})");
  EXPECT_EQ(updater::write_seen({"0.4.0", std::nullopt}), R"({"notified":"0.4.0","dismissed":null})");
  EXPECT_EQ(updater::write_seen({std::nullopt, "0.4.0"}), R"({"notified":null,"dismissed":"0.4.0"})");
  // The expected text is a raw string, so the quote must come out as backslash-quote and the
  // newline as backslash-n, while é is written as its UTF-8 bytes.
  EXPECT_EQ(updater::write_seen({"a\"b", "é\n"}), R"({"notified":"a\"b","dismissed":"é\n"})");
}

struct ReadCase {
  const char* name;
  const char* text;
  Seen seen;
};

class SeenRead : public ::testing::TestWithParam<ReadCase> {};

// A refused text reads as kNone, the same value an empty object gives, so the two cannot be told
// apart.
TEST_P(SeenRead, ReadsWhatItAcceptsAndEmptyOtherwise) {
  EXPECT_EQ(updater::parse_seen(GetParam().text), GetParam().seen) << GetParam().text;
}

const Seen kNone{};

// Objects accept keys in any order, skip unknown keys (even repeated ones) and allow only JSON's
// four white-space characters around the value. A two-element array is read as notified then
// dismissed. A wrong type in one known key discards the whole file, including the other valid key,
// and so do a repeated known key or a form feed. The last argument names each instance after its
// case.
INSTANTIATE_TEST_SUITE_P(
    Cases, SeenRead,
    ::testing::Values(
        ReadCase{"both", R"({"notified":"1.2.0","dismissed":"1.1.0"})", {"1.2.0", "1.1.0"}},
        ReadCase{"keys_in_any_order", R"({"dismissed":"1.1.0","notified":"1.2.0"})", {"1.2.0", "1.1.0"}},
        ReadCase{"only_notified", R"({"notified":"1.2.0"})", {"1.2.0", std::nullopt}},
        ReadCase{"nulls", R"({"notified":null,"dismissed":null})", kNone},
        ReadCase{"empty_object", "{}", kNone},
        ReadCase{"other_key_skipped", R"({"notified":"1.2.0","extra":{"deep":[1,2]}})", {"1.2.0", std::nullopt}},
        ReadCase{"other_key_twice_skipped", R"({"x":1,"x":2,"dismissed":"1"})", {std::nullopt, "1"}},
        ReadCase{"white_space_around", " \t\r\n{\"notified\":\"1\"}\n ", {"1", std::nullopt}},
        ReadCase{"array_two", R"(["1.2.0","1.1.0"])", {"1.2.0", "1.1.0"}},
        ReadCase{"array_one", R"(["1.2.0"])", {"1.2.0", std::nullopt}},
        ReadCase{"array_empty", "[]", kNone},
        ReadCase{"array_null_first", R"([null,"1.1.0"])", {std::nullopt, "1.1.0"}},
        // Everything below is refused as a whole.
        ReadCase{"dismissed_number", R"({"notified":"1.2.0","dismissed":3})", kNone},
        ReadCase{"notified_bool", R"({"notified":true})", kNone},
        ReadCase{"notified_object", R"({"notified":{}})", kNone},
        ReadCase{"notified_twice", R"({"notified":"1","notified":"2"})", kNone},
        ReadCase{"text_after_brace", R"({"notified":"1.2.0"}x)", kNone},
        ReadCase{"second_value", R"({"notified":"1.2.0"} {})", kNone},
        ReadCase{"array_three", R"(["1","2","3"])", kNone},
        ReadCase{"array_number", R"(["1",2])", kNone},
        ReadCase{"a_string", R"("1.2.0")", kNone},
        ReadCase{"not_json", "notified=1.2.0", kNone},
        ReadCase{"empty_file", "", kNone},
        ReadCase{"byte_order_mark", "\xEF\xBB\xBF{\"notified\":\"1\"}", kNone},
        ReadCase{"form_feed_around", "\f{\"notified\":\"1\"}", kNone}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SeenFile, ReadingAMissingFileOrAFolderGivesNothing) {
  TempDir dir;
  // A missing file gives the empty state, with no error.
  EXPECT_EQ(updater::load_seen(dir / "updates.json"), kNone);
  fs::create_directories(dir / "folder.json");
  EXPECT_EQ(updater::load_seen(dir / "folder.json"), kNone);
  // Planted in its place: a FIFO nobody writes and a link to an endless device.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  // The test finishing shows that load_seen neither waits for a writer on the FIFO nor reads the
  // endless device without stopping.
  EXPECT_EQ(updater::load_seen(dir / "fifo.json"), kNone);
  fs::create_symlink("/dev/zero", dir / "zero.json");
  EXPECT_EQ(updater::load_seen(dir / "zero.json"), kNone);
}

TEST(SeenFile, SavingCreatesTheFolderAndReplacesTheWholeFile) {
  TempDir dir;
  const fs::path file = dir / "a" / "b" / "updates.json";
  // Both missing folders a and b are created by the save.
  ASSERT_TRUE(updater::store_seen(file, {"0.4.0", std::nullopt}));
  EXPECT_EQ(read_file(file), R"({"notified":"0.4.0","dismissed":null})");
  // A longer old content must not leave a tail behind, and no temporary file stays.
  write_file(file, std::string(500, ' ') + "{}");
  // The 502 characters of old content are replaced by a 32-character object, and no spaces are
  // left over.
  ASSERT_TRUE(updater::store_seen(file, {"1", "2"}));
  EXPECT_EQ(read_file(file), R"({"notified":"1","dismissed":"2"})");
  // Counting the folder's entries after the save shows that only updates.json remains.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
  // What store_seen writes, load_seen reads back unchanged.
  EXPECT_EQ(updater::load_seen(file), (Seen{"1", "2"}));
}

TEST(SeenFile, SavingGoesThroughTheProgramsOwnAtomicWriter) {
  TempDir dir;
  const fs::path file = dir / "updates.json";
  // A link planted where a writer of its own would put its temporary file (this process's id) is
  // neither followed nor used: the file outside stays as it was.
  write_file(dir / "outside", "not ours");
  fs::path planted = file;
  planted += ".";
  planted += std::to_string(::getpid());
  planted += ".tmp";
  fs::create_symlink(dir / "outside", planted);
  // The save still succeeds. The link stays in place, and the saved file is a regular file rather
  // than a link.
  ASSERT_TRUE(updater::store_seen(file, {"0.4.0", "0.4.0"}));
  EXPECT_EQ(read_file(dir / "outside"), "not ours");
  EXPECT_TRUE(fs::is_symlink(planted));
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(read_file(file), R"({"notified":"0.4.0","dismissed":"0.4.0"})");
  // Readable by this user only, like the other files of the data folder.
  struct stat info{};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // Only the permission bits are compared, so the file type bits do not matter.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(SeenFile, AFailedSaveSaysWhyAndLeavesTheStateInMemory) {
  TempDir dir;
  // A regular file sits where the folder must be created, so creating the folder cannot succeed.
  write_file(dir / "blocker", "a file where the data folder should be");
  const fs::path file = dir / "blocker" / "updates.json";
  auto saved = updater::store_seen(file, {"0.4.0", std::nullopt});
  ASSERT_FALSE(saved);
  // rfind with position 0 only matches at the start, so this checks that the message begins with
  // the prefix.
  EXPECT_EQ(saved.error().rfind("Could not save update state: ", 0), 0u) << saved.error();

  UpdateState state(file);
  // dismiss reports nothing, and the state in memory changes even though the file could not be
  // written.
  state.dismiss("0.4.0");  // the save fails quietly
  EXPECT_EQ(state.seen().dismissed, "0.4.0");
}

TEST(SeenFile, AMalformedFileIsReadAsEmptyAndRewrittenInTheNormalFormByTheNextSave) {
  TempDir dir;
  const fs::path file = dir / "updates.json";
  write_file(file, R"({"notified":"0.3.9","notified":"0.4.0"})");
  UpdateState state(file);
  // The repeated known key makes the whole file read as empty.
  EXPECT_EQ(state.seen(), kNone);
  EXPECT_EQ(read_file(file), R"({"notified":"0.3.9","notified":"0.4.0"})");  // not repaired on read
  state.dismiss("0.4.0");
  // The first save writes the normal form from memory alone, so the notified value in the old file
  // is lost.
  EXPECT_EQ(read_file(file), R"({"notified":null,"dismissed":"0.4.0"})");
}

// ---- The update part of a status -----------------------------------------------------------------

Release release(std::string version, std::optional<std::string> notes = std::nullopt) {
  // The fields are version, notes, address and signature, in that order. Every test release shares
  // the same address and signature.
  return Release{std::move(version), std::move(notes), "https://example.invalid/setup", "sig"};
}

class UpdateStateTest : public ::testing::Test {
 protected:
  TempDir dir;
  // A fresh folder comes with each test. The data folder below it is not created, so the tests can
  // see when a save happens.
  fs::path file = dir / "data" / "updates.json";
};

TEST_F(UpdateStateTest, NothingPendingGivesNoUpdatePart) {
  UpdateState state(file);
  EXPECT_FALSE(state.status());
  // updater::status accepts a null pointer and then gives nothing.
  EXPECT_FALSE(updater::status(nullptr));
  EXPECT_FALSE(updater::status(&state));
  // First start: no file, and none is made until something must be saved.
  EXPECT_FALSE(fs::exists(file));
  // Reading a missing file does not create it or its folder.
  EXPECT_FALSE(fs::exists(file.parent_path()));
}

TEST_F(UpdateStateTest, NotesAreSentUnchangedUnlessTheyAreOnlyWhiteSpace) {
  struct Case {
    std::optional<std::string> notes;
    std::optional<std::string> shown;
  };
  // Notes made only of white space, including non-ASCII spaces such as U+00A0, U+2003 and U+3000,
  // are shown as absent. Any other notes go out byte for byte, with their leading space and
  // trailing newline.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"  \n\r\n\t ", std::nullopt},
      {"\u00A0\u2003\u3000\n", std::nullopt},  // white space beyond ASCII
      {" Faster start.\n", " Faster start.\n"},
      {"\u200B", "\u200B"},  // a zero-width space is not White_Space
  };
  for (const auto& c : cases) {
    UpdateState state(file);
    // The second argument turns automatic updates on, as in the transition tests below.
    state.record_release(release("0.4.0", c.notes), true);
    auto status = state.status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->notes, c.shown) << (c.notes ? *c.notes : "<none>");
    EXPECT_EQ(status->version, "0.4.0");
  }
}

TEST_F(UpdateStateTest, DismissedHoldsForTheDismissedVersionTextOnly) {
  UpdateState state(file, Seen{std::nullopt, "0.4.0"});
  state.record_release(release("0.4.0"), true);
  // A dismissal hides exactly the version text it names.
  EXPECT_TRUE(state.status()->dismissed);
  state.record_release(release("0.4.1"), true);
  EXPECT_FALSE(state.status()->dismissed);
  // A newer release leaves the stored dismissal as it was.
  EXPECT_EQ(state.seen().dismissed, "0.4.0");

  // Versions are texts: v0.4.1 is another version than 0.4.1.
  state.dismiss("v0.4.1");
  EXPECT_FALSE(state.status()->dismissed);
  // dismiss saves at once. notified stays null because with automatic updates nothing was
  // announced.
  EXPECT_EQ(read_file(file), R"({"notified":null,"dismissed":"v0.4.1"})");
  state.dismiss("0.4.1");
  EXPECT_TRUE(state.status()->dismissed);
}

// ---- Transitions ----------------------------------------------------------------------------------

TEST_F(UpdateStateTest, WithoutAutomaticUpdatesAVersionIsAnnouncedOnceAcrossRestarts) {
  {
    UpdateState state(file);
    // Without automatic updates the first sighting announces and is saved immediately, so a
    // restart does not announce again.
    auto first = state.record_release(release("0.4.0"), false);
    EXPECT_TRUE(first.notify);
    EXPECT_FALSE(first.download);
    EXPECT_EQ(read_file(file), R"({"notified":"0.4.0","dismissed":null})");
    auto again = state.record_release(release("0.4.0"), false);
    EXPECT_FALSE(again.notify);
    EXPECT_EQ(state.status()->version, "0.4.0");
  }
  UpdateState restarted(file);
  // A new state read from the same file remembers the announcement.
  EXPECT_FALSE(restarted.record_release(release("0.4.0"), false).notify);
  EXPECT_TRUE(restarted.status());
  // Another version text is announced, older or newer alike.
  EXPECT_TRUE(restarted.record_release(release("0.3.9"), false).notify);
  EXPECT_EQ(restarted.seen().notified, "0.3.9");
}

TEST_F(UpdateStateTest, WithAutomaticUpdatesTheInstallerIsFetchedOnceAndNothingIsAnnounced) {
  UpdateState state(file);
  auto found = state.record_release(release("0.4.0"), true);
  EXPECT_TRUE(found.download);
  EXPECT_FALSE(found.notify);
  // Nothing is saved because nothing was announced.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(state.status()->ready);

  // store_download accepts bytes only for the pending version, and afterwards the status shows
  // them as ready.
  EXPECT_TRUE(state.store_download("0.4.0", update_test::file_holding("x")));
  EXPECT_TRUE(state.status()->ready);
  // Once bytes are held, the same release does not start a second download.
  EXPECT_FALSE(state.record_release(release("0.4.0"), true).download);

  // Turning automatic updates off later announces the never-announced version.
  EXPECT_TRUE(state.record_release(release("0.4.0"), false).notify);
}

TEST_F(UpdateStateTest, TheSameVersionKeepsTheStoredReleaseAndANewOneStartsAfresh) {
  UpdateState state(file);
  state.record_release(release("0.4.0", "first notes"), true);
  state.store_download("0.4.0", update_test::file_holding("x"));
  // fail_install needs an installation already begun, so begin_install comes first.
  ASSERT_TRUE(state.begin_install());
  state.fail_install();
  ASSERT_EQ(state.status()->error, std::string(updater::kInstallFailedText));

  // The same version text keeps the first notes, the held bytes and the install error, and the new
  // release's notes are ignored.
  state.record_release(release("0.4.0", "second notes"), true);
  auto same = state.status();
  EXPECT_EQ(same->notes, "first notes");
  EXPECT_TRUE(same->ready);
  EXPECT_EQ(same->error, std::string(updater::kInstallFailedText));

  // A different version text drops the held bytes and the error.
  auto newer = state.record_release(release("0.4.1"), true);
  EXPECT_TRUE(newer.download);  // no bytes for the new release, nothing installing
  auto status = state.status();
  EXPECT_EQ(status->version, "0.4.1");
  EXPECT_FALSE(status->ready);
  EXPECT_EQ(status->error, std::nullopt);
}

TEST_F(UpdateStateTest, ADownloadOfAReplacedReleaseIsDropped) {
  UpdateState state(file);
  state.record_release(release("0.4.0"), true);
  state.record_release(release("0.4.1"), true);
  // Bytes that arrive for the replaced version are refused and are not marked ready.
  EXPECT_FALSE(state.store_download("0.4.0", update_test::file_holding("x")));
  EXPECT_FALSE(state.status()->ready);
  // A fresh state with no release pending refuses any bytes.
  EXPECT_FALSE(UpdateState(file).store_download("0.4.1", update_test::file_holding("x")));  // nothing pending at all
}

TEST_F(UpdateStateTest, InstallRequestsAreSerialisedAndAFailureCanBeRetried) {
  UpdateState state(file);
  EXPECT_FALSE(state.begin_install());  // nothing pending

  state.record_release(release("0.4.0"), true);
  // Without held bytes the job has none to hand over, and progress starts at 0 because a download
  // comes first.
  auto job = state.begin_install();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->release.version, "0.4.0");
  EXPECT_FALSE(job->bytes);
  auto downloading = state.status();
  EXPECT_TRUE(downloading->installing);
  EXPECT_EQ(downloading->progress, 0);
  EXPECT_FALSE(state.begin_install());  // one at a time
  // While installing, the check does not start a download of its own.
  EXPECT_FALSE(state.record_release(release("0.4.0"), true).download);

  // set_progress returns true only when the value changes, so repeating 30 returns false.
  EXPECT_TRUE(state.set_progress(30));
  EXPECT_FALSE(state.set_progress(30));
  EXPECT_EQ(state.status()->progress, 30);

  state.fail_install();
  auto failed = state.status();
  EXPECT_FALSE(failed->installing);
  EXPECT_EQ(failed->progress, std::nullopt);
  EXPECT_EQ(failed->error, std::string(updater::kInstallFailedText));
  // After the failure cleared the progress, the same 30 counts as a change again.
  EXPECT_TRUE(state.set_progress(30));

  // Retry with bytes now held: no progress (no download), error cleared, bytes handed over.
  const updater::Bytes held = update_test::file_holding("\x09\x09");
  // With bytes held, the retry needs no download, so no progress is shown and the earlier error is
  // cleared.
  state.store_download("0.4.0", held);
  auto retry = state.begin_install();
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->bytes, held);  // the same file, not a copy
  auto installing = state.status();
  EXPECT_TRUE(installing->installing);
  EXPECT_TRUE(installing->ready);
  EXPECT_EQ(installing->progress, std::nullopt);
  EXPECT_EQ(installing->error, std::nullopt);
}

TEST_F(UpdateStateTest, ANewReleaseDuringAnInstallationLeavesTheInstallationAlone) {
  UpdateState state(file);
  state.record_release(release("0.4.0"), true);
  ASSERT_TRUE(state.begin_install());
  state.set_progress(40);
  // The newer release replaces the version shown, while the running installation keeps its flag
  // and its progress of 40.
  state.record_release(release("0.4.1"), true);
  auto status = state.status();
  EXPECT_EQ(status->version, "0.4.1");
  EXPECT_TRUE(status->installing);
  EXPECT_EQ(status->progress, 40);
}

TEST_F(UpdateStateTest, ExitTakesThePendingReleaseOut) {
  UpdateState state(file);
  // Before any release there is nothing to take.
  EXPECT_FALSE(state.take_pending());
  state.record_release(release("0.4.0"), true);
  const updater::Bytes held = update_test::file_holding("\x05");
  state.store_download("0.4.0", held);
  // Taking moves out both the release and its bytes, and afterwards the state shows no update at
  // all.
  auto taken = state.take_pending();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->release.version, "0.4.0");
  EXPECT_EQ(taken->bytes, held);
  EXPECT_FALSE(state.status());
}

}  // namespace
