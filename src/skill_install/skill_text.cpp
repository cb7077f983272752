// The skill text. It is printed by `vigilwright skill` and written into the agents' skills folders
// byte for byte, so every change here changes what an installed agent reads (and makes the next run
// replace the older copies, which still carry the "name: vigilwright" line).
#include "skill_install/skill_install.h"

namespace skill_install {
namespace {

// The raw-string body starts right after the opening parenthesis with "---" and includes the line
// feed before the closing delimiter, so the text ends with "\n". install_one compares a read
// SKILL.md with this text byte for byte and treats a file without OWN_MARKER as another skill's.
// The front matter must therefore keep the exact "name: vigilwright" line with its line feed.
// Without it, files written from this text would later be skipped as foreign instead of replaced.
// The delimiter "skill" must not appear as ")skill" inside the body, or the literal would end
// early.
constexpr std::string_view TEXT = R"skill(---
name: vigilwright
description: Keep the computer awake while long-running work happens. Use when starting a dev server, build, test suite, training run, download or agent session that must not be interrupted by sleep, or when checking or changing whether the computer is being kept awake.
---

# Vigilwright

The `vigilwright` command keeps the computer awake. It works on macOS, Windows and Linux, with or without the menu bar app running.

## Wrap a long-running command

Put `vigilwright` in front of a command. The command runs in place (same terminal, input, output, colours and Ctrl+C) and the computer stays awake until it exits.

```sh
vigilwright npm run dev
vigilwright cargo build --release
vigilwright python train.py --epochs 20 --data ./data
vigilwright sh -c "npm ci && npm test"    # pipes and && need a shell
```

- The exit code is the command's own: 127 when the program is not found, 126 when it cannot run, 128 plus the signal number when a signal ended it, 130 for Ctrl+C.
- vigilwright writes two status lines to standard error, beginning `vigilwright › `; standard output carries the command's output alone. Put `-q` or `--quiet` before the command to hide the status lines.
- The display may sleep. Put `--display` before the command to keep it awake too.
- vigilwright's own options go before the command; everything after the program's name goes to the program.
- When the program's name is a vigilwright subcommand (such as `status`), use `vigilwright run -- <command>` or `vigilwright -- <command>`.
- Prefer wrapping to turning the session on: the keep-awake then ends by itself when the command exits.

## Control the manual session

These subcommands talk to the menu bar app and start it when needed, except `status`, `off` and `quit`.

```sh
vigilwright status --json     # {"ok":true,"status":{"active":true,"remainingSeconds":1740,...}}
vigilwright on 1h30m          # DURATION: 30s, 15m, 2h, 1h30m, 45 (minutes), forever
vigilwright extend 30m
vigilwright off               # ends the session and releases wrapped commands (they keep running)
vigilwright settings
vigilwright set display off   # display, battery, launch, notify, login, update, usage: on|off
vigilwright set default 2h    # default: DURATION; hotkey: keys, e.g. set hotkey Ctrl+Alt+C
```

- `--json` works on every subcommand. Without the app, `status --json` prints `{"ok":true,"running":false}`.
- Exit codes: 0 success, 1 failure, 2 bad usage.
- `set update on` turns on automatic installation of updates (off by default). When a newer version exists, the status says so (the `update` part of the JSON status). Installing it is the person's choice: do not turn automatic updates on unless asked.
- Do not run `off` or `quit` unless asked: they release keep-awake that other commands of the person may rely on.
)skill";

}  // namespace

// The view points into a constexpr string with static storage, so it stays valid for the whole
// run. install_one both compares against it and writes it, and the command prints it, so all three
// use identical bytes.
std::string_view skill_text() { return TEXT; }

}  // namespace skill_install
