#!/usr/bin/python3
# Drives a game copy's window on Wayland through the accessibility bus (AT-SPI), as a screen reader user would:
# waits for the window and the connected device, checks that the window's own title strip offers minimize and
# close but no maximize, takes a screenshot and checks that it shows the window, presses "安装", answers the
# question with "是" (a picture of it is kept next to the screenshot), closes the success box with its strip's
# close control and then the window with the panel's: the program must end as after its close box. Exits
# non-zero with a reason on any failure.
# Arguments: COPY EMULATOR_REQUEST_LOG SCREENSHOT_OUT WORK_DIR
import glob
import os
import shutil
import signal
import subprocess
import sys
import time

import pyatspi

copy, request_log, shot_out, work = sys.argv[1:5]
LIMIT = 60  # seconds for each step (sanitizer builds start slowly)


def fail(reason):
    print("wayland smoke: " + reason, file=sys.stderr)
    sys.exit(1)


def wait_for(what, probe):
    deadline = time.time() + LIMIT
    while time.time() < deadline:
        found = probe()
        if found:
            return found
        time.sleep(0.2)
    fail("no " + what + " within %d s" % LIMIT)


def find(node, predicate):
    if node is None:
        return None
    if predicate(node):
        return node
    for child in node:
        found = find(child, predicate)
        if found is not None:
            return found
    return None


def describe(node, depth=0):
    lines = ["  " * depth + "%s %r" % (node.getRoleName(), node.name)]
    for child in node:
        if child is not None:
            lines.append(describe(child, depth + 1))
    return "\n".join(lines)


def buttons_of(node):
    found = {}
    find(node, lambda n: n.getRoleName() in ("push button", "button") and found.setdefault(n.name, n) is None)
    return found


def check_title_controls(node, what, expected):
    # The window's own title strip: the expected controls, and nothing that maximizes.
    names = sorted(buttons_of(node))
    for name in names:
        if "最大化" in name or "maxim" in name.lower():
            fail("%s offers a maximize control %r (controls: %s)" % (what, name, names))
    for name in expected:
        if name not in names:
            fail("%s has no title-strip control %r (controls: %s)" % (what, name, names))


def press(node):
    action = node.queryAction()
    for i in range(action.nActions):
        if action.getName(i) == "Press":
            action.doAction(i)
            return
    fail("%r offers no Press action" % node.name)


def window_pixels(png):
    # Pixels of the window's own background colour: the desktop's background has none of them.
    out = subprocess.run(["convert", png, "-fill", "black", "+opaque", "rgb(239,239,239)", "-fill", "white",
                          "-opaque", "rgb(239,239,239)", "-format", "%[fx:round(mean*w*h)]", "info:"],
                         check=True, capture_output=True, text=True).stdout
    return int(out.strip())


def screenshot():
    shots = os.path.join(work, "shots")
    os.makedirs(shots, exist_ok=True)
    for old in glob.glob(os.path.join(shots, "*.png")):
        os.remove(old)
    subprocess.run(["weston-screenshooter"], cwd=shots, check=True, timeout=30)
    taken = glob.glob(os.path.join(shots, "*.png"))
    if len(taken) != 1:
        fail("weston-screenshooter left %d pictures" % len(taken))
    return taken[0]


# The accessibility bus must be up before the program starts, so that it registers there.
subprocess.run(["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                "--method", "org.a11y.Bus.GetAddress"], check=True, capture_output=True, timeout=30)
log = open(os.path.join(work, "app.log"), "w")
env = dict(os.environ, QT_QPA_PLATFORM="wayland", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1")
app_process = subprocess.Popen([copy], env=env, stdout=log, stderr=subprocess.STDOUT)
try:
    desktop = pyatspi.Registry.getDesktop(0)

    def the_app():
        for app in desktop:
            try:
                if app is not None and app.get_process_id() == app_process.pid:
                    return app
            except Exception:
                pass
        if app_process.poll() is not None:
            fail("the program ended with status %d" % app_process.returncode)
        return None

    app = wait_for("program on the accessibility bus", the_app)
    window = wait_for("window \"Corvane\"", lambda: find(app, lambda n: n.name == "Corvane" and
                                                         n.getRoleName() in ("dialog", "frame")))
    def the_button():
        return find(window, lambda n: n.getRoleName() in ("push button", "button") and n.name == "安装")

    deadline = time.time() + LIMIT
    install = the_button()
    while install is None and time.time() < deadline:
        time.sleep(0.2)
        install = the_button()
    if install is None:
        fail("the window has no button 安装; its tree:\n" + describe(window))

    def device_read():
        with open(request_log, encoding="utf-8", errors="replace") as requests:
            return "Browse\tUser" in requests.read()

    check_title_controls(window, "the window", ["最小化", "关闭"])

    wait_for("reading of the emulated device", device_read)
    time.sleep(1)  # the status line and the picture settle

    shot = screenshot()
    pixels = window_pixels(shot)
    shutil.copy(shot, shot_out)
    print("wayland smoke: screenshot %s shows %d pixels of the window" % (shot_out, pixels))
    if pixels < 20000:
        fail("the screenshot does not show the window (%d pixels of its colour)" % pixels)

    press(install)
    seen = []
    deadline = time.time() + LIMIT
    while "安装成功" not in seen and time.time() < deadline:
        box = None
        for child in app:
            if child is not None and child.getRoleName() == "alert":
                box = child
        if box is None:
            if app_process.poll() is not None:
                fail("the program ended with status %d during the install" % app_process.returncode)
            time.sleep(0.2)
            continue
        text = find(box, lambda n: n.getRoleName() == "label" and n.name != "")
        text = text.name if text is not None else ""
        buttons = buttons_of(box)
        check_title_controls(box, "box %r" % text, ["关闭"])
        if "最小化" in buttons:
            fail("box %r offers a minimize control" % text)
        answer = next((b for name, b in buttons.items() if name.startswith("是")), None)
        if answer is not None and not seen:
            time.sleep(0.5)  # the box settles on the screen
            shutil.copy(screenshot(), os.path.join(os.path.dirname(shot_out), "wayland-question.png"))
        if answer is None and text == "安装成功":
            answer = buttons.get("关闭")  # the strip's close control closes it as its close box did
        answer = answer or buttons.get("确定")
        if answer is None:
            fail("box %r has no button to answer it: %s" % (text, sorted(buttons)))
        print("wayland smoke: box %r, pressing %r" % (text, answer.name))
        seen.append(text)
        press(answer)

        def box_gone(answered=text):
            try:
                for child in app:
                    if child is not None and child.getRoleName() == "alert":
                        label = find(child, lambda n: n.getRoleName() == "label" and n.name != "")
                        if label is not None and label.name == answered:
                            return False
                return True
            except Exception:
                return False

        wait_for("closing of the box %r" % text, box_gone)
    if "安装成功" not in seen:
        fail("no success box; boxes seen: %s" % seen)
    if app_process.poll() is not None:
        fail("the program ended with status %d" % app_process.returncode)

    # The panel's own close control ends the program as its close box does.
    press(buttons_of(window)["关闭"])
    try:
        status = app_process.wait(timeout=LIMIT)
    except subprocess.TimeoutExpired:
        fail("the window's close control did not end the program")
    if status != 0:
        fail("the program ended with status %d after the window's close control" % status)
finally:
    if app_process.poll() is None:
        app_process.send_signal(signal.SIGTERM)
        try:
            app_process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            app_process.kill()
            app_process.wait()
    log.close()
print("wayland smoke: the window opened with its own title strip, showed on the screenshot, installed through the "
      "accessibility bus and closed from its strip")
