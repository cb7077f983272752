// Feeds the popover page's calls (a command name and its argument object, as the web view hands
// them over) to the host's page-command dispatcher, past the request reader: every application
// and framework command with any arguments, against the real application core with stand-ins for
// the desktop, the window and the power request. Every call is answered exactly once (a new
// hotkey is answered from a thread of its own once the desktop has answered; nothing else here may
// answer later: there is no sign-up service), and an answer that is not a refusal is JSON.
//
// Input: the command name, the byte 0x00, then the argument text.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "app/app.h"
#include "fuzz_input.h"
#include "json/json.h"
#include "power/power.h"
#include "popover/page_commands.h"
#include "usage/store.h"

namespace fs = std::filesystem;

namespace {

class QuietDesktop final : public app::Desktop {
 public:
  void refresh_tray(const controller::Status&) override {}
  void emit(std::string_view, const std::string&) override {}
  void notify(const std::string&, const std::string&) override {}
  void run_on_loop(const std::function<void()>& task) override { task(); }
  void exit(int) override {}
  void confirm_off() override {}
  void open_popover() override {}
  Result<std::string> register_hotkey(const std::string& shortcut, const std::string&) override {
    if (shortcut.find('+') == std::string::npos) return fail("Shortcut needs at least one modifier.");
    return shortcut;
  }
  bool start_at_login() override { return login_; }
  Result<void> set_start_at_login(bool enabled) override {
    login_ = enabled;
    return success();
  }

 private:
  bool login_ = false;
};

class QuietWindow final : public shell::PopoverWindow {
 public:
  void hide_popover() override {}
  Result<void> set_popover_height(double) override { return success(); }
};

// Grants every request: the power request's own readers have targets of their own.
class GrantingBackend final : public power::ExecutionStateBackend {
 public:
  power::StateChange set_thread_execution_state(std::uint32_t, std::string_view) override { return {1, {}}; }
};

struct Host {
  GrantingBackend backend;
  std::shared_ptr<app::App> app;
  QuietWindow window;
  std::unique_ptr<shell::PageCommands> commands;
};

Host& host() {
  static Host* made = [] {
    // Every file the application writes goes to a folder of its own, never the person's.
    const fs::path folder = fuzz::temp_folder("vw-page-fuzz");
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
      const fs::path place = folder / name;
      fs::create_directories(place);
      ::setenv(name, place.c_str(), 1);
    }
    auto* h = new Host;
    controller::Controller::Options options;
    options.backend = &h->backend;
    options.data_folder = folder / "data";
    h->app = std::make_shared<app::App>(std::make_shared<QuietDesktop>(), options, [] { return false; });
    h->commands = std::make_unique<shell::PageCommands>(*h->app, h->window,
                                                        [](const std::string&) -> Result<void> { return success(); });
    return h;
  }();
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [command, args] = fuzz::cut(fuzz::as_text(data, size), '\0');
  Host& h = host();
  // Shared with the answer, which may come from another thread after this call has returned.
  struct Answers {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
  };
  auto answers = std::make_shared<Answers>();
  h.commands->invoke(shell::PageCall{std::string(command), std::string(args), "main", app::CallOrigin::local_page()},
                     [answers](Result<std::string> answer) {
                       if (answer) {
                         auto parsed = json::parse(*answer);
                         if (!parsed) fuzz::broken("an answer is JSON", *answer, parsed.error());
                       } else {
                         fuzz::check(!answer.error().empty(), "a refusal says why");
                       }
                       std::lock_guard lock(answers->mutex);
                       ++answers->count;
                       answers->changed.notify_all();
                     });
  {
    // The stand-in desktop answers a hotkey at once, so a minute is only a guard against a hang.
    std::unique_lock lock(answers->mutex);
    fuzz::check(answers->changed.wait_for(lock, std::chrono::minutes(1), [&] { return answers->count > 0; }),
                "every call is answered");
    fuzz::check(answers->count == 1, "a call is answered exactly once");
  }
  // A count written by this call is on disk before the next one starts.
  usage::wait_for_saves();
  return 0;
}
