#!/usr/bin/env python3
"""OrvoAttendance.exe under Wine, driven from outside like a person would.

scripts/test-windows-gui.sh prepares everything and runs this: an Xvfb
display with a window manager (DISPLAY), a fresh Wine prefix (WINEPREFIX),
the Linux portal simulator on loopback with one paired device, and the
programs to run (ORVO_GUI_*). Every wait polls for a condition with a bound;
nothing sleeps through one of the program's own intervals. A Leave is given
a duration below the final window, so that the shutdown is armed as soon as
the cloud confirms it, as it is in the last minute of any Leave.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import time
import urllib.request

WINE = os.environ.get("ORVO_GUI_WINE", "/usr/lib/wine/wine64")
APP = os.environ["ORVO_GUI_APP"]  # Windows path of OrvoAttendance.exe
STAND_IN = os.environ["ORVO_GUI_SHUTDOWN"]  # Windows path of the shutdown stand-in
DATA = os.environ["ORVO_GUI_DATA"]  # Unix path of %APPDATA%\OrvoLeaveAttendance
STATE_UNIX = os.environ["ORVO_GUI_STATE_UNIX"]  # the stand-in's state file
STATE_WIN = os.environ["ORVO_GUI_STATE_WIN"]
SIM = os.environ["ORVO_GUI_SIM"]  # http://127.0.0.1:PORT
DEVICE_ID, DEVICE_TOKEN = os.environ["ORVO_GUI_DEVICE"].split(":", 1)
PROBE = os.environ["ORVO_GUI_PROBE"]  # window_probe.exe: what Windows says of the windows
SHOTS = os.environ["ORVO_GUI_SCREENSHOTS"]
LOGS = os.environ["ORVO_GUI_LOGS"]  # what each run of the program wrote to its standard output

MAIN_TITLE = "Orvo Attendance v2.1.5"
BOX_TITLE = "Orvo Attendance"  # the overlay's and every message box's
LEAVE_SECONDS = 45  # below the 60 s final window: armed at once
ARM_COMMENT = "Orvo Leave Attendance: automatic shutdown after Leave."

failures = []
apps = []


def log(text):
    print(text, flush=True)


def wait_for(what, condition, bound=60.0, turn=0.1):
    """Returns the first true value of condition() within `bound` seconds."""
    end = time.monotonic() + bound
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(turn)


def check(name, ok, detail=""):
    log(("   ok   " if ok else "   FAIL ") + name + ("" if ok else ": " + detail))
    if not ok:
        failures.append(name)


def sim(path, body=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(SIM + path, data=data, method="GET" if body is None else "POST",
                                     headers={"Content-Type": "application/json"})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(request, timeout=10) as answer:
        return json.loads(answer.read().decode())


def x(*args):
    result = subprocess.run(list(args), capture_output=True, text=True, timeout=20)
    return result.stdout if result.returncode == 0 else ""


def probe(*args):
    result = subprocess.run([WINE, PROBE] + list(args), capture_output=True, text=True, timeout=30)
    if result.returncode != 0:
        raise AssertionError("window_probe %s: %s" % (" ".join(args), result.stderr.strip()))
    return result.stdout


def windows_named(title):
    """What Windows says of its visible top-level windows with this title,
    topmost first."""
    found = []
    try:
        listing = probe("list")
    except subprocess.TimeoutExpired:
        # A Wine still starting its services may hold a new process up for a
        # while; the caller's poll asks again.
        return found
    for line in listing.splitlines():
        try:
            window = json.loads(line)
        except ValueError:
            continue
        if window["title"] == title:
            found.append(window)
    return found


def x_window(title, rect):
    """The X window Wine shows a Windows window in, for its screenshot."""
    ids = x("xdotool", "search", "--onlyvisible", "--name", "^" + title.replace(".", "\\.") + "$").split()
    for i in ids:
        geometry = x("xdotool", "getwindowgeometry", i)
        if "%d,%d" % (rect[0], rect[1]) in geometry.replace(" ", ""):
            return int(i)
    return int(ids[-1]) if ids else None


def screenshot(window, name):
    target = x_window(window["title"], window["rect"])
    if target is None:
        log("   no X window for the screenshot " + name)
        return
    path = os.path.join(SHOTS, name + ".png")
    subprocess.run(["import", "-window", str(target), path], capture_output=True, timeout=30)
    log("   screenshot " + path)


def stand_in_calls():
    try:
        with open(STATE_UNIX, encoding="utf-8") as f:
            return json.load(f).get("invocations", [])
    except (OSError, ValueError):
        return []


def calls_since(count):
    return [c["args"] for c in stand_in_calls()[count:]]


def start_app(tag):
    env = dict(os.environ)
    env.update({"ORVO_SHUTDOWN_PROGRAM": STAND_IN, "ORVO_SHUTDOWN_SIMULATION_STATE": STATE_WIN})
    out = open(os.path.join(LOGS, tag + ".log"), "w")
    process = subprocess.Popen([WINE, APP], env=env, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
    apps.append(process)
    return process


def write_config():
    os.makedirs(DATA, exist_ok=True)
    origin = SIM
    token = "DEV:" + __import__("base64").b64encode(DEVICE_TOKEN.encode()).decode()
    config = {
        "portal_url": origin,
        "email": "employee@example.com",
        "account_name": "Demo Employee",
        "device_id": DEVICE_ID,
        "encrypted_device_token": token,
        "ws_url": origin.replace("http:", "ws:") + "/api/device/ws",
        "fallback_command_url": origin + "/api/device/fallback/command",
        "fallback_ack_url": origin + "/api/device/fallback/ack",
        "shutdown_seconds": 1800,
        "shutdown_session_id": "",
        "shutdown_deadline_epoch": 0.0,
        "recent_commands": {},
    }
    with open(os.path.join(DATA, "config.json"), "w", encoding="utf-8") as f:
        json.dump(config, f, indent=2)


def device_state():
    for device in sim("/__sim/state")["devices"]:
        if device["deviceId"] == DEVICE_ID:
            return device
    return {}


def overlay_window():
    # The countdown is the one window of that title that is not a message box.
    boxes = [w for w in windows_named(BOX_TITLE) if w["class"] != "#32770"]
    return boxes[0] if boxes else None


def shown(window):
    return any(w["hwnd"] == window["hwnd"] for w in windows_named(window["title"]))


def leave_and_overlay():
    sim("/__sim/leave", {"deviceId": DEVICE_ID, "shutdownSeconds": LEAVE_SECONDS})
    return wait_for("the countdown overlay", overlay_window, 60, turn=0.3)


def armed_after(count):
    def armed():
        for args in calls_since(count):
            if len(args) >= 3 and args[0] == "/s" and args[1] == "/t":
                return args
        return None

    return wait_for("the stand-in called with /s /t N", armed, 60)


def aborted_after(count):
    return wait_for("the stand-in called with /a", lambda: ["/a"] in calls_since(count), 30)


def no_active_session():
    return not any(s.get("active", True) and s.get("deviceId") == DEVICE_ID for s in sim("/__sim/state")["sessions"])


def start_first_instance():
    log("-- the main window shows, connected to the simulator")
    write_config()
    first = start_app("first")
    wait_for("the main window", lambda: windows_named(MAIN_TITLE), 90)
    return first


def test_main_window():
    window = windows_named(MAIN_TITLE)[0]
    check("main window has its title bar", window["caption"], str(window))
    wait_for("the WebSocket session", lambda: device_state().get("wsConnected"), 60)
    check("connected over the WebSocket", True)
    screenshot(window, "main_window")


def test_leave_overlay_and_back():
    log("-- a Leave from the simulator: countdown topmost, frameless, unclosable; /s /t N; a Back aborts with /a")
    before = len(stand_in_calls())
    overlay = leave_and_overlay()
    check("overlay is topmost (WS_EX_TOPMOST)", overlay["topmost"], str(overlay))
    check("overlay is frameless (no caption, no sizing frame)", not overlay["caption"] and not overlay["sizing_frame"],
          str(overlay))
    handle = str(overlay["hwnd"])
    probe("close", handle)  # WM_CLOSE and the system menu's Close
    probe("keys", handle, "alt+f4")
    args = armed_after(before)
    seconds = int(args[2])
    check("stand-in called with /s /t N, N within 60 s", 0 < seconds <= 60, " ".join(args))
    # The arming came after both close attempts had reached the program.
    check("overlay still shown after the close requests and Alt+F4", shown(overlay))
    screenshot(overlay, "overlay")
    mark = len(stand_in_calls())
    sim("/__sim/back", {"deviceId": DEVICE_ID})
    aborted_after(mark)
    check("a Back from the simulator aborts with /a", True)
    wait_for("the overlay to go", lambda: not shown(overlay), 30, turn=0.3)
    check("overlay gone after the Back", True)


def test_emergency_back_with_keyboard():
    log("-- Emergency Back on the overlay with the keyboard")
    if not no_active_session():  # left by a step that failed
        sim("/__sim/back", {"deviceId": DEVICE_ID})
        wait_for("the earlier Leave to end", lambda: no_active_session() and overlay_window() is None, 30, turn=0.3)
    before = len(stand_in_calls())
    overlay = leave_and_overlay()
    armed_after(before)
    mark = len(stand_in_calls())
    # The button takes the focus from Tab only (a stray key never presses it).
    probe("keys", str(overlay["hwnd"]), "tab", "space")

    def question():
        boxes = [w for w in windows_named(BOX_TITLE) if w["hwnd"] != overlay["hwnd"]]
        return boxes[0] if boxes else None

    try:
        box = wait_for("the Emergency Back question", question, 20, turn=0.3)
    except AssertionError:
        log("   windows then: " + probe("list").replace("\n", "\n   "))
        raise
    screenshot(box, "emergency_back_question")
    probe("keys", str(box["hwnd"]), "return")  # Yes is the default
    aborted_after(mark)
    check("Emergency Back aborts with /a", True)
    wait_for("the Back at the simulator", no_active_session, 30)
    check("the Back reached the simulator", True)
    wait_for("the overlay to go", lambda: not shown(overlay), 30, turn=0.3)
    check("overlay gone after the Emergency Back", True)
    # Then the program says that the Back is saved; Return closes that box.
    saved = wait_for("the Back saved box", lambda: windows_named(BOX_TITLE), 20, turn=0.3)[0]
    probe("keys", str(saved["hwnd"]), "return")
    wait_for("the Back saved box to close", lambda: not shown(saved), 20, turn=0.3)
    check("the Back saved box closes with Return", True)


def test_takeover(first):
    log("-- a second instance takes over through the named mutex")
    second = start_app("second")
    wait_for("the first instance to end", lambda: first.poll() is not None, 60)
    check("first instance ended", first.poll() is not None)

    def second_window():
        return second.poll() is None and windows_named(MAIN_TITLE)

    wait_for("the second instance's window", second_window, 90, turn=0.3)
    check("second instance runs with its window", second.poll() is None)
    return second


def stop_all():
    wineserver = os.path.join(os.path.dirname(WINE), "wineserver")
    subprocess.run([wineserver, "-k"], capture_output=True, timeout=60)
    # The next program must not reach the server that is going away.
    subprocess.run([wineserver, "-w"], capture_output=True, timeout=60)
    for process in apps:
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)


def test_fatal_start_error():
    log("-- a fatal start-up error shows its message box")
    journal = os.path.join(DATA, "v2_action_journal.db")
    with open(journal, "wb") as f:
        f.write(b"Z" * 8192)
    process = start_app("fatal")
    box = wait_for("the fatal error box", lambda: windows_named(BOX_TITLE), 90, turn=0.3)[0]
    check("the error box is a message box", box["class"] == "#32770", str(box))
    screenshot(box, "fatal_error")
    probe("keys", str(box["hwnd"]), "return")
    code = wait_for("the failed start to end", lambda: process.poll() is not None and (process.returncode,), 30)[0]
    check("a failed start exits with code 1", code == 1, str(code))
    with open(os.path.join(DATA, "application.log"), encoding="utf-8", errors="replace") as f:
        text = f.read()
    check("the log names the damaged journal", "is damaged" in text and "Traceback: " in text, text[-400:])
    with open(journal, "rb") as f:
        check("the damaged journal is left alone", f.read() == b"Z" * 8192)


def run(step, *args):
    """Runs one step; a step that fails is recorded and the next ones still run."""
    try:
        return step(*args)
    except AssertionError as error:
        failures.append("%s: %s" % (step.__name__, error))
        log("   FAIL " + str(error))
    except (OSError, ValueError, subprocess.SubprocessError) as error:
        failures.append("%s: %r" % (step.__name__, error))
        log("   FAIL %r" % error)
    return None


def main():
    try:
        first = run(start_first_instance)
        if first is not None:
            run(test_main_window)
            run(test_leave_overlay_and_back)
            run(test_emergency_back_with_keyboard)
            run(test_takeover, first)
        stop_all()
        run(test_fatal_start_error)
    finally:
        stop_all()
        log_file = os.path.join(DATA, "application.log")
        if os.path.exists(log_file):
            shutil.copy(log_file, os.path.join(LOGS, "application.log"))
    if failures:
        log("wine GUI tests: %d failed: %s" % (len(failures), "; ".join(failures)))
        return 1
    log("wine GUI tests: all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
