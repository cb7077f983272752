# The burst of wrapped commands (sourced by scripts/bench; needs env.sh's functions).
#
#   200 concurrent wrapped commands: registered   how many of BENCH_WRAPPED_COUNT commands started
#                                                 at once on a loaded machine registered with the
#                                                 running application (their start line has no
#                                                 "(the app did not answer in time" nor "(app not
#                                                 running"), and how many of them the application
#                                                 lists
#   200 concurrent wrapped commands: registration spawn -> start line of each command (seconds;
#                                                 median, min, and the slowest as max)
#   ..., no logind: registered; registration alone  one more burst whose commands find no system
#                                                 bus: their own keep-awake fails at once, so the
#                                                 time to the start line is the registration alone
#
# The load: one busy loop per CPU, running from before the burst until every command is counted.
# Each command is `vigilwright -- sleep N`, long enough to outlive the longest registration; once
# counted, the sleeps are ended (by their process ids), so the commands end and report to the
# application. Knobs: BENCH_WRAPPED_COUNT (200), BENCH_WRAPPED_ROUNDS (3 bursts, each against a
# freshly started application).

# _wrapped_burst COUNT [no-logind]: prints registered listed late absent silent median min max.
# With no-logind the commands find no system bus, so their own keep-awake fails at once and the
# time to the start line is the registration alone.
_wrapped_burst() {
  "$BENCH_PY" - "$VW_BIN" "$1" "${2:-}" <<'PY'
import json, os, selectors, signal, subprocess, sys, time

binary, count = sys.argv[1], int(sys.argv[2])
env = dict(os.environ)
if sys.argv[3] == "no-logind":
    env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/system_bus_socket"
# Longer than the registration's own wait (30 s) plus the logind lock taken before it.
sleep_seconds = "300"
label = f"sleep {sleep_seconds}"

selector = selectors.DefaultSelector()
commands = []
start = time.monotonic()
for _ in range(count):
    child = subprocess.Popen([binary, "--", "sleep", sleep_seconds], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    os.set_blocking(child.stdout.fileno(), False)
    entry = {"child": child, "text": b"", "line": None, "seconds": None}
    selector.register(child.stdout, selectors.EVENT_READ, entry)
    commands.append(entry)

# Every command prints its start line once its registration is over (answered, refused or timed
# out). 120 s is far past any of those; a command without a line by then counts as not registered.
deadline = start + 120
waiting = count
while waiting and time.monotonic() < deadline:
    for key, _ in selector.select(timeout=1):
        entry = key.data
        chunk = os.read(key.fd, 65536)
        if chunk:
            entry["text"] += chunk
        for line in entry["text"].split(b"\n")[:-1] if chunk else [entry["text"]]:
            if b"awake while" in line or b"runs without keep-awake" in line or b"refused the hold" in line:
                entry["line"], entry["seconds"] = line.decode(errors="replace"), time.monotonic() - start
                break
        if entry["line"] is not None or not chunk:
            selector.unregister(key.fileobj)
            waiting -= 1

status = subprocess.run([binary, "status", "--json"], capture_output=True, text=True)
listed_pids = set()
try:
    listed_pids = {c["pid"] for c in json.loads(status.stdout)["status"]["commands"] if c["name"] == label}
except (ValueError, KeyError, TypeError):
    print(f"bench: status --json did not give a status: {status.stdout!r} {status.stderr!r}", file=sys.stderr)

late = sum(1 for e in commands if e["line"] and "(the app did not answer in time" in e["line"])
absent = sum(1 for e in commands if e["line"] and ("(app not running" in e["line"] or "refused the hold" in e["line"]))
silent = sum(1 for e in commands if e["line"] is None)
registered = count - late - absent - silent
listed = sum(1 for e in commands if e["child"].pid in listed_pids)
for e in commands:
    if e["line"] is None or "(" in e["line"]:
        print(f"bench: pid {e['child'].pid}: {e['text'].decode(errors='replace').strip()!r}", file=sys.stderr)

# End the sleeps, by the ids of each command's own children, so the commands report and end.
for e in commands:
    pid = e["child"].pid
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            children = [int(p) for p in f.read().split()]
    except OSError:
        children = []
    for child_pid in children:
        try:
            os.kill(child_pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
for e in commands:
    try:
        e["child"].wait(60)
    except subprocess.TimeoutExpired:
        e["child"].kill()
        e["child"].wait()

seconds = sorted(e["seconds"] for e in commands if e["seconds"] is not None)
median = seconds[len(seconds) // 2] if seconds else float("nan")
low = seconds[0] if seconds else float("nan")
high = seconds[-1] if seconds else float("nan")
print(registered, listed, late, absent, silent, f"{median:.2f}", f"{low:.2f}", f"{high:.2f}")
PY
}

# One busy loop per CPU, the load a burst runs under; their process ids go to `loops`.
_wrapped_load_start() {
  loops=()
  local i
  for ((i = 0; i < cpus; i++)); do
    bash -c 'while :; do :; done' &
    loops+=("$!")
  done
}

_wrapped_load_stop() {
  local pid
  for pid in "${loops[@]}"; do bench_stop_pid "$pid"; done
}

bench_wrapped() {
  local count=${BENCH_WRAPPED_COUNT:-200} rounds=${BENCH_WRAPPED_ROUNDS:-3} cpus loops=() round
  cpus=$(nproc)
  local worst_registered=$count best_registered=0 worst_listed=$count late=0 absent=0 silent=0
  local medians=() lows=() highs=()
  for ((round = 0; round < rounds; round++)); do
    bench_app_start || return 1
    _wrapped_load_start
    local figures
    figures=$(_wrapped_burst "$count") || { _wrapped_load_stop; bench_app_stop; return 1; }
    _wrapped_load_stop
    bench_app_stop
    local r l t a s median low high
    read -r r l t a s median low high <<<"$figures"
    bench_log "wrapped burst $((round + 1)): registered $r/$count, listed $l, not answered in time $t, app not running $a, no start line $s; registration median $median s, slowest $high s"
    ((r < worst_registered)) && worst_registered=$r
    ((r > best_registered)) && best_registered=$r
    ((l < worst_listed)) && worst_listed=$l
    late=$((late + t)) absent=$((absent + a)) silent=$((silent + s))
    medians+=("$median") lows+=("$low") highs+=("$high")
  done
  # One more burst, the registration alone: no logind lock is taken before it.
  local alone
  bench_app_start || return 1
  _wrapped_load_start
  alone=$(_wrapped_burst "$count" no-logind) || alone=""
  _wrapped_load_stop
  bench_app_stop
  [[ -n "$alone" ]] || return 1
  bench_log "wrapped burst without logind: $alone"
  local median_of low_of high_of
  median_of=$(printf '%s\n' "${medians[@]}" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  low_of=$(printf '%s\n' "${lows[@]}" | sort -g | head -n1)
  high_of=$(printf '%s\n' "${highs[@]}" | sort -g | tail -n1)
  # The median column holds the worst burst: one command left unseen is the fault being watched for.
  bench_row "$count concurrent wrapped commands: registered (worst of $rounds bursts, $cpus busy loops)" \
    "$worst_registered/$count" "$worst_registered/$count" "$best_registered/$count" \
    "listed by the app: worst $worst_listed/$count; in all bursts: not answered in time $late, app not running $absent, no start line $silent"
  bench_row "$count concurrent wrapped commands: registration (spawn → start line; max = slowest)" \
    "$median_of s" "$low_of s" "$high_of s" "— (the wait gives up after 30 s)"
  local ar al at aa as amedian alow ahigh
  read -r ar al at aa as amedian alow ahigh <<<"$alone"
  bench_row "$count concurrent wrapped commands, no logind: registered; registration alone (max = slowest)" \
    "$ar/$count; $amedian s" "$alow s" "$ahigh s" "listed by the app: $al/$count; not answered in time $at, app not running $aa, no start line $as"
}
