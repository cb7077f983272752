# The tray application's rows of scripts/bench (sourced by it; needs env.sh's functions).
#
#   tray start: exec -> first status answer   (seconds; median, min and max of several starts)
#   popover first open, reopen with the view kept, reopen after the release: request -> card
#             painted at its final size on the screen, over several starts of the application and
#             of the floor (bench.d/floor.c), interleaved (ms; median, min, max and the ratio of
#             the medians), and the most black pixels the screen showed before the card
#   popover shown: CPU of every process of the application and of the floor over the same windows,
#             both shown; their USS shown and after the release, each measured with the other
#             stopped, against each other (two programs that map the same libraries share those
#             pages, so beside each other both USS read low by the same amount, which is no
#             figure that a person running one of them meets, and the ratio reads high)
#   tray memory: RSS, USS and PSS (MB) of every process of the application -- the application
#                itself and WebKit's web and network processes, the floor not running -- before
#                the popover was first opened, after it was opened, after it stayed hidden past
#                the time after which it lets go of its web view, and after a simulated hour with
#                a session counting down (the application runs under libfaketime at 60 times the
#                speed of the clock). PSS
#                splits shared pages among every process that maps them, WebKit processes of other
#                programs on the machine included; USS (private pages) and RSS do not. A page that
#                another program maps too is not private, so the table counts the processes of
#                other programs that map GTK or WebKit at the start (none, or the USS rows read
#                low), and the log names any that run at a memory row.
#   tray CPU: seconds of CPU per minute of every process, idle, counting down with the popover
#             hidden, counting down with it shown: first over the window that starts right after
#             the first open, when the page has just loaded, then over the next one, which is what
#             a popover left open costs. The X server's CPU is a row of its own, not in the total.
#
# The popover is opened as a tray host opens it: the StatusNotifierItem's Activate over the session
# bus; the floor by SIGHUP. "Painted" is bench.d/probe.c's: the card's colour inside its top and
# bottom edge and text on it, at the size the window keeps. The application starts with the sign-up
# question answered, so both show a countdown card first. Knobs: BENCH_TRAY_STARTS
# (starts to time, 10), BENCH_TRAY_OPENS (starts whose opens are timed, 5), BENCH_TRAY_CPU_SECONDS
# (length of each CPU window, 60), BENCH_TRAY_VISIBLE_WINDOWS (windows of the popover left open, 3),
# BENCH_TRAY_RELEASE_WAIT (seconds to wait, hidden, for WebKit's processes to end, 200: past the
# shipped program's delay; the bench's own build shortens the delay), BENCH_TRAY_FAST_MINUTES (real
# minutes of the sped-up run, 1 = a simulated hour), BENCH_TRAY_RELEASE_SECONDS (the floor's release
# delay, 10: the bench build's).

# Times exec -> the first answer to a status request on the control socket, in one process, so
# that the polling itself costs next to nothing. Prints seconds.
_tray_time_start() {
  /usr/bin/python3 - "$VW_BIN" <<'PY'
import json, os, socket, subprocess, sys, time
binary = sys.argv[1]
sock_path = os.path.join(os.environ["XDG_RUNTIME_DIR"], "brackenfold.vigilwright.ctl")
token_path = os.path.join(os.environ["XDG_CONFIG_HOME"], "brackenfold.vigilwright", "ctl.token")
for stale in (token_path,):
    try: os.unlink(stale)
    except FileNotFoundError: pass
start = time.monotonic()
app = subprocess.Popen([binary], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
answer = None
while answer is None and time.monotonic() - start < 60:
    try:
        with open(token_path) as f: token = f.read().strip()
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(sock_path)
        s.sendall((json.dumps({"token": token, "cmd": "status"}) + "\n").encode())
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk: break
            data += chunk
        s.close()
        if b'"ok":true' in data: answer = time.monotonic() - start
    except OSError:
        time.sleep(0.002)
print(f"{answer * 1000:.0f}" if answer is not None else "nan")
subprocess.run([binary, "quit"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try: app.wait(20)
except subprocess.TimeoutExpired: app.kill(); app.wait()
PY
}

# The application's process and every process below it, one "pid name" per line.
_tray_processes() {
  local root=$1
  ps -e -o pid=,ppid=,comm= | awk -v root="$root" '
    { parent[$1] = $2; name[$1] = $3 }
    END {
      for (pid in parent) {
        p = pid
        while (p != "" && p != root && p != 1 && p != 0) p = parent[p]
        if (p == root) print pid, (pid == root ? "app" : name[pid])
      }
    }'
}

# "pid role" for every process of the application (or of the process `$1`): app, web, network (or
# the process's name).
_tray_roles() {
  local pid name
  while read -r pid name; do
    case $name in
      WebKitWebProces*) name=web ;;
      WebKitNetworkPr*) name=network ;;
    esac
    echo "$pid $name"
  done < <(_tray_processes "${1:-$VW_APP_PID}")
}

# Processes of other programs (outside the application's and the floor's trees) that map GTK or
# WebKitGTK, one "pid name" per line. A page that they touch too is shared, not private, so while
# one runs the USS rows read low: a tray application left running from an earlier run took 15 MB off
# "popover shown: USS".
_tray_foreign_sharers() {
  local ours=" " pid name root
  for root in ${VW_APP_PID:-} ${BENCH_FLOOR_PID:-}; do
    while read -r pid _; do ours+="$pid "; done < <(_tray_processes "$root")
  done
  # grep fails for processes that end while it reads: those share nothing any more.
  { grep -l -s -E 'libgtk-3\.so|libwebkit2gtk-4\.1\.so' /proc/[0-9]*/maps || true; } | while read -r maps; do
    pid=${maps#/proc/} pid=${pid%/maps}
    [[ $ours == *" $pid "* || $pid == "$$" ]] && continue
    name=$(cat "/proc/$pid/comm" 2>/dev/null) || continue
    echo "$pid $name"
  done
}

# Says in the log which processes of other programs share the libraries at `$1` (a stage's name),
# if any.
_tray_warn_of_sharers() {
  local sharers
  sharers=$(_tray_foreign_sharers)
  [[ -z $sharers ]] && return 0
  bench_log "warning: $1: other programs map GTK or WebKit, so the USS rows read low:" $sharers
}

# "name rss_kb pss_kb uss_kb" for every process of the application (or of the process `$1`).
_tray_memory() {
  local pid name
  while read -r pid name; do
    awk -v n="$name" '/^Rss:/ { r = $2 } /^Pss:/ { p = $2 } /^Private_(Clean|Dirty):/ { u += $2 }
      END { if (r != "") print n, r, p, u }' "/proc/$pid/smaps_rollup" 2>/dev/null
  done < <(_tray_roles "${1:-$VW_APP_PID}")
}

_tray_mb_row() { bench_row "$1" "$(($2 / 1024)) MB" "$(($2 / 1024)) MB" "$(($2 / 1024)) MB" "-"; }

_tray_memory_rows() {
  local stage=$1 name rss pss uss total_rss=0 total_pss=0 total_uss=0 webkit=0
  _tray_warn_of_sharers "$stage"
  while read -r name rss pss uss; do
    _tray_mb_row "tray memory $stage: $name RSS" "$rss"
    _tray_mb_row "tray memory $stage: $name USS" "$uss"
    _tray_mb_row "tray memory $stage: $name PSS" "$pss"
    total_rss=$((total_rss + rss)) total_pss=$((total_pss + pss)) total_uss=$((total_uss + uss))
    [[ $name == web || $name == network ]] && webkit=$((webkit + 1))
  done < <(_tray_memory | sort)
  _tray_mb_row "tray memory $stage: total RSS" "$total_rss"
  _tray_mb_row "tray memory $stage: total USS" "$total_uss"
  _tray_mb_row "tray memory $stage: total PSS" "$total_pss"
  bench_row "tray memory $stage: WebKit processes" "$webkit" "$webkit" "$webkit" "-"
}

# "name ticks" (user + system, clock ticks) for every process of the application, and for the X
# server, which draws what the popover shows, as "xserver".
_tray_ticks() {
  local pid name
  while read -r pid name; do
    # Fields after the ")" of the command name: utime is the 12th, stime the 13th.
    sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | awk -v n="$name" '{ print n, $12 + $13 }'
  done < <(_tray_roles; [[ -n ${BENCH_XSERVER_PID:-} ]] && echo "$BENCH_XSERVER_PID xserver")
}

# CPU seconds per minute of each process over one window of BENCH_TRAY_CPU_SECONDS, as
# "name value" lines and a "total" line.
_tray_cpu_window() {
  local seconds=${BENCH_TRAY_CPU_SECONDS:-60} hz before after
  hz=$(getconf CLK_TCK)
  before=$(_tray_ticks)
  sleep "$seconds"
  after=$(_tray_ticks)
  awk -v hz="$hz" -v secs="$seconds" '
    NR == FNR { start[$1] += $2; next }
    { end[$1] += $2 }
    END {
      total = 0
      for (n in end) {
        v = (end[n] - start[n]) / hz * 60 / secs
        if (n != "xserver") total += v
        printf "%s %.2f\n", n, v
      }
      printf "total %.2f\n", total
    }' <(echo "$before") <(echo "$after")
}

# The rows of CPU per minute of each process: the median, min and max over `windows` consecutive
# windows (1 by default), since one window of a shown page varies by a fifth from the next.
_tray_cpu_rows() {
  local what=$1 windows=${2:-1} i samples=""
  for ((i = 0; i < windows; i++)); do samples+="$(_tray_cpu_window)"$'\n'; done
  local name median low high
  while read -r name median low high; do
    bench_row "tray CPU $what: $name" "$median s/min" "$low s/min" "$high s/min" "-"
  done < <(printf '%s' "$samples" | awk 'NF == 2 { v[$1] = v[$1] " " $2 }
    END { for (n in v) print n v[n] }' | while read -r name values; do
      read -r median low high < <(tr ' ' '\n' <<<"$values" | _tray_median_min_max)
      echo "$name $median $low $high"
    done | sort)
}

_tray_item() { echo "org.kde.StatusNotifierItem-$VW_APP_PID-1"; }

_tray_activate() {
  dbus-send --session --print-reply --dest="$(_tray_item)" /StatusNotifierItem \
    org.kde.StatusNotifierItem.Activate int32:640 int32:790 >/dev/null
}

_tray_popover_visible() { xdotool search --onlyvisible --name '^Vigilwright$' >/dev/null 2>&1; }

_tray_webkit_count() { _tray_roles | awk '$2 == "web" || $2 == "network"' | wc -l; }

# Clicks the tray icon of a hidden popover; prints the milliseconds until the screen shows the card
# painted at its final size, and the most black pixels seen on the way (the probe's two figures).
_tray_reopen() { "$BENCH_PROBE" Vigilwright -- dbus-send --session --print-reply \
  --dest="$(_tray_item)" /StatusNotifierItem org.kde.StatusNotifierItem.Activate int32:640 int32:790; }

# The first open is timed as every other: from the click to the card painted at its final height.
_tray_first_open() { _tray_reopen; }

# Hides a visible popover with a click on the tray icon, and lets its focus-out pass.
_tray_hide() {
  _tray_popover_visible && _tray_activate
  for _ in $(seq 200); do _tray_popover_visible || break; sleep 0.05; done
  sleep 1
}

# Waits, hidden, until WebKit's processes of the application (or of the process `$1`) have ended or
# BENCH_TRAY_RELEASE_WAIT seconds have passed; succeeds when they ended.
_tray_wait_released() {
  local deadline=$((SECONDS + ${BENCH_TRAY_RELEASE_WAIT:-200})) root=${1:-$VW_APP_PID}
  while ((SECONDS < deadline)); do
    (($(_tray_roles "$root" | awk '$2 == "web" || $2 == "network"' | wc -l) == 0)) && return 0
    sleep 0.5
  done
  return 1
}

# ---- The floor ------------------------------------------------------------------------------------
# bench.d/floor.c: the least a GTK 3 + WebKitGTK 4.1 program does to show the popover's card, drawn
# as the application draws it, and bench.d/probe.c, which reads what the screen shows. Both are
# built here, into the scratch folder, with the system's compiler; neither is part of the product.
# The floor lets go of its view after BENCH_TRAY_RELEASE_SECONDS hidden (10: the bench build's
# delay; give the measured build's own with --bin).

_tray_build_floor() {
  local here
  here=$(dirname "${BASH_SOURCE[0]}")
  BENCH_FLOOR="$BENCH_DIR/floor" BENCH_PROBE="$BENCH_DIR/probe"
  cc -O2 -Wall -Wextra -Werror -o "$BENCH_FLOOR" "$here/floor.c" $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1) &&
    cc -O2 -Wall -Wextra -Werror -o "$BENCH_PROBE" "$here/probe.c" $(pkg-config --cflags --libs x11)
}

_floor_start() {
  "$BENCH_FLOOR" "${BENCH_TRAY_RELEASE_SECONDS:-10}" >>"$BENCH_DIR/floor.out" 2>>"$BENCH_DIR/floor.err" &
  BENCH_FLOOR_PID=$!
  BENCH_PIDS+=("$BENCH_FLOOR_PID")  # stopped with the rest should the bench end early
  sleep 0.5
}

_floor_stop() {
  [[ -n ${BENCH_FLOOR_PID:-} ]] || return 0
  bench_stop_pid "$BENCH_FLOOR_PID"
  unset BENCH_FLOOR_PID
}

_floor_visible() { xdotool search --onlyvisible --name '^Vigilwright floor$' >/dev/null 2>&1; }

# The floor's "click": shows it hidden, hides it shown. Prints the probe's figures for a show.
_floor_open() { "$BENCH_PROBE" "Vigilwright floor" -- kill -HUP "$BENCH_FLOOR_PID"; }
_floor_hide() {
  _floor_visible && kill -HUP "$BENCH_FLOOR_PID"
  for _ in $(seq 200); do _floor_visible || break; sleep 0.05; done
  sleep 1
}

# "total_uss_kb" of every process of the tree at `$1`.
_tray_total_uss() { _tray_memory "$1" | awk '{ u += $4 } END { print u + 0 }'; }

_tray_wait_for_item() {
  for _ in $(seq 200); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:"$(_tray_item)" 2>/dev/null | grep -q true && return 0
    sleep 0.05
  done
  return 1
}

_tray_median_min_max() {
  sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%s %s %s\n", m, v[1], v[NR] }'
}

# Starts the application with its clock (and its sleeps and time-outs) running 60 times as fast,
# WebKit's processes included, as they inherit the preload; waits until it answers.
_tray_app_start_fast() {
  local lib=/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1
  if [[ ! -e $lib ]]; then
    echo "bench: faketime is missing (apt-get install faketime)" >&2
    return 1
  fi
  LD_PRELOAD=$lib FAKETIME="+0 x60" "$VW_BIN" >/dev/null 2>&1 &
  VW_APP_PID=$!
  export VW_APP_PID
  for _ in $(seq 600); do "$VW_BIN" status >/dev/null 2>&1 && break; sleep 0.05; done
  _tray_wait_for_item
}

# One row of the popover against the floor: the application's and the floor's samples (one figure
# each), their medians and the ratio of the medians.
_tray_paired_row() {
  local name=$1 unit=$2 program=$3 floor=$4 median low high floor_median
  read -r median low high < <(tr ' ' '\n' <<<"$program" | grep -v '^$' | _tray_median_min_max)
  read -r floor_median _ _ < <(tr ' ' '\n' <<<"$floor" | grep -v '^$' | _tray_median_min_max)
  bench_row "$name" "$median $unit" "$low $unit" "$high $unit" \
    "$(awk -v a="$median" -v b="$floor_median" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }') × floor ($floor_median $unit)"
}

# The application starts as someone who has answered the sign-up question once: the popover's
# first sight is then the card the floor shows (the countdown, the bar and the controls).
_tray_settle_profile() {
  mkdir -p "$VW_DATA_DIR"
  [[ -f $VW_DATA_DIR/settings.json ]] || printf '{"signup": "skipped"}\n' >"$VW_DATA_DIR/settings.json"
}

# One start of the floor: its first open, a reopen with the view kept and one after the release, as
# "first kept released" milliseconds and "black_first black_released" counts into the named arrays
# (whose names must not start with an underscore: the locals here do).
_floor_opens() {
  local -n _times=$1 _black=$2
  local _f _k _r _bf _br
  _floor_start
  read -r _f _bf < <(_floor_open)
  sleep 2; _floor_hide
  read -r _k _ < <(_floor_open)
  sleep 2; _floor_hide
  if _tray_wait_released "$BENCH_FLOOR_PID"; then sleep 1; read -r _r _br < <(_floor_open); else _r=nan _br=0; fi
  _floor_stop
  _times+=("$_f $_k $_r") _black+=("$_bf $_br")
}

_program_opens() {
  local -n _times=$1 _black=$2
  local _f _k _r _bf _br
  bench_app_start || return 1
  _tray_wait_for_item
  sleep 1
  "$VW_BIN" on 8h >/dev/null
  read -r _f _bf < <(_tray_first_open)
  sleep 2; _tray_hide
  read -r _k _ < <(_tray_reopen)
  sleep 2; _tray_hide
  if _tray_wait_released; then sleep 1; read -r _r _br < <(_tray_reopen); else _r=nan _br=0; fi
  # Hidden before the session ends: a shown page would keep the view of the ended session for the
  # next start, or not, as the stop races it, and the next first open would show the card from that
  # view or the whole page by chance.
  sleep 2; _tray_hide
  "$VW_BIN" off >/dev/null
  bench_app_stop
  _times+=("$_f $_k $_r") _black+=("$_bf $_br")
}

# The rows of the opens: BENCH_TRAY_OPENS starts of the application and as many of the floor, one
# after the other, the one to go first alternating, each timing its first open, a reopen with the
# view kept and a reopen after the view was let go, from the request to the card painted at its
# final size on the screen. Also the most black pixels a first open and a first open after the
# release showed before the card.
_tray_open_rows() {
  local opens=${BENCH_TRAY_OPENS:-5} i program=() floor=() program_black=() floor_black=()
  for ((i = 0; i < opens; i++)); do
    if ((i % 2)); then
      _floor_opens floor floor_black
      _program_opens program program_black || return 1
    else
      _program_opens program program_black || return 1
      _floor_opens floor floor_black
    fi
  done
  local column names=("first open in a fresh process" "reopen, view kept" "reopen after the release")
  for column in 1 2 3; do
    _tray_paired_row "popover ${names[column - 1]}: request -> card painted ($opens starts)" ms \
      "$(printf '%s\n' "${program[@]}" | awk -v c="$column" '$c != "nan" { print $c }' | tr '\n' ' ')" \
      "$(printf '%s\n' "${floor[@]}" | awk -v c="$column" '$c != "nan" { print $c }' | tr '\n' ' ')"
  done
  local most
  most=$(printf '%s\n' "${program_black[@]}" | tr ' ' '\n' | sort -n | tail -n1)
  bench_row "popover first opens: most black pixels on the screen before the card" "$most" "-" "-" \
    "floor: $(printf '%s\n' "${floor_black[@]}" | tr ' ' '\n' | sort -n | tail -n1)"
}

# CPU per minute of every process of the application and of the floor, both shown, counting down,
# over the same windows (paired: one load for both). The application and the floor are running,
# their popovers shown.
_tray_paired_visible_rows() {
  local windows=${BENCH_TRAY_VISIBLE_WINDOWS:-3} seconds=${BENCH_TRAY_CPU_SECONDS:-60} hz i
  local program=() floor=() program_web=() before after
  hz=$(getconf CLK_TCK)
  _tree_ticks() { _tray_roles "$1" | while read -r pid name; do
    sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | awk -v n="$name" '{ print n, $12 + $13 }'; done; }
  for ((i = 0; i < windows; i++)); do
    local pb fb pa fa
    pb=$(_tree_ticks "$VW_APP_PID") fb=$(_tree_ticks "$BENCH_FLOOR_PID")
    sleep "$seconds"
    pa=$(_tree_ticks "$VW_APP_PID") fa=$(_tree_ticks "$BENCH_FLOOR_PID")
    local per_minute='NR == FNR { s[$1] += $2; next } { e[$1] += $2 }
      END { t = 0; for (n in e) t += e[n] - s[n]; w = e["web"] - s["web"];
            printf "%.3f %.3f\n", t / hz * 60 / secs, w / hz * 60 / secs }'
    read -r total web < <(awk -v hz="$hz" -v secs="$seconds" "$per_minute" <(echo "$pb") <(echo "$pa"))
    program+=("$total") program_web+=("$web")
    read -r total _ < <(awk -v hz="$hz" -v secs="$seconds" "$per_minute" <(echo "$fb") <(echo "$fa"))
    floor+=("$total")
  done
  _tray_paired_row "popover shown, counting down: CPU of every process ($windows × $seconds s)" s/min \
    "${program[*]}" "${floor[*]}"
  _tray_paired_row "popover shown, counting down: CPU of the web process" s/min "${program_web[*]}" "${floor[*]}"
}

# The floor alone, as the application was measured: shown for `$1` seconds, then hidden past its
# release. Prints its total USS in KB shown and released.
_floor_alone_uss() {
  local shown released
  _floor_start
  : "$(_floor_open)"
  sleep "$1"
  _tray_warn_of_sharers "the floor shown"
  shown=$(_tray_total_uss "$BENCH_FLOOR_PID")
  _floor_hide
  _tray_wait_released "$BENCH_FLOOR_PID" || bench_log "the floor kept its web view"
  sleep 2
  released=$(_tray_total_uss "$BENCH_FLOOR_PID")
  _floor_stop
  echo "$shown $released"
}

bench_tray() {
  local starts=${BENCH_TRAY_STARTS:-10} times=() i
  _tray_build_floor || { bench_log "the floor did not build"; return 1; }
  _tray_settle_profile
  local sharers
  sharers=$(_tray_foreign_sharers | wc -l)
  bench_row "tray memory: processes of other programs mapping GTK or WebKit at the start" "$sharers" "-" "-" "-"
  _tray_warn_of_sharers "at the start"
  for ((i = 0; i < starts; i++)); do times+=("$(_tray_time_start)"); done
  read -r median low high < <(printf '%s\n' "${times[@]}" | _tray_median_min_max)
  bench_row "tray start: exec -> first status answer" "$median ms" "$low ms" "$high ms" "-"

  _tray_open_rows || return 1

  # One run at the speed of the clock: memory before and after the first open, then CPU.
  bench_app_start
  _tray_wait_for_item
  sleep 2
  _tray_memory_rows "before first open"
  _tray_cpu_rows "idle"
  "$VW_BIN" on 8h >/dev/null
  _tray_cpu_rows "counting down, hidden"
  # Timed by the open rows already; the substitution keeps its polling's misses from ending the bench.
  local opened=$SECONDS shown_for shown_uss released_uss floor_uss floor_released_uss
  : "$(_tray_first_open)"
  sleep 2
  _tray_memory_rows "after first open"
  # The floor is shown beside it for the CPU rows, which want one load for both.
  _floor_start
  : "$(_floor_open)"
  sleep 2
  if _tray_popover_visible && _floor_visible; then
    _tray_cpu_rows "counting down, visible, first window after the open"
    _tray_paired_visible_rows
  else
    bench_row "tray CPU counting down, visible: the popover did not stay open" "-" "-" "-" "-"
  fi
  _floor_stop
  sleep 1
  _tray_warn_of_sharers "popover shown"
  shown_uss=$(_tray_total_uss "$VW_APP_PID") shown_for=$((SECONDS - opened))
  # Hidden past the release delay, with the session still counting down.
  _tray_hide
  _tray_wait_released || bench_log "the popover kept its web view for ${BENCH_TRAY_RELEASE_WAIT:-200} s"
  sleep 2
  _tray_memory_rows "after the grace time hidden"
  released_uss=$(_tray_total_uss "$VW_APP_PID")
  "$VW_BIN" off >/dev/null
  bench_app_stop
  # The floor shown as long, then released, with the application stopped.
  read -r floor_uss floor_released_uss < <(_floor_alone_uss "$shown_for")
  _tray_paired_row "popover shown: USS of every process, each program alone" MB \
    "$((shown_uss / 1024))" "$((floor_uss / 1024))"
  _tray_paired_row "popover released: USS of every process, each program alone" MB \
    "$((released_uss / 1024))" "$((floor_released_uss / 1024))"

  # A simulated hour: the clock at 60 times its speed, a session counting down, the popover shown.
  local minutes=${BENCH_TRAY_FAST_MINUTES:-1}
  _tray_app_start_fast || return 1
  "$VW_BIN" on 24h >/dev/null
  _tray_activate
  sleep "$((minutes * 60))"
  _tray_memory_rows "after a simulated hour (visible)"
  "$VW_BIN" off >/dev/null
  bench_app_stop
}
