# The tray application's rows of scripts/bench (sourced by it; needs env.sh's functions).
#
#   tray start: exec -> first status answer   (seconds; median, min and max of several starts)
#   tray memory: RSS and PSS (MB) of every process of the application -- the application itself and
#                WebKit's web and network processes -- before the popover was first opened, after
#                it was opened, and after a simulated hour with a session counting down (the
#                application runs under libfaketime at 60 times the speed of the clock)
#   tray CPU: seconds of CPU per minute of every process, idle, counting down with the popover
#             hidden, counting down with it shown: first over the window that starts right after
#             the first open, when the page has just loaded, then over the next one, which is what
#             a popover left open costs
#
# The popover is opened as a tray host opens it: the StatusNotifierItem's Activate over the session
# bus. Knobs: BENCH_TRAY_STARTS (starts to time, 10), BENCH_TRAY_CPU_SECONDS (length of each CPU
# window, 60), BENCH_TRAY_VISIBLE_WINDOWS (windows of the popover left open, 3),
# BENCH_TRAY_FAST_MINUTES (real minutes of the sped-up run, 1 = a simulated hour).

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

# "name rss_kb pss_kb" for every process of the application.
_tray_memory() {
  local pid name
  while read -r pid name; do
    awk -v n="$name" '/^Rss:/ { r = $2 } /^Pss:/ { p = $2 } END { if (r != "") print n, r, p }' \
      "/proc/$pid/smaps_rollup" 2>/dev/null
  done < <(_tray_roles)
}

_tray_memory_rows() {
  local stage=$1 name rss pss total=0
  while read -r name rss pss; do
    bench_row "tray memory $stage: $name RSS" "$((rss / 1024)) MB" "$((rss / 1024)) MB" "$((rss / 1024)) MB" "-"
    bench_row "tray memory $stage: $name PSS" "$((pss / 1024)) MB" "$((pss / 1024)) MB" "$((pss / 1024)) MB" "-"
    total=$((total + pss))
  done < <(_tray_memory | sort)
  bench_row "tray memory $stage: total PSS" "$((total / 1024)) MB" "$((total / 1024)) MB" "$((total / 1024)) MB" "-"
}

# "name ticks" (user + system, clock ticks) for every process of the application.
_tray_ticks() {
  local pid name
  while read -r pid name; do
    # Fields after the ")" of the command name: utime is the 12th, stime the 13th.
    sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | awk -v n="$name" '{ print n, $12 + $13 }'
  done < <(_tray_roles)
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
      for (n in end) { v = (end[n] - start[n]) / hz * 60 / secs; total += v; printf "%s %.2f\n", n, v }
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

bench_tray() {
  local starts=${BENCH_TRAY_STARTS:-10} times=() i
  for ((i = 0; i < starts; i++)); do times+=("$(_tray_time_start)"); done
  read -r median low high < <(printf '%s\n' "${times[@]}" | _tray_median_min_max)
  bench_row "tray start: exec -> first status answer" "$median ms" "$low ms" "$high ms" "-"

  # One run at the speed of the clock: memory before and after the first open, then CPU.
  bench_app_start
  _tray_wait_for_item
  sleep 2
  _tray_memory_rows "before first open"
  _tray_cpu_rows "idle"
  "$VW_BIN" on 8h >/dev/null
  _tray_cpu_rows "counting down, hidden"
  local opened
  opened=$(_tray_first_open)
  bench_row "tray first open: click -> page drawn" "$opened ms" "$opened ms" "$opened ms" "-"
  sleep 2
  _tray_memory_rows "after first open"
  if _tray_popover_visible; then
    _tray_cpu_rows "counting down, visible, first window after the open"
    _tray_cpu_rows "counting down, visible" "${BENCH_TRAY_VISIBLE_WINDOWS:-3}"
  else
    bench_row "tray CPU counting down, visible: the popover did not stay open" "-" "-" "-" "-"
  fi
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
