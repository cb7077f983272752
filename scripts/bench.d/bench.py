"""Measurements for scripts/bench that a shell does badly: figures from hyperfine's JSON, raw
round trips over the control socket, many clients at once, a child's peak memory and libraries, and
the time from a click on the tray icon until the popover shows a drawn page.

Every subcommand prints one line of space-separated figures for scripts/bench to put in its table:
times in milliseconds, memory in MiB, ratios as plain numbers.
"""

import argparse
import ctypes
import ctypes.util
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def fmt(value):
    if value >= 100:
        return f"{value:.0f}"
    if value >= 10:
        return f"{value:.1f}"
    return f"{value:.2f}"


def figures(samples, ratio):
    """median min max ratio, samples in seconds, printed in milliseconds."""
    ms = [s * 1000.0 for s in samples]
    return " ".join([fmt(statistics.median(ms)), fmt(min(ms)), fmt(max(ms)), f"{ratio:.2f}"])


def paired_ratio(rounds):
    """The median over rounds of median(measured) / median(anchor)."""
    return statistics.median(statistics.median(a) / statistics.median(b) for a, b in rounds)


def summarize(args):
    rounds = []
    for name in args.files:
        with open(name) as f:
            results = json.load(f)["results"]
        timed = [r["command"] for r in results]
        if timed != [args.command, args.anchor]:
            raise SystemExit(f"bench.py: {name} timed {timed!r}, not {[args.command, args.anchor]!r}")
        rounds.append((results[0]["times"], results[1]["times"]))
    measured = [t for a, _ in rounds for t in a]
    print(figures(measured, paired_ratio(rounds)))


# ---- The control channel, spoken directly -----------------------------------------------------------
# One request is what the command line does for `status`, without the process around it: read the
# token, connect, write one envelope line, read one response line.

def status_request(sock_path, token_path):
    with open(token_path) as f:
        token = f.read()
    line = json.dumps({"token": token, "cmd": "status"}, separators=(",", ":")) + "\n"
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(sock_path)
        s.sendall(line.encode())
        reply = b""
        while not reply.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    answer = json.loads(reply)
    if not answer.get("ok"):
        raise SystemExit(f"bench.py: the application refused a status request: {reply!r}")


def round_trips(sock_path, token_path, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        status_request(sock_path, token_path)
        times.append(time.perf_counter() - start)
    return times


def crowd(sock_path, token_path, clients):
    """Wall time from releasing `clients` waiting threads until every one has its answer."""
    barrier = threading.Barrier(clients + 1)
    failures = []

    def one():
        barrier.wait()
        try:
            status_request(sock_path, token_path)
        except BaseException as error:  # noqa: BLE001 - reported below, the figure would be wrong
            failures.append(error)

    threads = [threading.Thread(target=one) for _ in range(clients)]
    for t in threads:
        t.start()
    barrier.wait()
    start = time.perf_counter()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - start
    if failures:
        raise SystemExit(f"bench.py: {len(failures)} of {clients} clients failed: {failures[0]}")
    return elapsed


def set_usage(vw, value):
    subprocess.run([vw, "set", "usage", value], check=True, stdout=subprocess.DEVNULL)


def usage_pairs(args, measure):
    """Rounds of (sharing on, sharing off), each a list of samples; sharing is left on."""
    rounds = []
    for _ in range(args.rounds):
        set_usage(args.vw, "on")
        on = measure()
        set_usage(args.vw, "off")
        off = measure()
        rounds.append((on, off))
    set_usage(args.vw, "on")
    return rounds


def print_usage_pairs(rounds):
    on = [t for a, _ in rounds for t in a]
    off = [t for _, b in rounds for t in b]
    print(figures(on, paired_ratio(rounds)), figures(off, 1.0))


def roundtrip(args):
    status_request(args.socket, args.token)  # the first connection pays for nothing measured
    print_usage_pairs(usage_pairs(args, lambda: round_trips(args.socket, args.token, args.runs)))


def concurrent(args):
    crowd(args.socket, args.token, args.clients)
    print_usage_pairs(usage_pairs(args, lambda: [crowd(args.socket, args.token, args.clients) for _ in range(args.runs)]))


# ---- Holds at scale ------------------------------------------------------------------------------
# What a build tool does to the application (`make -j`, `parallel`): many wrapped commands register
# at once, and later end at once. Each hold here is what the command line's wrapped mode sends: one
# connection, one hold line, the reply, then the connection stays open until the command ends.

def _reply_line(sock):
    reply = b""
    while not reply.endswith(b"\n"):
        chunk = sock.recv(1 << 20)
        if not chunk:
            raise SystemExit(f"bench.py: the application closed a connection without a full reply: {reply[:200]!r}")
        reply += chunk
    return reply


def held_count(sock_path, token):
    """How many commands `status` lists, and how long the request took (s)."""
    line = json.dumps({"token": token, "cmd": "status"}, separators=(",", ":")) + "\n"
    start = time.perf_counter()
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(sock_path)
        s.sendall(line.encode())
        reply = _reply_line(s)
    took = time.perf_counter() - start
    answer = json.loads(reply)
    if not answer.get("ok"):
        raise SystemExit(f"bench.py: the application refused a status request: {reply[:200]!r}")
    return len(answer["status"]["commands"]), took


class StatusWatch:
    """`status` asked again and again from a process of its own, as a person would from a terminal
    while the burst runs (not from this one, whose interpreter lock the burst's client holds);
    keeps each request's time."""

    def __init__(self, sock_path, token):
        import multiprocessing

        self.times = []
        self._stop = multiprocessing.Event()
        self._pipe, child = multiprocessing.Pipe(duplex=False)
        self._process = multiprocessing.Process(target=StatusWatch._run, args=(sock_path, token, self._stop, child))

    @staticmethod
    def _run(sock_path, token, stop, pipe):
        times = []
        while not stop.is_set():
            _, took = held_count(sock_path, token)
            times.append(took)
            time.sleep(0.01)
        pipe.send(times)

    def __enter__(self):
        self._process.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self.times = self._pipe.recv()
        self._process.join()


def one_burst(sock_path, token, holds):
    """(time until the last hold is answered, status times during it, time until status lists
    none after all end at once, status times during that), in seconds, and how many holds were
    hung up on without an answer."""
    import selectors

    base, _ = held_count(sock_path, token)
    if base != 0:
        raise SystemExit(f"bench.py: {base} commands are still held before the burst")
    lines = [(json.dumps({"token": token, "cmd": "hold", "name": f"make target{i}", "cwd": "/tmp",
                          "pid": os.getpid()}, separators=(",", ":")) + "\n").encode() for i in range(holds)]
    selector = selectors.DefaultSelector()
    socks = []
    with StatusWatch(sock_path, token) as during:
        start = time.perf_counter()
        for line in lines:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(sock_path)
            s.sendall(line)
            s.setblocking(False)
            socks.append(s)
            selector.register(s, selectors.EVENT_READ, bytearray())
        waiting = holds
        lost = 0
        while waiting:
            for key, _ in selector.select(timeout=120):
                try:
                    chunk = key.fileobj.recv(1 << 20)
                except BlockingIOError:
                    continue
                if not chunk:
                    # Hung up on without an answer: the command would run without the
                    # application knowing of it. Counted, and the burst goes on.
                    lost += 1
                    selector.unregister(key.fileobj)
                    waiting -= 1
                    continue
                key.data.extend(chunk)
                if key.data.endswith(b"\n"):
                    if not key.data.startswith(b'{"ok":true'):
                        raise SystemExit(f"bench.py: a hold was refused: {bytes(key.data[:200])!r}")
                    selector.unregister(key.fileobj)
                    waiting -= 1
        held_in = time.perf_counter() - start
    selector.close()
    count, _ = held_count(sock_path, token)
    if count != holds - lost:
        raise SystemExit(f"bench.py: {count} of {holds - lost} answered commands are held after the burst")

    times = []
    start = time.perf_counter()
    for s in socks:
        s.close()
    while True:
        count, took = held_count(sock_path, token)
        times.append(took)
        if count == 0:
            break
    released_in = time.perf_counter() - start
    return held_in, during.times, released_in, times, lost


def holds_at_scale(args):
    import resource

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = max(args.large + 256, soft)
    if hard != resource.RLIM_INFINITY and hard < wanted:
        raise SystemExit(f"bench.py: {args.large} holds need {wanted} descriptors; the hard limit is {hard}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    with open(args.token) as f:
        token = f.read()
    one_burst(args.socket, token, args.small)  # the first burst pays for the threads' first stacks
    rounds = []
    for _ in range(args.rounds):
        rounds.append((one_burst(args.socket, token, args.small), one_burst(args.socket, token, args.large)))

    def triple(samples):
        ms = [t * 1000.0 for t in samples]
        return " ".join(fmt(v) for v in (statistics.median(ms), min(ms), max(ms)))

    small = [r[0] for r in rounds]
    large = [r[1] for r in rounds]
    out = []
    for which in (small, large):
        out.append(triple([b[0] for b in which]))                     # until the last answer
        out.append(triple([t for b in which for t in b[1]]))          # status during the burst
        out.append(triple([b[2] for b in which]))                     # until none is listed
        out.append(triple([t for b in which for t in b[3]]))          # status during the release
    burst_ratio = statistics.median(b[0] / a[0] for a, b in rounds)
    release_ratio = statistics.median(b[2] / a[2] for a, b in rounds)
    lost = [sum(b[4] for b in which) for which in (small, large)]
    print(" ".join(out), f"{burst_ratio:.2f}", f"{release_ratio:.2f}", lost[0], lost[1])


# ---- A command's footprint ------------------------------------------------------------------------

def peak(args):
    """Peak resident memory in MiB (median min max over runs) and the number of shared libraries."""
    # The peak is GNU time's report of its child. Not this script's own wait4: a child forked from
    # Python inherits Python's resident set, and the kernel carries that high-water mark across the
    # exec, so every command would measure at least this interpreter's size. time is a small C
    # program, so the floor it leaves is about 1 MiB (what `true` measures).
    peaks = []
    for _ in range(args.runs):
        with tempfile.NamedTemporaryFile("r") as report, open(os.devnull, "wb") as null:
            subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name, "--", *args.command],
                           stdout=null, stderr=null)
            peaks.append(int(report.read().split()[-1]) / 1024.0)  # KiB
    # The dynamic loader names every object it initialises, those opened later included.
    env = dict(os.environ, LD_DEBUG="libs")
    traced = subprocess.run(args.command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    libraries = set()
    for line in traced.stderr.splitlines():
        if "calling init:" in line:
            libraries.add(line.split("calling init:", 1)[1].strip())
    print(fmt(statistics.median(peaks)), fmt(min(peaks)), fmt(max(peaks)), len(libraries))


# ---- The popover on the X server ---------------------------------------------------------------
# Read straight from the X server through libX11: whether the window is mapped and what its pixels
# are, without a tool process per look.

class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
                ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


IS_VIEWABLE = 2
Z_PIXMAP = 2


class X:
    def __init__(self):
        self.lib = ctypes.CDLL(ctypes.util.find_library("X11"))
        lib = self.lib
        lib.XOpenDisplay.restype = ctypes.c_void_p
        lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        lib.XDefaultRootWindow.restype = ctypes.c_ulong
        lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        lib.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                   ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                   ctypes.POINTER(ctypes.c_uint)]
        lib.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        lib.XFree.argtypes = [ctypes.c_void_p]
        lib.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XWindowAttributes)]
        lib.XGetImage.restype = ctypes.POINTER(XImage)
        lib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                  ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        lib.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
        lib.XSetErrorHandler.argtypes = [ctypes.c_void_p]
        # Errors of a window that went away between two requests are expected: no handler's exit.
        self.handler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
        lib.XSetErrorHandler(ctypes.cast(self.handler, ctypes.c_void_p))
        self.display = lib.XOpenDisplay(None)
        if not self.display:
            raise SystemExit("bench.py: cannot open the X display")

    def windows(self, window=None):
        window = window or self.lib.XDefaultRootWindow(self.display)
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.lib.XQueryTree(self.display, window, ctypes.byref(root), ctypes.byref(parent),
                                   ctypes.byref(children), ctypes.byref(count)):
            return
        found = [children[i] for i in range(count.value)]
        if children:
            self.lib.XFree(children)
        for child in found:
            yield child
            yield from self.windows(child)

    def named(self, name):
        for window in self.windows():
            text = ctypes.c_char_p()
            if self.lib.XFetchName(self.display, window, ctypes.byref(text)) and text.value is not None:
                hit = text.value.decode(errors="replace") == name
                self.lib.XFree(text)
                if hit:
                    yield window

    def drawn(self, window):
        """Whether the window is mapped and shows more than one colour (an empty one is uniform)."""
        attributes = XWindowAttributes()
        if not self.lib.XGetWindowAttributes(self.display, window, ctypes.byref(attributes)):
            return False
        if attributes.map_state != IS_VIEWABLE or attributes.width <= 0 or attributes.height <= 0:
            return False
        image = self.lib.XGetImage(self.display, window, 0, 0, attributes.width, attributes.height,
                                   ctypes.c_ulong(-1).value, Z_PIXMAP)
        if not image:
            return False
        data = ctypes.string_at(image.contents.data, image.contents.bytes_per_line * image.contents.height)
        step = image.contents.bits_per_pixel // 8
        self.lib.XDestroyImage(image)
        first = data[:step]
        return any(data[i:i + step] != first for i in range(0, len(data), step * 7))


def shown(args):
    """Milliseconds from the click (the command after --) until the window shows a drawn page."""
    x = X()
    start = time.monotonic()
    subprocess.run(args.command, check=True, stdout=subprocess.DEVNULL)
    while time.monotonic() - start < args.timeout:
        if any(x.drawn(window) for window in x.named(args.name)):
            print(f"{(time.monotonic() - start) * 1000:.0f}")
            return
        time.sleep(0.005)
    print("nan")


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="what", required=True)
    s = sub.add_parser("summarize")
    s.add_argument("--command", required=True, help="the measured command as hyperfine was given it")
    s.add_argument("--anchor", required=True, help="the anchor command as hyperfine was given it")
    s.add_argument("files", nargs="+")
    s.set_defaults(run=summarize)
    for name, run in (("roundtrip", roundtrip), ("concurrent", concurrent)):
        s = sub.add_parser(name)
        s.add_argument("--vw", required=True)
        s.add_argument("--socket", required=True)
        s.add_argument("--token", required=True)
        s.add_argument("--runs", type=int, default=20)
        s.add_argument("--rounds", type=int, default=5)
        s.add_argument("--clients", type=int, default=100)
        s.set_defaults(run=run)
    s = sub.add_parser("holds")
    s.add_argument("--socket", required=True)
    s.add_argument("--token", required=True)
    s.add_argument("--small", type=int, default=100)
    s.add_argument("--large", type=int, default=1000)
    s.add_argument("--rounds", type=int, default=5)
    s.set_defaults(run=holds_at_scale)
    s = sub.add_parser("shown")
    s.add_argument("--name", required=True, help="the window's title")
    s.add_argument("--timeout", type=float, default=30)
    s.add_argument("command", nargs=argparse.REMAINDER)
    s.set_defaults(run=shown)
    s = sub.add_parser("peak")
    s.add_argument("--runs", type=int, default=20)
    s.add_argument("command", nargs=argparse.REMAINDER)
    s.set_defaults(run=peak)
    args = parser.parse_args()
    if getattr(args, "command", None) and args.command[0] == "--":
        args.command = args.command[1:]
    args.run(args)


if __name__ == "__main__":
    sys.exit(main())
