# The tray application's rows of scripts/bench (sourced by it; needs env.sh's functions).
#
#   tray start: exec -> first status answer   (seconds; median, min and max of several starts)
#   tray first open, reopen with the view kept, reopen after the release: click -> page drawn, over
#             several starts of the application (ms; median, min and max)
#   tray memory: RSS, USS and PSS (MB) of every process of the application -- the application
#                itself and WebKit's web and network processes -- before the popover was first
#                opened, after it was opened, after it stayed hidden past the time after which it
#                lets go of its web view, and after a simulated hour with a session counting down
#                (the application runs under libfaketime at 60 times the speed of the clock). PSS
#                splits shared pages among every process that maps them, WebKit processes of other
#                programs on the machine included; USS (private pages) and RSS do not.
#   tray CPU: seconds of CPU per minute of every process, idle, counting down with the popover
#             hidden, counting down with it shown: first over the window that starts right after
#             the first open, when the page has just loaded, then over the next one, which is what
#             a popover left open costs. The X server's CPU is a row of its own, not in the total.
#
# The popover is opened as a tray host opens it: the StatusNotifierItem's Activate over the session
# bus; "drawn" is the first look at the window that finds it mapped with more than one colour (for
# the first open: the window leaving its first height for the page's own). Knobs: BENCH_TRAY_STARTS
# (starts to time, 10), BENCH_TRAY_OPENS (starts whose opens are timed, 5), BENCH_TRAY_CPU_SECONDS
# (length of each CPU window, 60), BENCH_TRAY_VISIBLE_WINDOWS (windows of the popover left open, 3),
# BENCH_TRAY_RELEASE_WAIT (seconds to wait, hidden, for WebKit's processes to end, 200: past the
# shipped program's delay; the bench's own build shortens the delay), BENCH_TRAY_FAST_MINUTES (real
# minutes of the sped-up run, 1 = a simulated hour).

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

# "pid role" for every process of the application: app, web, network (or the process's name).
_tray_roles() {
  local pid name
  while read -r pid name; do
    case $name in
      WebKitWebProces*) name=web ;;
      WebKitNetworkPr*) name=network ;;
    esac
    echo "$pid $name"
  done < <(_tray_processes "$VW_APP_PID")
}

# "name rss_kb pss_kb uss_kb" for every process of the application.
_tray_memory() {
  local pid name
  while read -r pid name; do
    awk -v n="$name" '/^Rss:/ { r = $2 } /^Pss:/ { p = $2 } /^Private_(Clean|Dirty):/ { u += $2 }
      END { if (r != "") print n, r, p, u }' "/proc/$pid/smaps_rollup" 2>/dev/null
  done < <(_tray_roles)
}

_tray_mb_row() { bench_row "$1" "$(($2 / 1024)) MB" "$(($2 / 1024)) MB" "$(($2 / 1024)) MB" "-"; }

_tray_memory_rows() {
  local stage=$1 name rss pss uss total_rss=0 total_pss=0 total_uss=0 webkit=0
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

# Clicks the tray icon of a hidden popover and prints the milliseconds until the page shows drawn.
_tray_reopen() {
  "$BENCH_PY" "$BENCH_HELPER" shown --name Vigilwright -- dbus-send --session --print-reply \
    --dest="$(_tray_item)" /StatusNotifierItem org.kde.StatusNotifierItem.Activate int32:640 int32:790
}

# Hides a visible popover with a click on the tray icon, and lets its focus-out pass.
_tray_hide() {
  _tray_popover_visible && _tray_activate
  for _ in $(seq 200); do _tray_popover_visible || break; sleep 0.05; done
  sleep 1
}

# Waits, hidden, until WebKit's processes have ended or BENCH_TRAY_RELEASE_WAIT seconds have passed;
# succeeds when they ended.
_tray_wait_released() {
  local deadline=$((SECONDS + ${BENCH_TRAY_RELEASE_WAIT:-200}))
  while ((SECONDS < deadline)); do
    (($(_tray_webkit_count) == 0)) && return 0
    sleep 0.5
  done
  return 1
}

# Opens the popover and waits until the page has drawn itself: the window leaves its first height
# (300) for the page's own. Prints the seconds that took.
_tray_first_open() {
  local start end height
  start=$(date +%s.%N)
  _tray_activate
  for _ in $(seq 2000); do
    height=$(xdotool search --onlyvisible --name '^Vigilwright$' getwindowgeometry 2>/dev/null |
      awk '/Geometry/ { split($2, g, "x"); print g[2] }')
    [[ -n $height && $height != 300 ]] && break
    sleep 0.01
  done
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.0f\n", (b - a) * 1000 }'
}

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

# The rows of the opens: BENCH_TRAY_OPENS starts of the application, each with a session counting
# down, timing its first open, a reopen with the view kept, and a reopen after the view was let go
# (skipped once an application has not let go of it within BENCH_TRAY_RELEASE_WAIT).
_tray_open_rows() {
  local opens=${BENCH_TRAY_OPENS:-5} i first=() kept=() released=() releases=1
  for ((i = 0; i < opens; i++)); do
    bench_app_start || return 1
    _tray_wait_for_item
    sleep 1
    "$VW_BIN" on 8h >/dev/null
    first+=("$(_tray_first_open)")
    sleep 2
    _tray_hide
    kept+=("$(_tray_reopen)")
    sleep 2
    _tray_hide
    if ((releases)) && _tray_wait_released; then
      sleep 1
      released+=("$(_tray_reopen)")
    else
      releases=0
    fi
    bench_app_stop
  done
  local median low high
  read -r median low high < <(printf '%s\n' "${first[@]}" | _tray_median_min_max)
  bench_row "tray first open: click -> page drawn (${#first[@]} starts)" "$median ms" "$low ms" "$high ms" "-"
  read -r median low high < <(printf '%s\n' "${kept[@]}" | _tray_median_min_max)
  bench_row "tray reopen, view kept: click -> page drawn (${#kept[@]} starts)" "$median ms" "$low ms" "$high ms" "-"
  if ((${#released[@]})); then
    read -r median low high < <(printf '%s\n' "${released[@]}" | _tray_median_min_max)
    bench_row "tray reopen after release: click -> page drawn (${#released[@]} starts)" "$median ms" "$low ms" "$high ms" "-"
  else
    bench_row "tray reopen after release: the view was not let go within ${BENCH_TRAY_RELEASE_WAIT:-200} s" "-" "-" "-" "-"
  fi
}

bench_tray() {
  local starts=${BENCH_TRAY_STARTS:-10} times=() i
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
  : "$(_tray_first_open)"
  sleep 2
  _tray_memory_rows "after first open"
  if _tray_popover_visible; then
    _tray_cpu_rows "counting down, visible, first window after the open"
    _tray_cpu_rows "counting down, visible" "${BENCH_TRAY_VISIBLE_WINDOWS:-3}"
  else
    bench_row "tray CPU counting down, visible: the popover did not stay open" "-" "-" "-" "-"
  fi
  # Hidden past the release delay, with the session still counting down.
  _tray_hide
  _tray_wait_released || bench_log "the popover kept its web view for ${BENCH_TRAY_RELEASE_WAIT:-200} s"
  sleep 2
  _tray_memory_rows "after the grace time hidden"
  "$VW_BIN" off >/dev/null
  bench_app_stop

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
