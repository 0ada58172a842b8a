#!/usr/bin/env python3
"""Install and upgrade cycles from the host side, in the installer tests' Wine prefix.

Each row starts from the pristine state (its dump compared with `cmp`), runs the real installers of
several versions through the box driver, applies its fault from the host (a symbolic link, a holder
program, an access list set by the library stand-in, `wineserver -k` and a server restart) and compares
state dumps with `cmp`; a difference is shown with `diff`. Exit code 0 when every row passed.

usage: cycle_test.py --wine-run <wine-run-installer.sh> --fixture <wine-fixture.sh>
                     --state <prefix state folder> --bin <tests/bin/installer> --scratch <folder>
"""

import argparse
import os
import shutil
import subprocess
import sys
import time
import traceback

VERSION = "0.1.3"
UNINSTALL_KEY = r"Software\Microsoft\Windows\CurrentVersion\Uninstall\WendrakeWindowsPreview"
RUN_KEY = r"Software\Microsoft\Windows\CurrentVersion\Run"
CONFIRM_TITLE = "言屿 · 安装"
NEXT_TITLE = "言屿 · 下一步"
INSTALLED_TEXT = "当前已安装此版本或更高版本。安装器不会覆盖现有目录或降级。"
TARGET_TEXT = "此版本目录已经存在，不能覆盖。请保留文件并反馈当前安装或恢复状态。"
TARGET_AFTER_UPGRADE_TEXT = (
    "新版本目录已存在，不能覆盖。若它属于上次失败的升级，请先恢复旧版，再从完整解压包中的安装器运行 "
    "--cleanup-failed-upgrade。清理成功后可重试安装；不要卸载旧版来绕过保护。")
ROOT = r"C:\Program Files\Wendrake"
VERSIONS = ROOT + r"\Windows"
LOCAL_DATA = r"C:\users"


class RowFailure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise RowFailure(message)


def windows_path(path):
    """The Windows name of a host path (Wine's Z: drive is the host's root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def prefix_processes(prefix):
    """The host processes of the prefix (its wineserver and its Windows programs), by their names."""
    names = []
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            with open(os.path.join(entry.path, "environ"), "rb") as file:
                if ("WINEPREFIX=" + prefix).encode() not in file.read().split(b"\0"):
                    continue
            with open(os.path.join(entry.path, "cmdline"), "rb") as file:
                command = file.read().split(b"\0")[0].decode(errors="replace")
        except OSError:  # ended meanwhile
            continue
        names.append(command.replace("\\", "/").rsplit("/", 1)[-1])
    return ", ".join(sorted(names))


class Output:
    def __init__(self, returncode, out_path, context=""):
        self.returncode = returncode
        with open(out_path, "rb") as out:
            self.stdout = out.read()
        with open(out_path[:-4] + ".err", "rb") as err:
            self.stderr = err.read()
        self.context = context

    def describe(self):
        """The exit status and both outputs, for a failure's message: a program that Wine ended leaves
        no output of its own, so the message says when it ran and what else ran in the prefix then."""
        return "exit %s, stderr: %s, stdout: %s%s" % (self.returncode, self.stderr.decode(errors="replace"),
                                                     self.stdout.decode(errors="replace"), self.context)


class Machine:
    def __init__(self, args):
        self.wine_run = args.wine_run
        self.fixture = args.fixture
        self.state = args.state
        self.bin = args.bin
        self.scratch = args.scratch
        self.prefix = os.path.join(args.state, "prefix")
        self.dumps = 0
        self.runs = 0
        self.references = {}
        self.server_started = None  # time.monotonic() of the last restart_server

    # --- programs in the prefix -----------------------------------------------------------------
    def wine(self, program, *arguments, env=None, background=False):
        """Runs a program in the prefix. Its output goes through files, not pipes: the Windows
        services that the first program after a server start brings up would hold a pipe open."""
        environment = dict(os.environ)
        # Wine's error messages only: a program whose start Wine failed says why in its output.
        environment["WENDRAKE_WINEDEBUG"] = "-all,err+all"
        environment.update(env or {})
        command = [self.wine_run, program, *arguments]
        self.runs += 1
        out_path = os.path.join(self.scratch, "output", "%03d.out" % self.runs)
        os.makedirs(os.path.dirname(out_path), exist_ok=True)
        with open(out_path, "wb") as out, open(out_path[:-4] + ".err", "wb") as err:
            process = subprocess.Popen(command, env=environment, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        if background:
            process.output = out_path
            return process
        started = time.monotonic()
        process.wait(timeout=300)
        context = ""
        if process.returncode != 0:
            context = "; %.1f s after its start and %s; the prefix's processes then: %s" % (
                time.monotonic() - started,
                "%.1f s after the last server start" % (started - self.server_started) if self.server_started
                else "no server restart before it", prefix_processes(self.prefix))
        return Output(process.returncode, out_path, context)

    def tool(self, name):
        return os.path.join(self.bin, name)

    def installer(self, version):
        if version == VERSION:
            return self.tool("WendrakeSetup.exe")
        return os.path.join(self.bin, "versions", version, "WendrakeSetup.exe")

    def host_command(self, *command):
        """A host program with the prefix's environment (wineserver)."""
        script = '. "$1"; shift; exec "$@"'
        return subprocess.run(["bash", "-c", script, "_", os.path.join(self.state, "env"), *command],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=120)

    # --- state ----------------------------------------------------------------------------------
    def reset(self):
        result = self.wine(self.tool("setup_state_dump.exe"), "--reset")
        check(result.returncode == 0, "reset failed: " + result.describe())

    def dump(self, name):
        self.dumps += 1
        path = os.path.join(self.scratch, "dumps", "%02d-%s.txt" % (self.dumps, name))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        result = self.wine(self.tool("setup_state_dump.exe"), windows_path(path))
        check(result.returncode == 0, "dump %s failed: %s" % (name, result.describe()))
        return path

    def host_path(self, windows):
        """The host path of a C: path in the prefix."""
        check(windows[:3].upper() == "C:\\", "not a C: path: " + windows)
        return os.path.join(self.prefix, "drive_c", *windows[3:].split("\\"))

    # --- installers -----------------------------------------------------------------------------
    def package(self, version, name=None, large_bytes=0):
        """An extracted package: the installer of `version` beside a payload of stand-ins, with the list of
        that payload in the installer."""
        folder = os.path.join(self.scratch, "packages", name or version)
        if os.path.lexists(folder):
            remove_host_tree(folder)
        payload = os.path.join(folder, "Payload")
        os.makedirs(os.path.join(payload, "Resources"))
        shutil.copy(self.installer(version), os.path.join(folder, "WendrakeSetup.exe"))
        for file in ("Wendrake.exe", "WendrakeIme.dll", "rime.dll", "libsodium.dll"):
            shutil.copy(os.path.join(self.bin, "standins", file), os.path.join(payload, file))
        with open(os.path.join(payload, "Resources", "cedict.tsv"), "wb") as out:
            out.write("你好\thello\n".encode())
        if large_bytes:
            # Sparse on the host; the installer copies every byte of it.
            with open(os.path.join(payload, "Resources", "large.bin"), "wb") as out:
                out.truncate(large_bytes)
        self.stamp(folder)
        return folder

    def stamp(self, package):
        """The list of the package's payload in its installer, as the package build writes it."""
        stamped = self.wine(self.tool("setup_stamp.exe"), windows_path(package))
        check(stamped.returncode == 0, "the payload list was not stamped: " + stamped.describe())

    def drive(self, package, *arguments, env=None, background=False):
        program = windows_path(os.path.join(package, "WendrakeSetup.exe"))
        if background:
            return self.wine(self.tool("setup_drive.exe"), program, *arguments, env=env, background=True)
        return parse_drive(self.wine(self.tool("setup_drive.exe"), program, *arguments, env=env))

    def install(self, version, *arguments, env=None, package=None):
        return self.drive(package or self.package(version), *arguments, env=env)

    # --- the crash ------------------------------------------------------------------------------
    def kill_server(self):
        self.host_command("wineserver", "-k")
        self.host_command("wineserver", "-w")

    def restart_server(self):
        """A persistent server again, and the desktop keeper, as the fixture starts them; its stop ends
        them by their pids."""
        # Its output goes through a file: the services that the new server brings up keep a pipe open.
        log = os.path.join(self.scratch, "output", "restart.err")
        os.makedirs(os.path.dirname(log), exist_ok=True)
        self.server_started = time.monotonic()
        with open(log, "wb") as err:
            restarted = subprocess.run(["bash", self.fixture, "restart", self.state], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=err, timeout=120)
        with open(log, "rb") as err:
            check(restarted.returncode == 0, "the fixture did not restart: " + err.read().decode(errors="replace"))
        for _ in range(20):
            planted = self.wine(self.tool("setup_state_dump.exe"), "--canaries")
            if planted.returncode == 0:
                return
            print("[harness] the canaries after the server restart: " + planted.describe(), flush=True)
            time.sleep(0.5)
        raise RowFailure("the prefix did not come back after the server restart")


def remove_host_tree(path):
    """Removes a host folder; a symbolic link inside is removed itself, never followed."""
    if os.path.islink(path):
        os.unlink(path)
        return
    for entry in os.scandir(path):
        if entry.is_symlink() or not entry.is_dir(follow_symlinks=False):
            os.unlink(entry.path)
        else:
            remove_host_tree(entry.path)
    os.rmdir(path)


def parse_drive(result):
    """(exit code or None after a time-out, [(title, text, icon, buttons)]) from the box driver's Output.
    A driver that reported neither end is a failure of the driver's own run, not of the program driven."""
    boxes = []
    code = None
    ended = False
    for line in result.stdout.decode("utf-8", errors="replace").splitlines():
        fields = line.split("\t")
        if fields[0] == "box" and len(fields) == 5:
            boxes.append((fields[1], fields[2].replace("\\n", "\n"), fields[3], fields[4]))
        elif fields[0] == "exit":
            code = int(fields[1])
            ended = True
        elif fields[0] == "timeout":
            ended = True
    check(ended, "the box driver reported no end: " + result.describe())
    return code, boxes


def read_lines(path):
    with open(path, "rb") as file:
        return file.read().decode("utf-8").splitlines(keepends=True)


def inside(line, folder):
    path = line.split("|")[1]
    return path == folder or path.startswith(folder + "\\")


def filtered(path, name, drop=(), keep=None, drop_exact=()):
    """A copy of a dump without the lines of the `drop` paths (or with only those of `keep`)."""
    lines = [line for line in read_lines(path)
             if not any(inside(line, folder) for folder in drop)
             and (keep is None or any(inside(line, folder) for folder in keep))
             and line.rstrip("\n") not in drop_exact]
    out = path[:-4] + "." + name + ".txt"
    with open(out, "wb") as file:
        file.write("".join(lines).encode("utf-8"))
    return out


def expect_same(before, after, what):
    if subprocess.run(["cmp", "-s", before, after]).returncode != 0:
        difference = subprocess.run(["diff", before, after], capture_output=True, text=True).stdout
        raise RowFailure("%s: the dumps differ (cmp %s %s)\n%s" % (what, before, after, difference[:4000]))


ROOT_FOLDERS = ("dir|%s|plain" % ROOT, "dir|%s|plain" % VERSIONS)


def expect_installed(result, what):
    code, boxes = result
    check(code == 0, "%s: exit code %r, boxes %r" % (what, code, boxes))
    check([box[0] for box in boxes] == [CONFIRM_TITLE, NEXT_TITLE], "%s: boxes %r" % (what, boxes))


def expect_refused(result, code, text, what):
    got, boxes = result
    check(got == code, "%s: exit code %r, boxes %r" % (what, got, boxes))
    if text:
        check(boxes and boxes[-1][1] == text, "%s: last box %r" % (what, boxes[-1:] if boxes else None))


def utf16_hex(text):
    return (text + "\0").encode("utf-16-le").hex()


# --- the rows -----------------------------------------------------------------------------------

def row_upgrade_chain(machine, pristine):
    expect_installed(machine.install("0.1.2"), "0.1.2")
    first = machine.dump("after-0.1.2")
    expect_installed(machine.install(VERSION), VERSION)
    second = machine.dump("after-0.1.3")
    expect_installed(machine.install("0.1.4"), "0.1.4")
    third = machine.dump("after-0.1.4")
    old = VERSIONS + r"\0.1.2"
    expect_same(filtered(first, "old", keep=[old]), filtered(third, "old", keep=[old]), "the 0.1.2 folder")
    middle = VERSIONS + "\\" + VERSION
    expect_same(filtered(second, "middle", keep=[middle]), filtered(third, "middle", keep=[middle]),
                "the 0.1.3 folder")
    expect_same(filtered(pristine, "local", keep=[LOCAL_DATA]), filtered(third, "local", keep=[LOCAL_DATA]),
                "the canaries")
    entry = "".join(read_lines(filtered(third, "entry", keep=["HKLM\\" + UNINSTALL_KEY])))
    check("|DisplayVersion|1|" + utf16_hex("0.1.4") in entry, "the entry does not name 0.1.4:\n" + entry)


def row_preview_to_release(machine, pristine):
    expect_installed(machine.install("0.1.3-preview.2"), "0.1.3-preview.2")
    expect_installed(machine.install(VERSION), VERSION)
    entry = "".join(read_lines(filtered(machine.dump("after-release"), "entry", keep=["HKLM\\" + UNINSTALL_KEY])))
    check("|DisplayVersion|1|" + utf16_hex(VERSION) in entry, "the entry does not name the release:\n" + entry)


def row_downgrade_refused(machine, pristine):
    expect_installed(machine.install("0.1.4"), "0.1.4")
    before = machine.dump("before-downgrade")
    expect_refused(machine.install(VERSION), 3, INSTALLED_TEXT, "downgrade")
    expect_same(before, machine.dump("after-downgrade"), "the refused downgrade")


def row_payload_link(machine, pristine):
    package = machine.package(VERSION, "linked")
    outside = os.path.join(machine.scratch, "outside")
    os.makedirs(outside, exist_ok=True)
    with open(os.path.join(outside, "canary.txt"), "w") as out:
        out.write("canary")
    os.symlink(outside, os.path.join(package, "Payload", "Resources", "linked"))
    expect_refused(machine.install(VERSION, package=package), 1, None, "a link in the payload")
    after = machine.dump("after-link")
    expect_same(filtered(pristine, "roots", drop_exact=ROOT_FOLDERS), filtered(after, "roots", drop_exact=ROOT_FOLDERS),
                "a link in the payload")
    check(os.path.isfile(os.path.join(outside, "canary.txt")), "the canary behind the link is gone")


def row_payload_held(machine, pristine):
    package = machine.package(VERSION, "held")
    signals = os.path.join(machine.scratch, "holder")
    if os.path.lexists(signals):
        remove_host_tree(signals)
    os.makedirs(signals)
    holder = machine.wine(machine.tool("setup_holder.exe"), "-",
                          windows_path(os.path.join(package, "Payload", "rime.dll")),
                          windows_path(os.path.join(signals, "ready")), windows_path(os.path.join(signals, "release")),
                          background=True)
    try:
        for _ in range(300):
            if os.path.exists(os.path.join(signals, "ready")) or holder.poll() is not None:
                break
            time.sleep(0.05)
        with open(os.path.join(signals, "ready")) as ready:
            state = ready.read()
        check(state.startswith("held "), "the holder reports " + state)
        expect_refused(machine.install(VERSION, package=package), 1, None, "a payload file held")
    finally:
        open(os.path.join(signals, "release"), "w").close()
        holder.wait(timeout=60)
    after = machine.dump("after-held")
    expect_same(filtered(pristine, "roots", drop_exact=ROOT_FOLDERS), filtered(after, "roots", drop_exact=ROOT_FOLDERS),
                "a payload file held")


def row_run_key_access_list(machine, pristine):
    expect_installed(machine.install("0.1.2"), "0.1.2")
    before = machine.dump("before-denied")
    actions = "in:%s\\%s;deny-key:%s;in:%s\\0.1.2;undeny-key:%s" % (VERSIONS, VERSION, RUN_KEY, VERSIONS, RUN_KEY)
    expect_refused(machine.install(VERSION, env={"WENDRAKE_STANDIN_REGISTER_ACTIONS": actions}), 1, None,
                   "the Run key denied")
    expect_same(before, machine.dump("after-denied"), "the rolled-back upgrade")


def crash_when_reached(machine, driver, reached, who):
    """Ends the prefix's wineserver once `reached` exists, then starts a new one."""
    try:
        for _ in range(6000):
            if os.path.exists(reached) or driver.poll() is not None:
                break
            time.sleep(0.005)
        check(os.path.exists(reached), "%s did not reach the point of the crash" % who)
        machine.kill_server()
    finally:
        driver.wait(timeout=60)
        machine.restart_server()


# Where a crash row ends the run: the stand-in library's actions while it registers, each of which
# stops the installer at one step that writes outside the target ("{reached}" is the signal file; a
# stop matches the end of the call's path, subkey or value name).
STOPS = {
    "while the library registers": "signal:{reached};wait:{never}",
    "before the uninstall entry": "stop-at:RegCreateKeyExW|\\Uninstall\\WendrakeWindowsPreview|{reached}",
    "inside the uninstall entry": "stop-at:RegSetValueExW|InstallLocation|{reached}",
    "before the autostart value": "stop-at:RegSetValueExW|WendrakeLearning|{reached}",
    "before the shortcut is moved in": "stop-at:MoveFileExW|.tmp|{reached}",
    "before the legacy shortcut goes": "stop-at:DeleteFileW|.lnk|{reached}",
    "before the commit": "stop-at:DeleteFileW|wendrake-upgrade.pending|{reached}",
}


def before_upgrade(machine, legacy):
    expect_installed(machine.install("0.1.2"), "0.1.2")
    if legacy:
        # The legacy shortcut of the earlier version, which the upgrade removes.
        made = machine.wine(machine.tool("setup_state_dump.exe"), "--legacy-shortcut",
                            VERSIONS + r"\0.1.2\Wendrake.exe")
        check(made.returncode == 0, "the legacy shortcut was not made")


def reference(machine, upgrade, legacy):
    """The state dump of an installation that no crash interrupted, made once per kind."""
    key = (upgrade, legacy)
    if key not in machine.references:
        machine.reset()
        if upgrade:
            before_upgrade(machine, legacy)
        expect_installed(machine.install(VERSION), "the reference installation")
        machine.references[key] = machine.dump("reference")
        machine.reset()
    return machine.references[key]


def crash(machine, upgrade, stop=None):
    """Ends the prefix's server at `stop` (None: while a large payload is copied), then restarts it."""
    target = VERSIONS + "\\" + VERSION
    before = machine.dump("before-crash")
    signals = os.path.join(machine.scratch, "crash")
    if os.path.lexists(signals):
        remove_host_tree(signals)
    os.makedirs(signals)
    env = {}
    if stop is None:
        package = machine.package(VERSION, "large", large_bytes=1 << 30)
        reached = machine.host_path(target + "\\Resources\\large.bin")
    else:
        package = machine.package(VERSION)
        reached = os.path.join(signals, "reached")
        env["WENDRAKE_STANDIN_REGISTER_ACTIONS"] = "in:%s;" % target + STOPS[stop].format(
            reached=windows_path(reached), never=windows_path(os.path.join(signals, "never")))
    driver = machine.drive(package, "--quiet", env=env, background=True)
    crash_when_reached(machine, driver, reached, "the installer")
    if stop is None:
        copied = machine.host_path(target + "\\Resources\\large.bin")
        size = os.path.getsize(copied) if os.path.exists(copied) else 0
        check(size < 1 << 30, "the copy had finished before the crash")
        # Nothing outside the target changed.
        after = machine.dump("after-crash")
        expect_same(filtered(before, "outside", drop=[target], drop_exact=() if upgrade else ROOT_FOLDERS),
                    filtered(after, "outside", drop=[target], drop_exact=() if upgrade else ROOT_FOLDERS),
                    "outside the crashed target")
    return package


def without_link_times(path):
    """A shell link holds the times of its target file, which differ from one installation to the next:
    the shortcut files and their snapshots are compared by kind and size only; `shortcut_target`
    checks where the shortcut points."""
    lines = []
    for line in read_lines(path):
        fields = line.rstrip("\n").split("|")
        if fields[0] == "file" and (fields[1].endswith(".lnk") or fields[1].endswith("-shortcut.bin")):
            line = "|".join(fields[:-1] + ["-"]) + "\n"
        lines.append(line)
    out = path[:-4] + ".links.txt"
    with open(out, "wb") as file:
        file.write("".join(lines).encode("utf-8"))
    return out


def expect_whole(machine, expected, what):
    """The dump equals `expected` (an installation of this version), and its shortcut starts it."""
    after = machine.dump("whole")
    expect_same(without_link_times(expected), without_link_times(after), what)
    shortcut = machine.host_path(r"C:\ProgramData\Microsoft\Windows\Start Menu\Programs\言屿.lnk")
    with open(shortcut, "rb") as file:
        data = file.read()
    companion = VERSIONS + "\\" + VERSION + "\\Wendrake.exe"
    check(companion.encode("utf-16-le") in data or companion.encode() in data,
          "%s: the shortcut does not start %s" % (what, companion))


def crash_then_install(machine, upgrade, stop=None, legacy=False):
    """The installer run again after the crash, as a user would, ends in the whole installation."""
    expected = reference(machine, upgrade, legacy)
    machine.reset()
    if upgrade:
        before_upgrade(machine, legacy)
    crash(machine, upgrade, stop)
    machine.dump("after-crash")
    expect_installed(machine.install(VERSION), "the run after the crash")
    expect_whole(machine, expected, "the run after the crash")


ROWS = [
    ("0.1.2 -> 0.1.3 -> 0.1.4, each folder left as it was", row_upgrade_chain),
    ("0.1.3-preview.2 -> 0.1.3", row_preview_to_release),
    ("0.1.4 installed: 0.1.3 refused, nothing changed", row_downgrade_refused),
    ("a host link in the payload", row_payload_link),
    ("a payload file held without sharing by another program", row_payload_held),
    ("upgrade, the Run key denied by an access list: rolled back", row_run_key_access_list),
    ("fresh, wineserver -k while a large payload is copied", lambda m, p: crash_then_install(m, False)),
    ("upgrade, wineserver -k while a large payload is copied", lambda m, p: crash_then_install(m, True)),
] + [
    ("fresh, wineserver -k " + stop, lambda m, p, stop=stop: crash_then_install(m, False, stop))
    for stop in STOPS if stop not in ("before the legacy shortcut goes", "before the commit")
] + [
    ("upgrade, wineserver -k " + stop,
     lambda m, p, stop=stop: crash_then_install(m, True, stop, stop == "before the legacy shortcut goes"))
    for stop in STOPS
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--fixture", required=True)
    parser.add_argument("--state", required=True)
    parser.add_argument("--bin", required=True)
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--rows", default="", help="only the rows whose name holds this text")
    args = parser.parse_args()
    if os.path.lexists(args.scratch):
        remove_host_tree(args.scratch)
    os.makedirs(args.scratch)
    machine = Machine(args)
    machine.reset()
    pristine = machine.dump("pristine")
    failures = 0
    rows = [(name, row) for name, row in ROWS if args.rows in name]
    for name, row in rows:
        started = time.monotonic()
        try:
            machine.reset()
            expect_same(pristine, machine.dump("start"), "the row's start")
            row(machine, pristine)
            print("ok   %-62s %5.1f s" % (name, time.monotonic() - started), flush=True)
        except Exception as error:  # every row runs; each failure is reported
            failures += 1
            print("FAIL %s\n%s" % (name, error if isinstance(error, RowFailure) else traceback.format_exc()),
                  flush=True)
    machine.reset()
    remove_host_tree(os.path.join(args.scratch, "packages"))  # the large payload; the dumps stay
    print("%d of %d rows passed" % (len(rows) - failures, len(rows)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
