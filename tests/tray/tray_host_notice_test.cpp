// The decision whether a run without a tray host says so, on a real GLib main loop: what the watch
// of the tray host's name reports, in order, against how often the person is told.
//
// No verdict waits on the clock: each case ends with a barrier timer armed after the notice's own,
// with a longer delay, so by the time it fires the notice's timer has fired too (GLib dispatches
// every expired timer of a priority in the same round).
#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tray/tray_host_notice.h"

namespace {

using namespace std::chrono_literals;

void run_past_every_earlier_timer() {
  bool fired = false;
  g_timeout_add(
      50,
      [](void* flag) -> int {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &fired);
  while (!fired) g_main_context_iteration(nullptr, TRUE);
}

TEST(TrayHostNotice, TellsOnceOnlyWhenNoHostIsSeenWithinTheGracePeriod) {
  struct Case {
    const char* what;
    std::vector<bool> reports;  // what the watch reports, in order: true = a host is there
    int told;
  };
  const Case cases[] = {
      {"no host", {false}, 1},
      {"no host, reported again", {false, false}, 1},
      {"a host from the start", {true}, 0},
      {"a host that appears within the grace period", {false, true}, 0},
      {"a host that comes and goes within the grace period", {false, true, false}, 0},
      {"a host that goes later", {true, false}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int told = 0;
    shell::TrayHostNotice notice(1ms, [&] { ++told; });
    for (bool present : c.reports) notice.host(present);
    run_past_every_earlier_timer();
    EXPECT_EQ(told, c.told);
    // Said once per run, whatever comes after.
    notice.host(false);
    run_past_every_earlier_timer();
    EXPECT_EQ(told, c.told);
  }
}

// Characters as a person counts them: the typographic quotes are one each.
std::size_t characters(const std::string& text) {
  std::size_t n = 0;
  for (const unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(TrayHostNotice, TheNoticeFitsItsFirstSentenceStandsAloneAndItSaysWhatAppliesHere) {
  struct Case {
    std::string hotkey;  // bound, or empty
    bool on_gnome;
  };
  const Case cases[] = {{"Ctrl+Alt+C", false}, {"Ctrl+Alt+C", true}, {"", false}, {"", true}};
  for (const Case& c : cases) {
    const std::string text = shell::no_tray_text(c.hotkey, c.on_gnome);
    SCOPED_TRACE(text);
    // About 180 characters: what a narrow bubble of six lines holds.
    EXPECT_LE(characters(text), 180u);
    // A notification service may cut it after its first sentence, which then says it all.
    EXPECT_EQ(text.rfind("Vigilwright is running without a tray icon. ", 0), 0u);
    EXPECT_NE(text.find("\u201Cvigilwright on\u201D"), std::string::npos);
    EXPECT_NE(text.find("\u201Cvigilwright off\u201D"), std::string::npos);
    EXPECT_EQ(text.find("Ctrl+Alt+C") != std::string::npos, !c.hotkey.empty());
    EXPECT_EQ(text.find("AppIndicator") != std::string::npos, c.on_gnome);
    // Nothing a markup-blind service would show escaped.
    EXPECT_EQ(text.find_first_of("<>&\"'"), std::string::npos);
  }
  for (const bool gnome : {false, true}) {
    const std::string text = shell::already_running_text(false, gnome);
    SCOPED_TRACE(text);
    EXPECT_LE(characters(text), 180u);
    EXPECT_EQ(text.rfind("Vigilwright is already running, without a tray icon. ", 0), 0u);
    EXPECT_EQ(text.find("AppIndicator") != std::string::npos, gnome);
  }
  EXPECT_EQ(shell::already_running_text(true, true), "Vigilwright is already running: click its cup icon in the tray.");
}

TEST(TrayHostNotice, OnlyADesktopListThatNamesGnomeIsGnome) {
  EXPECT_TRUE(shell::desktop_is_gnome("GNOME"));
  EXPECT_TRUE(shell::desktop_is_gnome("ubuntu:GNOME"));
  EXPECT_TRUE(shell::desktop_is_gnome("GNOME-Classic:GNOME"));
  EXPECT_FALSE(shell::desktop_is_gnome(""));
  EXPECT_FALSE(shell::desktop_is_gnome("KDE"));
  EXPECT_FALSE(shell::desktop_is_gnome("X-Cinnamon"));
  EXPECT_FALSE(shell::desktop_is_gnome("GNOME-Flashback"));
  EXPECT_FALSE(shell::desktop_is_gnome("XFCE:"));
}

TEST(TrayHostNotice, ANoticeThatGoesBeforeItsGracePeriodEndsTellsNothing) {
  int told = 0;
  auto notice = std::make_unique<shell::TrayHostNotice>(1ms, [&] { ++told; });
  notice->host(false);
  notice.reset();
  run_past_every_earlier_timer();
  EXPECT_EQ(told, 0);
}

}  // namespace
