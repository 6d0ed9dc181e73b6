"""A virtual X display for window tests: Xvfb on a free display number, its top-level
windows found by title, screenshots, clicks (XTEST) and the window manager's close
request; plus a small PNG reader and a coarse colour grid to compare two renders
loosely, and the TCP ports a process listens on."""

import os
import struct
import subprocess
import time
import zlib
from pathlib import Path

try:
    from Xlib import X, display as xdisplay, protocol
    from Xlib.ext import xtest
except ImportError:  # python3-xlib missing: the tests that need it skip
    X = None

SCREEN = (1600, 1000)


class VirtualDisplay:
    """Xvfb on a display number it picks itself; `name` is the DISPLAY value."""

    def __init__(self, size=SCREEN):
        if X is None:
            raise RuntimeError("python3-xlib is not installed")
        read_end, write_end = os.pipe()
        try:
            self.proc = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                 f"{size[0]}x{size[1]}x24", "-nolisten", "tcp", "-noreset"],
                pass_fds=(write_end,), stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        except OSError as error:
            os.close(read_end)
            os.close(write_end)
            raise RuntimeError(f"Xvfb cannot start: {error}") from error
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb") as pipe:
            number = pipe.readline().strip()
        if not number.isdigit():
            self.close()
            raise RuntimeError("Xvfb did not report its display number")
        self.name = ":" + number.decode()
        try:
            self.x = xdisplay.Display(self.name)
        except Exception as error:
            self.close()
            raise RuntimeError(f"cannot connect to Xvfb on {self.name}: {error}") from error
        self.root = self.x.screen().root
        self._net_wm_name = self.x.intern_atom("_NET_WM_NAME")
        self._utf8 = self.x.intern_atom("UTF8_STRING")

    x = None

    def close(self):
        if self.x is not None:
            self.x.close()
            self.x = None
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    # ---- windows ---------------------------------------------------------------

    def title(self, window):
        prop = window.get_full_property(self._net_wm_name, self._utf8)
        if prop is not None:
            return prop.value.decode("utf-8", "replace")
        return window.get_wm_name() or ""

    def shown_windows(self):
        """(window, title) for each mapped top-level window."""
        found = []
        for window in self.root.query_tree().children:
            try:
                if window.get_attributes().map_state == X.IsViewable:
                    found.append((window, self.title(window)))
            except Exception:  # gone while we looked
                continue
        return found

    def wait_for_window(self, title, timeout=30, alive=None):
        """The mapped top-level window with exactly this title; None on timeout or
        when `alive()` turns false."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for window, shown in self.shown_windows():
                if shown == title:
                    return window
            if alive is not None and not alive():
                return None
            time.sleep(0.1)
        return None

    def wait_until_gone(self, window, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if all(w.id != window.id for w, _ in self.shown_windows()):
                return True
            time.sleep(0.1)
        return False

    def frame(self, window):
        """(x, y, width, height) of the window on the screen."""
        geometry = window.get_geometry()
        origin = self.root.translate_coords(window, 0, 0)
        return origin.x, origin.y, geometry.width, geometry.height

    def icon_sizes(self, window):
        """(width, height) of each image in the window's _NET_WM_ICON."""
        prop = window.get_full_property(self.x.intern_atom("_NET_WM_ICON"), X.AnyPropertyType)
        values = list(prop.value) if prop is not None else []
        sizes, at = [], 0
        while at + 2 <= len(values):
            width, height = values[at], values[at + 1]
            sizes.append((width, height))
            at += 2 + width * height
        return sizes

    def move_window(self, window, x, y, width, height):
        """What a user's drag and resize ends in (there is no window manager to ask)."""
        window.configure(x=x, y=y, width=width, height=height)
        self.x.sync()

    def close_window(self, window):
        """What a window manager sends when the user presses the close box."""
        protocols = self.x.intern_atom("WM_PROTOCOLS")
        delete = self.x.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(
            window=window, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        window.send_event(event)
        self.x.flush()

    def click(self, x, y):
        xtest.fake_input(self.x, X.MotionNotify, x=x, y=y)
        self.x.sync()
        time.sleep(0.05)
        xtest.fake_input(self.x, X.ButtonPress, 1)
        xtest.fake_input(self.x, X.ButtonRelease, 1)
        self.x.sync()

    def screenshot(self, window):
        """The window's pixels as it shows on screen: an Image."""
        x, y, width, height = self.frame(window)
        raw = self.root.get_image(x, y, width, height, X.ZPixmap, 0xFFFFFFFF).data
        rgb = bytearray(width * height * 3)
        rgb[0::3] = raw[2::4]
        rgb[1::3] = raw[1::4]
        rgb[2::3] = raw[0::4]
        return Image(width, height, bytes(rgb))


# ---- images ----------------------------------------------------------------------

class Image:
    """8-bit RGB pixels, row by row."""

    def __init__(self, width, height, rgb):
        self.width, self.height, self.rgb = width, height, rgb

    def pixel(self, x, y):
        at = (y * self.width + x) * 3
        return tuple(self.rgb[at:at + 3])

    def colour_grid(self, columns=24, rows=15):
        """The mean colour of each cell of a coarse grid over the image."""
        grid = []
        for row in range(rows):
            y0, y1 = row * self.height // rows, (row + 1) * self.height // rows
            for column in range(columns):
                x0, x1 = column * self.width // columns, (column + 1) * self.width // columns
                total, count = [0, 0, 0], 0
                for y in range(y0, y1, 2):
                    line = self.rgb[(y * self.width + x0) * 3:(y * self.width + x1) * 3]
                    for channel in range(3):
                        total[channel] += sum(line[channel::6])
                    count += len(line[0::6])
                grid.append(tuple(t / max(count, 1) for t in total))
        return grid

    def write_png(self, path):
        rows = b"".join(b"\x00" + self.rgb[y * self.width * 3:(y + 1) * self.width * 3]
                        for y in range(self.height))

        def chunk(kind, body):
            return (struct.pack(">I", len(body)) + kind + body
                    + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

        header = struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0)
        Path(path).write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
                               + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def read_png(path):
    """An 8-bit RGB or RGBA, non-interlaced PNG as an Image (alpha dropped)."""
    data = Path(path).read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, idat, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour in (2, 6) and interlace == 0, header
    channels = 3 if colour == 2 else 4
    stride = width * channels
    raw = zlib.decompress(idat)
    out = bytearray(height * stride)
    previous = bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                guess = left if pa <= pb and pa <= pc else (up if pb <= pc else corner)
                line[i] = (line[i] + guess) & 0xFF
        out[y * stride:(y + 1) * stride] = line
        previous = line
    if channels == 4:
        rgb = bytearray(width * height * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = out[0::4], out[1::4], out[2::4]
        out = rgb
    return Image(width, height, bytes(out))


def grid_agreement(first, second, tolerance=40):
    """The share of grid cells whose mean colours differ by at most `tolerance` in
    every channel: near 1 for two renders of the same page, low for a blank or an
    error page against the interface."""
    a, b = first.colour_grid(), second.colour_grid()
    close = sum(1 for p, q in zip(a, b) if all(abs(x - y) <= tolerance for x, y in zip(p, q)))
    return close / len(a)


# ---- processes ---------------------------------------------------------------------

def listening_ports(pid):
    """The TCP ports on which the process holds a listening IPv4 socket."""
    inodes = set()
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    for line in Path(f"/proc/{pid}/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        if fields[3] == "0A" and fields[9] in inodes:  # 0A = LISTEN
            ports.add(int(fields[1].split(":")[1], 16))
    return sorted(ports)


def child_pids(pid):
    """The process's direct children, from every one of its threads."""
    children = set()
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            children.update(int(c) for c in (task / "children").read_text().split())
        except OSError:
            continue
    return children


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie waiting for its parent has ended all the same.
    try:
        return Path(f"/proc/{pid}/stat").read_text().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False
