#!/usr/bin/python3
# A game copy's window on Wayland under a real pointer: weston runs inside Xvfb (its X11 backend) and xdotool
# moves and clicks the X pointer, which weston hands to the window as Wayland pointer input. Drags the window by
# its own title strip (the compositor must move it: an interactive move it started for the window), double-clicks
# the strip (the window must keep its size: nothing maximizes it) and clicks the strip's close control (the
# program must end with status 0, as after its close box). The window is found on screenshots by its background
# colour, which the desktop does not have. Exits non-zero with a reason on any failure.
# Arguments: COPY WORK_DIR SCREENSHOT_OUT
import os
import subprocess
import sys
import time

copy, work, shot_out = sys.argv[1:4]
LIMIT = 60  # seconds for each step (sanitizer builds start slowly)
BACKGROUND = "rgb(239,239,239)"


def fail(reason):
    print("wayland pointer: " + reason, file=sys.stderr)
    sys.exit(1)


def xdotool(*args):
    subprocess.run(["xdotool"] + [str(a) for a in args], check=True, timeout=30)


def shot(path):
    subprocess.run(["import", "-window", "root", path], check=True, timeout=30)
    return path


TOP = 32  # weston's panel (its launcher icon has pixels of that colour)


def body(path):
    # The box around the pixels of the window's background colour below weston's panel, and their number:
    # (x, y, w, h, count).
    out = subprocess.run(["convert", path, "-crop", "1024x%d+0+%d" % (768 - TOP, TOP), "+repage", "-fill", "black",
                          "+opaque", BACKGROUND, "-fill", "white", "-opaque", BACKGROUND,
                          "-format", "%@ %[fx:round(mean*w*h)]", "info:"],
                         check=True, capture_output=True, text=True).stdout.split()
    size, x, y = out[0].split("+")
    w, h = size.split("x")
    return int(x), int(y) + TOP, int(w), int(h), int(out[1])


def window_body():
    found = body(shot(os.path.join(work, "pointer.png")))
    return found if found[4] >= 20000 else None


def wait_for(what, probe):
    deadline = time.time() + LIMIT
    while time.time() < deadline:
        found = probe()
        if found:
            return found
        if app.poll() is not None:
            fail("the program ended with status %d while waiting for %s" % (app.returncode, what))
        time.sleep(0.2)
    fail("no " + what + " within %d s" % LIMIT)


def near(a, b, slack=3):
    return abs(a - b) <= slack


log = open(os.path.join(work, "pointer-app.log"), "w")
app = subprocess.Popen([copy], env=dict(os.environ, QT_QPA_PLATFORM="wayland"), stdout=log, stderr=subprocess.STDOUT)
try:
    x, y, w, h, _ = wait_for("window on the screen", window_body)
    time.sleep(1)  # the window settles
    x, y, w, h, _ = wait_for("window on the screen", window_body)
    # The strip lies above the window's body: its middle 12 pixels above the body's top (a strip of 24 pixels and
    # the frame's 1), its close control 17 pixels left of the body's right edge.
    strip_y = y - 12
    # The pointer enters weston's output from outside it, so that weston follows it.
    xdotool("mousemove", 1090, 840)
    time.sleep(0.3)
    grab = (x + 40, strip_y)
    xdotool("mousemove", *grab)
    time.sleep(0.3)

    dx = 80 if x < 400 else -80
    dy = 60 if y < 300 else -60
    xdotool("mousedown", 1)
    time.sleep(0.2)
    for step in range(1, 11):
        xdotool("mousemove", grab[0] + dx * step // 10, grab[1] + dy * step // 10)
        time.sleep(0.05)
    time.sleep(0.2)
    xdotool("mouseup", 1)

    def moved():
        found = window_body()
        return found if found and near(found[0], x + dx) and near(found[1], y + dy) else None

    found = wait_for("window moved by (%d, %d) from (%d, %d) by a drag on its strip" % (dx, dy, x, y), moved)
    if not (near(found[2], w, 1) and near(found[3], h, 1)):
        fail("the drag changed the window's size from %dx%d to %dx%d" % (w, h, found[2], found[3]))
    print("wayland pointer: a drag on the strip moved the window from (%d, %d) to (%d, %d)" % (x, y, found[0],
                                                                                            found[1]))
    x, y = found[0], found[1]
    strip_y = y - 12
    shot(shot_out)

    xdotool("mousemove", x + 40, strip_y)
    time.sleep(0.2)
    xdotool("click", "--repeat", 2, "--delay", 80, 1)
    time.sleep(1)
    found = wait_for("window after the double click", window_body)
    if found[:4] != (x, y, w, h):
        fail("a double click on the strip changed the window from %s to %s" % ((x, y, w, h), found[:4]))

    xdotool("mousemove", x + w - 17, strip_y)
    time.sleep(0.3)
    xdotool("click", 1)
    try:
        status = app.wait(timeout=LIMIT)
    except subprocess.TimeoutExpired:
        fail("a click on the strip's close control did not end the program")
    if status != 0:
        fail("the program ended with status %d after a click on the strip's close control" % status)
finally:
    if app.poll() is None:
        app.terminate()
        try:
            app.wait(timeout=30)
        except subprocess.TimeoutExpired:
            app.kill()
            app.wait()
    log.close()
print("wayland pointer: dragged by its strip, kept its size on a double click and closed from the strip")
