"""Says what the notification service stand-in on DBUS_SESSION_BUS_ADDRESS could show as the icon
of each notification it was sent, as a service would find it. Run it with /usr/bin/python3.

One line a Notify call, tab-separated: the body; "name" when GTK's icon theme (with this process's
HOME and XDG folders, as a service of the same session would look) resolves app_icon, else "-";
and "image WxH" when the image-data hint holds a well-formed RGB(A) image with visible pixels, else
"-" (or what is wrong with it).
"""
import sys

import dbus
import gi

gi.require_version('Gtk', '3.0')
from gi.repository import Gtk  # noqa: E402


def image_of(hints):
    value = hints.get('image-data') or hints.get('image_data')
    if value is None:
        return '-'
    try:
        width, height, stride, alpha, bits, channels, data = value
    except (TypeError, ValueError):
        return 'malformed'
    width, height, stride, bits, channels = int(width), int(height), int(stride), int(bits), int(channels)
    if bits != 8 or channels != (4 if alpha else 3) or width <= 0 or height <= 0 or stride < width * channels:
        return 'malformed'
    if len(data) < stride * (height - 1) + width * channels:
        return 'short'
    visible = 0
    for y in range(height):
        row = y * stride
        for x in range(width):
            if not alpha or int(data[row + x * channels + 3]) > 0:
                visible += 1
    return f'image {width}x{height}' if visible > 0 else 'blank'


def main():
    bus = dbus.SessionBus()
    mock = bus.get_object('org.freedesktop.Notifications', '/org/freedesktop/Notifications')
    calls = mock.GetCalls(dbus_interface='org.freedesktop.DBus.Mock')
    theme = Gtk.IconTheme.new()
    for _, method, args in calls:
        if method != 'Notify' or len(args) < 7:
            continue
        icon = str(args[2])
        resolved = 'name' if icon and theme.has_icon(icon) else '-'
        body = str(args[4]).replace('\t', ' ').replace('\n', ' ')
        print(f'{body}\t{resolved}\t{image_of(args[6])}')
    return 0


if __name__ == '__main__':
    sys.exit(main())
