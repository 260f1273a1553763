#!/usr/bin/env python3
"""The launcher's error dialog for real: a private Xvfb display, a copy of the
launcher without a usable runtime, and xdotool to find, check and dismiss the
box. Each case must show the box exactly once, start no program and end the
launcher with status 0 once the box is closed; with the runtime in place no
window appears at all. A screenshot of every box is
kept in the artifact folder. No display, no pass.

usage: dialog_test.py LAUNCHER.exe FAKE_PYTHONW.exe WINE_RUN ARTIFACT_FOLDER
"""
import os
import pathlib
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

CAPTION = "KELO Zizuzevaz"
WINDOW_TIMEOUT = 90  # the first program on a new display starts slowly
EXIT_TIMEOUT = 30
NO_CHILD_GRACE = 2


class Failure(Exception):
    pass


def start_xvfb():
    """Starts Xvfb on a display number it picks itself; returns (process, ":N")."""
    if shutil.which("Xvfb") is None or shutil.which("xdotool") is None:
        raise Failure("Xvfb or xdotool is not installed")
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    deadline = time.monotonic() + 30
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        ready, _, _ = select.select([read_end], [], [], 1)
        if ready:
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
    os.close(read_end)
    if not number.strip().isdigit():
        stop(xvfb)
        raise Failure("Xvfb did not report a display")
    display = ":" + number.strip().decode()
    if subprocess.run(["xdotool", "getdisplaygeometry"], env=dict(os.environ, DISPLAY=display),
                      capture_output=True).returncode != 0:
        stop(xvfb)
        raise Failure(f"display {display} does not answer")
    return xvfb, display


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def xdotool(display, *arguments):
    result = subprocess.run(["xdotool", *arguments], env=dict(os.environ, DISPLAY=display), capture_output=True,
                            text=True)
    return result.returncode, result.stdout


def visible_windows(display):
    code, out = xdotool(display, "search", "--onlyvisible", ".")
    return out.split() if code == 0 else []


def dialog_windows(display):
    code, out = xdotool(display, "search", "--onlyvisible", "--name", f"^{CAPTION}$")
    return out.split() if code == 0 else []


def geometry(display, window):
    code, out = xdotool(display, "getwindowgeometry", "--shell", window)
    if code != 0:
        raise Failure(f"no geometry for window {window}")
    values = dict(line.split("=", 1) for line in out.split())
    return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])


def screenshot(display, box):
    """The pixels (0xRRGGBB) of one screen rectangle, read from xwd's dump."""
    dump = subprocess.run(["xwd", "-root", "-silent", "-display", display], capture_output=True, check=True).stdout
    fields = struct.unpack(">25I", dump[:100])
    header_size, pixmap_format, width, height = fields[0], fields[2], fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line, colours = fields[7], fields[11], fields[12], fields[19]
    if pixmap_format != 2 or bits_per_pixel not in (24, 32):
        raise Failure(f"unexpected xwd format {pixmap_format}, {bits_per_pixel} bits")
    step, order = bits_per_pixel // 8, ("little" if byte_order == 0 else "big")
    start = header_size + 12 * colours
    x0, y0, w, h = box
    x0, y0 = max(0, x0), max(0, y0)
    w, h = min(w, width - x0), min(h, height - y0)
    rows = []
    for y in range(y0, y0 + h):
        line = dump[start + y * bytes_per_line:]
        rows.append([int.from_bytes(line[x * step:(x + 1) * step], order) & 0xFFFFFF for x in range(x0, x0 + w)])
    return rows


def write_png(path, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    raw = b"".join(b"\0" + b"".join(p.to_bytes(3, "big") for p in row) for row in rows)
    header = struct.pack(">IIBBBBB", len(rows[0]), len(rows), 8, 2, 0, 0, 0)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw)) +
                     chunk(b"IEND", b""))


def check_picture(rows):
    """A painted box: text and an error icon, not one flat colour."""
    pixels = [p for row in rows for p in row]
    colours = len(set(pixels))
    if colours < 8:
        raise Failure(f"the dialog looks blank ({colours} colours)")
    red = sum(1 for p in pixels if (p >> 16) > 160 and ((p >> 8) & 255) < 90 and (p & 255) < 90)
    if red < 30:
        raise Failure(f"no error icon in the dialog ({red} red pixels)")
    return colours, red


def install(root, runtime):
    """A launcher copy, with a runtime or without a usable one. Decoy
    stand-ins lie where a wrong search would find them; they write a
    received.bin beside themselves."""
    folder = root / "Instalação KELO Zizuzevaz"
    folder.mkdir()
    launcher = folder / "KELO-Zizuzevaz.exe"
    shutil.copy(LAUNCHER, launcher)
    shutil.copy(FAKE, folder / "pythonw.exe")
    if runtime != "missing runtime folder":
        (folder / "runtime").mkdir()
        shutil.copy(FAKE, folder / "runtime" / ("pythonw.exe" if runtime == "complete" else "python.exe"))
    return folder, launcher


def run_quiet_case(display, root):
    """With its runtime in place the launcher starts it and shows nothing."""
    folder, launcher = install(root, "complete")
    env = dict(os.environ, KELO_DISPLAY=display)
    with open(root / "wine.log", "wb") as log:
        launch = subprocess.Popen([WINE_RUN, str(launcher), "one"], cwd=root, env=env, stdin=subprocess.DEVNULL,
                                  stdout=log, stderr=log)
        try:
            record = folder / "runtime" / "received.bin"
            deadline = time.monotonic() + WINDOW_TIMEOUT
            while launch.poll() is None or not record.exists():
                shown = visible_windows(display)
                if shown:
                    raise Failure(f"windows appeared: {shown}")
                if time.monotonic() > deadline:
                    raise Failure("pythonw.exe did not run" if launch.poll() is not None else "the launcher did not end")
                time.sleep(0.1)
            if launch.returncode != 0:
                raise Failure(f"exit status {launch.returncode}")
            if (folder / "received.bin").exists():
                raise Failure("the pythonw.exe beside the launcher ran")
        finally:
            stop(launch)
    print("runtime in place: pythonw.exe ran, no window appeared, exit status 0")


def run_case(name, display, artifacts, root):
    folder, launcher = install(root, name)
    env = dict(os.environ, KELO_DISPLAY=display)
    log = open(root / "wine.log", "wb")
    # Started as Explorer would: from elsewhere, with arguments to forward.
    launch = subprocess.Popen([WINE_RUN, str(launcher), "one", "a b"], cwd=root, env=env, stdin=subprocess.DEVNULL,
                              stdout=log, stderr=log)
    try:
        deadline = time.monotonic() + WINDOW_TIMEOUT
        windows = []
        while not windows:
            if launch.poll() is not None:
                raise Failure(f"the launcher ended with {launch.returncode} without showing the dialog")
            if time.monotonic() > deadline:
                raise Failure("no dialog appeared")
            time.sleep(0.2)
            windows = dialog_windows(display)
        if len(windows) != 1:
            raise Failure(f"{len(windows)} dialogs at once")
        window = windows[0]
        time.sleep(1)  # let it paint
        rows = screenshot(display, geometry(display, window))
        picture = artifacts / (name.replace(" ", "-").replace(".", "-") + ".png")
        write_png(picture, rows)
        colours, red = check_picture(rows)
        if launch.poll() is not None:
            raise Failure("the launcher ended while its dialog was open")

        xdotool(display, "windowfocus", "--sync", window)
        xdotool(display, "key", "--clearmodifiers", "Return")
        deadline = time.monotonic() + EXIT_TIMEOUT
        while window in dialog_windows(display):
            if time.monotonic() > deadline:
                raise Failure("Return did not close the dialog")
            time.sleep(0.2)
        # Closed: from now on any box with the caption is a second showing.
        while launch.poll() is None:
            if dialog_windows(display):
                raise Failure("the dialog was shown more than once")
            if time.monotonic() > deadline:
                raise Failure("the launcher did not end after its dialog closed")
            time.sleep(0.2)
        if launch.returncode != 0:
            raise Failure(f"exit status {launch.returncode}")
        time.sleep(NO_CHILD_GRACE)
        ran = [str(p.relative_to(root)) for p in folder.rglob("received.bin*")]
        if ran:
            raise Failure(f"a program ran: {ran}")
        print(f"{name}: dialog shown once ({colours} colours, {red} red pixels, {picture}), exit status 0, no child")
    finally:
        stop(launch)
        log.close()


def use_private_prefix(artifacts):
    """Gives the dialog runs a Wine prefix of their own. In the shared prefix,
    Wine's desktop process may already have been started without a display by
    another test, and a message box then returns at once without showing."""
    runtime = artifacts.parent / "dialog-runtime"
    runtime.mkdir(parents=True, exist_ok=True)
    os.environ["KELO_RUNTIME_DIR"] = str(runtime)
    scripts = pathlib.Path(WINE_RUN).parent
    with open(runtime / "prefix.log", "ab") as log:
        subprocess.run(["bash", str(scripts / "wine-prefix.sh")], stdin=subprocess.DEVNULL, stdout=log,
                       stderr=log, check=True)
    return scripts / "wine-env.sh"


def stop_private_prefix(wine_env):
    subprocess.run(["bash", "-c", 'source "$0"; "$WINESERVER" -k; "$WINESERVER" -w', str(wine_env)],
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    artifacts = pathlib.Path(ARTIFACTS)
    artifacts.mkdir(parents=True, exist_ok=True)
    failures = 0
    wine_env = use_private_prefix(artifacts)
    try:
        xvfb, display = start_xvfb()
    except Failure as failure:
        print("FAIL:", failure)
        stop_private_prefix(wine_env)
        return 1
    try:
        for case in ["runtime in place", "missing runtime folder", "missing pythonw.exe"]:
            root = pathlib.Path(tempfile.mkdtemp(prefix="kelo diálogo "))
            try:
                if case == "runtime in place":
                    run_quiet_case(display, root)
                else:
                    run_case(case, display, artifacts, root)
            except Failure as failure:
                print(f"FAIL: {case}: {failure}")
                failures += 1
            finally:
                shutil.rmtree(root, ignore_errors=True)
    finally:
        stop_private_prefix(wine_env)
        stop(xvfb)
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    LAUNCHER, FAKE, WINE_RUN, ARTIFACTS = (os.path.abspath(a) for a in sys.argv[1:])
    sys.exit(main())
