#!/usr/bin/python3
# Writes what KWin shows on its workspace to standard output as a binary PPM, through KWin's own
# org.kde.KWin.ScreenShot2 service (KWin lets any caller in when KWIN_SCREENSHOT_NO_PERMISSION_CHECKS
# is set). Argument: the address of KWin's session bus; with --check after it, only whether KWin
# offers screenshots.
import os
import sys
import threading
import time

import dbus

bus = dbus.bus.BusConnection(sys.argv[1])
if sys.argv[2:] == ["--check"]:
    # Whether KWin offers screenshots at all: its ScreenShot2 service needs OpenGL compositing, and
    # a KWin that composites with QPainter (KWin 6 in --virtual without a GPU) has none. Exits 3
    # with the reason, in KWin's own words, when it offers none.
    # (KWin registers its objects while it starts: asked until it answers, for half a minute at most)
    deadline = time.monotonic() + 30
    while True:
        try:
            compositor = bus.get_object("org.kde.KWin", "/Compositor")
            kind = str(compositor.Get("org.kde.kwin.Compositing", "compositingType",
                                      dbus_interface="org.freedesktop.DBus.Properties"))
            break
        except dbus.exceptions.DBusException:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)
    if kind.startswith("gl"):
        sys.exit(0)  # its service may still be loading: the screenshot itself waits for it
    nodes = str(bus.get_object("org.kde.KWin", "/org/kde/KWin").Introspect(
        dbus_interface="org.freedesktop.DBus.Introspectable"))
    if '"ScreenShot2"' in nodes:
        sys.exit(0)
    print(f"KWin composites with {kind} here (no OpenGL without a GPU) and so offers no screenshots "
          "(no org.kde.KWin.ScreenShot2)")
    sys.exit(3)
shots = dbus.Interface(bus.get_object("org.kde.KWin", "/org/kde/KWin/ScreenShot2"), "org.kde.KWin.ScreenShot2")
read_end, write_end = os.pipe()
data = bytearray()


def drain():
    while True:
        chunk = os.read(read_end, 1 << 20)
        if not chunk:
            return
        data.extend(chunk)


reader = threading.Thread(target=drain)
reader.start()
info = shots.CaptureWorkspace({"native-resolution": True}, dbus.types.UnixFd(write_end))
os.close(write_end)
reader.join()
width, height, stride = int(info["width"]), int(info["height"]), int(info["stride"])
if info.get("type", "raw") != "raw" or len(data) < stride * height:
    sys.exit("KWin sent no raw image")
# QImage's 32-bit formats hold each pixel as one native-endian word 0xAARRGGBB: B, G, R, A in memory.
out = bytearray()
for y in range(height):
    row = data[y * stride:y * stride + width * 4]
    pixels = bytearray(width * 3)
    pixels[0::3] = row[2::4]
    pixels[1::3] = row[1::4]
    pixels[2::3] = row[0::4]
    out += pixels
sys.stdout.buffer.write(b"P6\n%d %d\n255\n" % (width, height) + bytes(out))
