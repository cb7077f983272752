# The benchmark's world, sourced by scripts/bench (bash): private buses with a logind stand-in, an
# X server with a window manager, fresh home and XDG folders, the tray application on demand, and
# the one table every row goes into.
#
#   bench_env_start             starts everything below and exports its addresses and folders
#   bench_env_stop              stops every process started here (also run on exit, Ctrl+C included)
#   bench_app_start             starts "$VW_BIN" (the tray application) and waits until `status`
#                               answers; exports VW_APP_PID
#   bench_app_stop              quits it (and kills it if it does not go)
#   bench_row NAME MEDIAN MIN MAX RATIO
#                               adds one row to the table that bench_print_table prints
#   bench_compare NAME ANCHOR_NAME CMD_ARRAY ANCHOR_ARRAY
#                               times the command in the array named CMD_ARRAY against the one in
#                               ANCHOR_ARRAY with hyperfine and adds its row
#
# Exported by bench_env_start: BENCH_DIR (the scratch folder), HOME, XDG_CONFIG_HOME,
# XDG_STATE_HOME, XDG_RUNTIME_DIR, XDG_CACHE_HOME, XDG_DATA_HOME, CLAUDE_CONFIG_DIR, CODEX_HOME,
# DISPLAY, DBUS_SYSTEM_BUS_ADDRESS, DBUS_SESSION_BUS_ADDRESS, VW_DATA_DIR (the program's data
# folder) and VW_SOCKET (its control socket); set: BENCH_XSERVER_PID (the X server's process).
#
# Knobs (environment): BENCH_RUNS (timed runs per command and round, default 20), BENCH_ROUNDS
# (rounds of paired runs, default 5), BENCH_TMPDIR (where the scratch folder goes; it must be a
# real disk, not tmpfs, or file writes cost nothing), BENCH_KEEP (set: keep the scratch folder, with
# the logs of every process, for a look afterwards), BENCH_SESSION_SERVICE (the session service that
# holds the system, as on GNOME, KDE or Xfce: gnome, the default, or power; none for a session
# without one, as LXQt's, where a wrapped command resets the X idle time instead).

BENCH_RUNS=${BENCH_RUNS:-20}
BENCH_ROUNDS=${BENCH_ROUNDS:-5}
BENCH_SESSION_SERVICE=${BENCH_SESSION_SERVICE:-gnome}
BENCH_PY=/usr/bin/python3  # Debian's interpreter: the one that sees python3-dbusmock
BENCH_HELPER="$(dirname "${BASH_SOURCE[0]}")/bench.py"
BENCH_PIDS=()   # every background process started here, in start order
BENCH_ROWS=()   # the table's rows, already formatted

bench_log() { printf 'bench: %s\n' "$*" >&2; }

# Starts a process in the background and remembers its id for bench_env_stop.
bench_spawn() {
  "$@" &
  BENCH_PIDS+=("$!")
}

bench_stop_pid() {
  local pid=$1 i
  # Every step may fail (the process may be gone already), and none may stop the clean-up.
  if kill -TERM "$pid" 2>/dev/null; then
    for ((i = 0; i < 50; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  fi
  wait "$pid" 2>/dev/null || true
}

# A bus daemon on its own socket with no service folders, so that only the stand-ins started here
# exist on it. Sets BENCH_BUS_ADDRESS to its address.
bench_start_bus() {
  local name=$1 conf="$BENCH_DIR/$1.conf" addr_file="$BENCH_DIR/$1.address"
  cat >"$conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$BENCH_DIR/$name.socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  bench_spawn dbus-daemon --config-file="$conf" --nofork --print-address=1 >"$addr_file" 2>>"$BENCH_DIR/$name.log"
  local i
  for ((i = 0; i < 100; i++)); do
    [[ -s "$addr_file" ]] && break
    sleep 0.05
  done
  [[ -s "$addr_file" ]] || { bench_log "dbus-daemon ($name) did not start"; return 1; }
  BENCH_BUS_ADDRESS=$(head -n1 "$addr_file")
}

bench_wait_for_name() {
  local address=$1 name=$2 i
  for ((i = 0; i < 300; i++)); do
    if dbus-send --bus="$address" --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner "string:$name" 2>/dev/null | grep -q 'boolean true'; then
      return 0
    fi
    sleep 0.05
  done
  bench_log "$name did not appear on its bus"
  return 1
}

bench_env_start() {
  local base=${BENCH_TMPDIR:-${TMPDIR:-/tmp}}
  BENCH_DIR=$(mktemp -d "$base/vigilwright-bench.XXXXXX")
  export BENCH_DIR
  trap 'bench_env_stop' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM

  local name
  for name in home config state cache data runtime claude codex; do mkdir -p "$BENCH_DIR/$name"; done
  chmod 0700 "$BENCH_DIR/runtime"
  export HOME="$BENCH_DIR/home" XDG_CONFIG_HOME="$BENCH_DIR/config" XDG_STATE_HOME="$BENCH_DIR/state" \
    XDG_CACHE_HOME="$BENCH_DIR/cache" XDG_DATA_HOME="$BENCH_DIR/data" XDG_RUNTIME_DIR="$BENCH_DIR/runtime" \
    CLAUDE_CONFIG_DIR="$BENCH_DIR/claude" CODEX_HOME="$BENCH_DIR/codex"
  export VW_DATA_DIR="$XDG_CONFIG_HOME/brackenfold.vigilwright"
  export VW_SOCKET="$XDG_RUNTIME_DIR/brackenfold.vigilwright.ctl"
  export NO_AT_BRIDGE=1 LANG=C.UTF-8
  unset XDG_SESSION_TYPE WAYLAND_DISPLAY

  bench_start_bus system || return 1
  export DBUS_SYSTEM_BUS_ADDRESS=$BENCH_BUS_ADDRESS
  bench_start_bus session || return 1
  export DBUS_SESSION_BUS_ADDRESS=$BENCH_BUS_ADDRESS

  # The logind template sits on the system bus, which dbus-python finds at DBUS_SYSTEM_BUS_ADDRESS.
  bench_spawn "$BENCH_PY" -m dbusmock --template logind >"$BENCH_DIR/logind.log" 2>&1
  bench_wait_for_name "$DBUS_SYSTEM_BUS_ADDRESS" org.freedesktop.login1 || return 1
  bench_spawn "$BENCH_PY" -m dbusmock --template notification_daemon >"$BENCH_DIR/notifications.log" 2>&1
  bench_wait_for_name "$DBUS_SESSION_BUS_ADDRESS" org.freedesktop.Notifications || return 1
  # The session service that holds the system, the power tests' stand-in of it.
  local service_name=""
  case "$BENCH_SESSION_SERVICE" in
    gnome) service_name=org.gnome.SessionManager ;;
    power) service_name=org.freedesktop.PowerManagement ;;
    none) ;;
    *) bench_log "BENCH_SESSION_SERVICE must be gnome, power or none"; return 1 ;;
  esac
  if [[ -n "$service_name" ]]; then
    VW_SERVICE=$BENCH_SESSION_SERVICE bench_spawn "$BENCH_PY" -m dbusmock --template \
      "$(dirname "${BASH_SOURCE[0]}")/../../tests/power/session_service.py" >"$BENCH_DIR/session-service.log" 2>&1
    bench_wait_for_name "$DBUS_SESSION_BUS_ADDRESS" "$service_name" || return 1
  fi

  # Xvfb picks a free display itself and writes its number once it accepts clients.
  exec {display_fd}>"$BENCH_DIR/display"
  bench_spawn Xvfb -displayfd "$display_fd" -nolisten tcp -screen 0 1280x800x24 >"$BENCH_DIR/xvfb.log" 2>&1
  BENCH_XSERVER_PID=${BENCH_PIDS[-1]}
  exec {display_fd}>&-
  local i
  for ((i = 0; i < 200; i++)); do
    [[ -s "$BENCH_DIR/display" ]] && break
    sleep 0.05
  done
  [[ -s "$BENCH_DIR/display" ]] || { bench_log "Xvfb did not start"; return 1; }
  export DISPLAY=":$(head -n1 "$BENCH_DIR/display")"
  bench_spawn openbox --sm-disable >"$BENCH_DIR/openbox.log" 2>&1
  bench_log "environment up in $BENCH_DIR (display $DISPLAY)"
}

bench_env_stop() {
  trap - EXIT INT TERM
  set +e  # clean up as far as possible, whatever fails on the way
  [[ -n "${VW_APP_PID:-}" ]] && bench_app_stop
  local i
  # The last started first: the stand-ins go before the buses they sit on.
  for ((i = ${#BENCH_PIDS[@]} - 1; i >= 0; i--)); do bench_stop_pid "${BENCH_PIDS[i]}"; done
  BENCH_PIDS=()
  if [[ -n "${BENCH_DIR:-}" && -d "$BENCH_DIR" && -z "${BENCH_KEEP:-}" ]]; then rm -rf "$BENCH_DIR"; fi
  return 0
}

# Whether the application answers `status` on its socket.
# The application is up once it answers: `status` alone also exits 0 with no application at all.
bench_app_answers() {
  local answer
  answer=$("$VW_BIN" status --json 2>/dev/null) && [[ $answer != *'"running":false'* ]]
}

bench_app_start() {
  # The token of an application started before is no sign that this one is up.
  rm -f "$VW_DATA_DIR/ctl.token"
  "$VW_BIN" >>"$BENCH_DIR/app.out" 2>>"$BENCH_DIR/app.err" &
  VW_APP_PID=$!
  export VW_APP_PID
  local i
  for ((i = 0; i < 600; i++)); do
    if ! kill -0 "$VW_APP_PID" 2>/dev/null; then
      bench_log "the application ended at start-up; its errors:"
      tail -n 20 "$BENCH_DIR/app.err" >&2
      wait "$VW_APP_PID" 2>/dev/null || true
      unset VW_APP_PID
      return 1
    fi
    [[ -f "$VW_DATA_DIR/ctl.token" ]] && bench_app_answers && return 0
    sleep 0.05
  done
  bench_log "the application did not answer within 30 s"
  bench_app_stop
  return 1
}

bench_app_stop() {
  [[ -n "${VW_APP_PID:-}" ]] || return 0
  local pid=$VW_APP_PID i
  unset VW_APP_PID
  "$VW_BIN" quit >/dev/null 2>&1 || true
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  bench_stop_pid "$pid"
}

bench_row() {
  local IFS=' '
  BENCH_ROWS+=("| $1 | $2 | $3 | $4 | $5 |")
}

bench_print_table() {
  printf '| row | median | min | max | ratio to anchor |\n|---|---|---|---|---|\n'
  local row
  for row in "${BENCH_ROWS[@]}"; do printf '%s\n' "$row"; done
}

# bench_compare NAME ANCHOR_NAME CMD_ARRAY ANCHOR_ARRAY
# CMD_ARRAY and ANCHOR_ARRAY are the names of two arrays holding each command's words, so a command
# may carry any argument, `--` included (`vigilwright -q -- true`): no separator on the argument list
# can be mistaken for one of them. Runs both commands with hyperfine (no shell in between),
# BENCH_ROUNDS rounds of BENCH_RUNS runs each, alternating, so a change of the machine's load hits
# both alike. The row gets the median, min and max over every run of CMD, and the median over the
# rounds of the per-round ratio of medians.
BENCH_COMPARE_COUNT=0
bench_compare() {
  local name=$1 anchor=$2
  local -n _bench_cmd=$3 _bench_anchor=$4
  ((${#_bench_cmd[@]} && ${#_bench_anchor[@]})) || { bench_log "bench_compare: $3 or $4 is empty"; return 1; }
  local quoted_cmd quoted_anchor round files=()
  quoted_cmd=$(printf '%q ' "${_bench_cmd[@]}")
  quoted_anchor=$(printf '%q ' "${_bench_anchor[@]}")
  quoted_cmd=${quoted_cmd% } quoted_anchor=${quoted_anchor% }
  BENCH_COMPARE_COUNT=$((BENCH_COMPARE_COUNT + 1))
  bench_log "  $quoted_cmd  against  $quoted_anchor"
  for ((round = 0; round < BENCH_ROUNDS; round++)); do
    local file="$BENCH_DIR/hyperfine.$BENCH_COMPARE_COUNT.$round.json"
    hyperfine -N --warmup 3 --runs "$BENCH_RUNS" --style none --output=pipe --export-json "$file" \
      "$quoted_cmd" "$quoted_anchor" >/dev/null 2>>"$BENCH_DIR/hyperfine.log" || { bench_log "hyperfine failed on: $quoted_cmd"; return 1; }
    files+=("$file")
  done
  local figures
  # summarize checks that each file timed these two commands, in this order, before it counts them.
  figures=$("$BENCH_PY" "$BENCH_HELPER" summarize --command "$quoted_cmd" --anchor "$quoted_anchor" "${files[@]}") || return 1
  # summarize prints: median min max ratio (ms, ms, ms, ×)
  local median min max ratio
  read -r median min max ratio <<<"$figures"
  bench_row "$name" "$median ms" "$min ms" "$max ms" "$ratio × $anchor"
}
