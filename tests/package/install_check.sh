#!/usr/bin/env bash
# Inside a fresh Debian root (as root): installs the package with apt as a person would, starts what
# it installed, removes it, and checks that nothing of it is left.
#
# Usage: tests/package/install_check.sh PATH/TO/vigilwright_VERSION_ARCH.deb
#
#  1. `apt install ./…deb` into the untouched root, without recommended packages: the package's
#     Depends alone must bring every library. `vigilwright --version` answers, and the tray
#     application loads its module (with GTK, WebKitGTK and the rest) before it finds no display.
#  2. The menu entry and the metainfo pass this release's desktop-file-validate and appstreamcli.
#     With an X server (Xvfb), a private session bus and a tray host: the tray application started as
#     an ordinary user answers the command line, shows its tray icon and opens its popover; started
#     from its menu entry (found by its id, as a menu finds it) it runs the installed program.
#  3. `apt remove`: every file the package installed is gone, and so is the package.
#  4. Installed, started from the menu and removed once more, now with everything it needs already
#     there: outside the user's home (where settings may stay) the root holds exactly what it held
#     before, no file more and none less.
# Every wait is bounded; a failure says what was expected and shows the logs.
set -euo pipefail
me="install check"
[[ $# -eq 1 && -f "$1" ]] || { echo "usage: $0 PATH/TO/vigilwright_VERSION_ARCH.deb" >&2; exit 2; }
deb=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
watcher_script="$here/../shell/sni_watcher.py"
release=$(. /etc/os-release && echo "${VERSION_CODENAME:-unknown}")
version=$(dpkg-deb -f "$deb" Version)
export DEBIAN_FRONTEND=noninteractive
work=$(mktemp -d /tmp/install-check.XXXXXX)
chmod 0755 "$work"

say() { echo "== $me ($release): $*"; }
fail() {
  echo "$me ($release): FAILED: $*" >&2
  for log in "$work"/*.log; do
    [[ -s "$log" ]] && { echo "--- ${log##*/}" >&2; tail -n 30 "$log" >&2; }
  done
  exit 1
}
# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local seconds=$1
  shift
  local until=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS < until)) || return 1
    sleep 0.2
  done
}

# The root's files as paths, without what is the kernel's, the run's or apt's own book-keeping, and
# without the user's home, where a program's settings may stay after its package went.
snapshot() {
  find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp -o -path /src \
    -o -path /home -o -path /root -o -path /var/cache -o -path /var/log -o -path /var/lib/apt \
    -o -path /var/lib/dpkg -o -path /var/tmp \) -prune -o -print | LC_ALL=C sort
}

apt_get() { apt-get -y -q -o Dpkg::Use-Pty=0 "$@" >>"$work/apt.log" 2>&1 || fail "apt-get $*"; }

# ---- 1. The package alone ----------------------------------------------------------------------
# The package runs no script of its own when it comes or goes (debhelper wrote none), so what it
# leaves behind can only come from its files, the desktop's triggers and the program: the checks
# below cover those. A maintainer script's traces would already be there before step 4 looks.
mapfile -t control < <(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -v -x -e '' -e control -e md5sums || true)
((${#control[@]} == 0)) ||
  fail "the package carries ${control[*]}: the removal check does not see what such scripts leave; extend it"
say "apt install ./${deb##*/}"
apt_get update
# (apt, not apt-get: the command a person types; it warns that its interface may change)
(cd "$(dirname "$deb")" && apt install -y -q --no-install-recommends -o Dpkg::Use-Pty=0 "./${deb##*/}") \
  >>"$work/apt.log" 2>&1 || fail "apt install ./${deb##*/}"
[[ $(dpkg-query -W -f='${db:Status-Status}' vigilwright) == installed ]] || fail "the package is not installed"
mapfile -t installed < <(dpkg-query -L vigilwright)

answer=$(vigilwright --version) || fail "vigilwright --version exited $?"
[[ "$answer" == "vigilwright $version" ]] || fail "vigilwright --version answered \"$answer\", not \"vigilwright $version\""
[[ $(command -v vigilwright) == /usr/bin/vigilwright ]] || fail "vigilwright is not /usr/bin/vigilwright on the PATH"
man -w vigilwright >/dev/null 2>&1 || [[ -f /usr/share/man/man1/vigilwright.1.gz ]] || fail "no manual page"

# Without a display the tray application stops, but only after its module, and with it every
# library the module links, has loaded: the message about the display comes from inside it.
mkdir -p -m 0700 "$work/nodisplay"
set +e
env -i PATH=/usr/bin:/bin HOME="$work/nodisplay" XDG_RUNTIME_DIR="$work/nodisplay" LANG=C.UTF-8 \
  timeout 60 vigilwright >"$work/nodisplay.log" 2>&1
status=$?
set -e
grep -q 'cannot open a display' "$work/nodisplay.log" && [[ $status -eq 1 ]] ||
  fail "the tray application without a display exited $status (expected 1, after loading its module)"

# ---- 2. Started as a person starts it ------------------------------------------------------------
say "the tray application under Xvfb, and from its menu entry"
# The test's own tools, after the package: nothing of them may have stood in for its Depends.
# No service starts in the root (a package's own start scripts would find no init there).
printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
chmod 0755 /usr/sbin/policy-rc.d
apt_get install --no-install-recommends xvfb xauth dbus-daemon dbus-bin python3-dbus python3-gi gir1.2-glib-2.0 \
  x11-utils libgtk-3-bin appstream desktop-file-utils
# The installed menu entry and software centres' description, as this release's own tools read them
# (the component's one remark, its id, is explained in scripts/package).
desktop-file-validate /usr/share/applications/brackenfold.vigilwright.desktop >"$work/validate.log" 2>&1 ||
  fail "desktop-file-validate refuses the installed menu entry"
appstreamcli validate --no-net --override=cid-desktopapp-is-not-rdns=info \
  /usr/share/metainfo/brackenfold.vigilwright.metainfo.xml >>"$work/validate.log" 2>&1 ||
  fail "appstreamcli refuses the installed metainfo"
id ada >/dev/null 2>&1 || useradd --create-home --shell /bin/bash ada
home=/home/ada
runtime="$work/runtime"
mkdir -p -m 0700 "$runtime"
chown ada:ada "$runtime"

pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
trap stop_all EXIT

as_ada() { setpriv --reuid=ada --regid=ada --init-groups --reset-env env "${session_env[@]}" "$@"; }
# The same in the background, writing to the log $1; the process itself is $! (and goes into pids).
start_as_ada() {
  local log=$1
  shift
  (exec setpriv --reuid=ada --regid=ada --init-groups --reset-env env "${session_env[@]}" "$@" >"$log" 2>&1) &
  pids+=($!)
}
# The X server listens only on its socket in this root's own /tmp, never in the abstract namespace
# that the whole machine shares, so any display number is free here.
display=:7
mkdir -p -m 1777 /tmp/.X11-unix
session_env=(HOME="$home" USER=ada LOGNAME=ada PATH=/usr/bin:/bin LANG=C.UTF-8 XDG_RUNTIME_DIR="$runtime"
  DISPLAY="$display" NO_AT_BRIDGE=1)
# -noreset: no window manager keeps a connection open here, so without it the server starts anew
# each time its last client goes (the application quitting), and closes the connection of a client
# that came in the meantime; GTK ends such a client at once with status 1 and says nothing (it
# made gtk-launch fail that way once).
start_as_ada "$work/xvfb.log" Xvfb "$display" -noreset -nolisten tcp -nolisten local -screen 0 1280x800x24
wait_for 30 as_ada xwininfo -root >/dev/null 2>&1 || fail "Xvfb did not start"
bus="unix:path=$runtime/bus"
start_as_ada "$work/dbus.log" dbus-daemon --session --nofork --address="$bus"
session_env+=(DBUS_SESSION_BUS_ADDRESS="$bus")
wait_for 30 as_ada dbus-send --session --dest=org.freedesktop.DBus --print-reply / org.freedesktop.DBus.GetId \
  >/dev/null 2>&1 || fail "the session bus did not start"
start_as_ada "$work/watcher.log" /usr/bin/python3 "$watcher_script"
watcher_up() {
  as_ada dbus-send --session --dest=org.freedesktop.DBus --print-reply / org.freedesktop.DBus.NameHasOwner \
    string:org.kde.StatusNotifierWatcher 2>/dev/null | grep -q 'boolean true'
}
wait_for 30 watcher_up || fail "the tray host did not start"

tray_items() {
  as_ada dbus-send --session --dest=org.kde.StatusNotifierWatcher --print-reply /StatusNotifierWatcher \
    org.freedesktop.DBus.Properties.Get string:org.kde.StatusNotifierWatcher string:RegisteredStatusNotifierItems \
    2>/dev/null | grep -o 'org\.kde\.StatusNotifierItem-[0-9]*-[0-9]*' || true
}
answers_off() { [[ $(as_ada vigilwright status 2>/dev/null) == Off ]]; }
popover_shown() { as_ada xwininfo -name Vigilwright 2>/dev/null | grep -q 'Map State: IsViewable'; }
has_tray_item() { [[ -n "$(tray_items)" ]]; }
no_tray_item() { [[ -z "$(tray_items)" ]]; }
# The application's process, from its tray icon's bus name.
app_pid() { local item; item=$(tray_items | head -n 1); item=${item%-*}; echo "${item##*-}"; }
# Gone, or a zombie that nobody waited for yet (a program the launcher started is not our child).
process_gone() { [[ ! -e /proc/$1 ]] || grep -q '^[0-9]* (.*) Z' "/proc/$1/stat" 2>/dev/null; }
quit_app() {
  local pid=$1
  as_ada vigilwright quit >>"$work/app.log" 2>&1 || fail "vigilwright quit exited $?"
  wait_for 30 process_gone "$pid" || fail "the application did not quit"
  wait_for 30 no_tray_item || fail "the tray icon stayed after the application quit"
}

# Started without arguments: the tray application.
start_as_ada "$work/app.log" vigilwright
app=$!
wait_for 120 answers_off || fail "the application did not answer \"vigilwright status\" with Off"
wait_for 30 has_tray_item || fail "no tray icon registered with the tray host"
item=$(tray_items | head -n 1)
[[ "$item" == "org.kde.StatusNotifierItem-$app-1" ]] || fail "the tray icon $item is not the application's ($app)"
as_ada dbus-send --session --dest="$item" --print-reply /StatusNotifierItem org.kde.StatusNotifierItem.Activate \
  int32:1200 int32:780 >/dev/null || fail "the tray icon refused Activate"
wait_for 120 popover_shown || fail "the popover did not show after a click on the tray icon"
quit_app "$app"

# From the menu: gtk-launch finds the entry by its id in the system's application folders, as a
# desktop's menu does, and starts what its Exec line names.
launch_from_menu() {
  as_ada gtk-launch brackenfold.vigilwright >>"$work/launch.log" 2>&1 || fail "gtk-launch exited $?"
  wait_for 120 answers_off || fail "the application started from its menu entry did not answer"
  wait_for 30 has_tray_item || fail "the application started from its menu entry shows no tray icon"
  local pid
  pid=$(app_pid)
  [[ $(readlink "/proc/$pid/exe") == /usr/bin/vigilwright ]] || fail "the menu entry started $(readlink "/proc/$pid/exe")"
  quit_app "$pid"
}
launch_from_menu

# ---- 3. Removed ----------------------------------------------------------------------------------
say "apt remove vigilwright"
apt_get remove vigilwright
[[ $(dpkg-query -W -f='${db:Status-Status}' vigilwright 2>/dev/null || echo not-installed) == not-installed ]] ||
  fail "after apt remove the package is $(dpkg-query -W -f='${db:Status-Status}' vigilwright)"
left=()
for path in "${installed[@]}"; do
  # Folders are shared with other packages (/usr/share/icons/hicolor/…); files are the package's.
  [[ -e "$path" && ! -d "$path" ]] && left+=("$path")
done
((${#left[@]} == 0)) || fail "apt remove left: ${left[*]}"

# ---- 4. Nothing more, nothing less ---------------------------------------------------------------
say "installed, started and removed again: the root as it was"
snapshot >"$work/before"
(cd "$(dirname "$deb")" && apt install -y -q --no-install-recommends -o Dpkg::Use-Pty=0 "./${deb##*/}") \
  >>"$work/apt.log" 2>&1 || fail "apt install ./${deb##*/} (again)"
launch_from_menu
apt_get remove vigilwright
snapshot >"$work/after"
if ! diff "$work/before" "$work/after" >"$work/leftovers.log"; then
  fail "the root differs after the package came and went (< gone, > left):
$(cat "$work/leftovers.log")"
fi
stop_all
rm -rf "$work"
say "passed"
