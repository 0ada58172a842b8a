#!/usr/bin/env python3
"""Uninstall, recovery and clean-up from the host side, in the installer tests' Wine prefix.

The rows that need the prefix's wineserver ended: an uninstall ended while it waits for the companion's
"--quit" and while the library unregisters, files left for the restart that the next server start
deletes, and an upgrade ended while it copies a large payload, which leaves a folder without any
upgrade record. The machinery (the prefix, the box driver, the state dumps compared with `cmp`) is
the install cycle table's (cycle_test.py). Exit code 0 when every row passed.

usage: uninstall_cycle_test.py --wine-run <wine-run-installer.sh> --fixture <wine-fixture.sh>
                               --state <prefix state folder> --bin <tests/bin/installer> --scratch <folder>
"""

import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cycle_test  # noqa: E402
from cycle_test import (LOCAL_DATA, ROOT, ROOT_FOLDERS, VERSION, VERSIONS, RowFailure, check,  # noqa: E402
                        expect_refused, expect_same, filtered, parse_drive, remove_host_tree, windows_path)

TARGET = VERSIONS + "\\" + VERSION
REMOVED = ROOT + "\\.removed"
SESSION_MANAGER = r"HKLM\System\CurrentControlSet\Control\Session Manager"
FOREIGN = r"C:\Foreign Tool"
INSTALLED_SETUP = TARGET + "\\WendrakeSetup.exe"
RESTART_TEXT = "输入法注册和启动项已移除。部分正在使用的文件将于重启后清理，请重启电脑。个人资料已保留。"
CLEANED_TEXT = "失败的新版本目录已清理，旧版与个人资料保留。现在可重新运行解压包中的安装器升级。"


def signals(machine, name):
    folder = os.path.join(machine.scratch, name)
    if os.path.lexists(folder):
        remove_host_tree(folder)
    os.makedirs(folder)
    return folder


def run_installed(machine, *arguments, env=None, background=False):
    """The installed copy, started by its C: path as the app list starts it."""
    command = (machine.tool("setup_drive.exe"), INSTALLED_SETUP, *arguments)
    if background:
        return machine.wine(*command, env=env, background=True)
    return parse_drive(machine.wine(*command, env=env))


def restart(machine):
    """The restart: the server ended, a new one started, which carries out the scheduled deletions."""
    machine.kill_server()
    machine.restart_server()


def unregisters(log):
    if not os.path.exists(log):
        return 0
    with open(log, "rb") as file:
        return sum("\tDllUnregisterServer " in line for line in file.read().decode("utf-8").splitlines())


def expect_uninstalled(machine, pristine, what):
    """After the restart, the machine is as it was but for the two install-root folders."""
    restart(machine)
    after = machine.dump("uninstalled")
    expect_same(filtered(pristine, "roots", drop_exact=ROOT_FOLDERS), filtered(after, "roots", drop_exact=ROOT_FOLDERS),
                what)


def uninstall_crash(machine, pristine, in_library):
    """The server ended while phase 1 waits; the rerun repeats phase 1 and completes."""
    check(machine.install(VERSION, "--quiet")[0] == 0, "the install failed")
    folder = signals(machine, "uninstall-crash")
    reached = os.path.join(folder, "reached")
    log = os.path.join(folder, "standins.log")
    wait = "signal:%s;wait:%s" % (windows_path(reached), windows_path(os.path.join(folder, "never")))
    variable = "WENDRAKE_STANDIN_UNREGISTER_ACTIONS" if in_library else "WENDRAKE_STANDIN_QUIT_ACTIONS"
    driver = run_installed(machine, "--uninstall", "--quiet", env={variable: wait, "WENDRAKE_STANDIN_LOG": windows_path(log)},
                           background=True)
    cycle_test.crash_when_reached(machine, driver, reached, "the uninstall")
    check(not os.path.exists(machine.host_path(TARGET + "\\wendrake-unregistered.marker")),
          "the phase marker was written before the crash")
    code, boxes = run_installed(machine, "--uninstall", "--quiet", env={"WENDRAKE_STANDIN_LOG": windows_path(log)})
    check(code == 0 and not boxes, "the rerun: exit code %r, boxes %r" % (code, boxes))
    check(unregisters(log) == (2 if in_library else 1), "%d unregistrations" % unregisters(log))
    expect_uninstalled(machine, pristine, "the rerun after the crash")


def hold(machine, name, *arguments, wait_s=15):
    """setup_holder.exe with `arguments` before its two signal files, once it holds what it was given;
    its `release` file ends it."""
    folder = signals(machine, name)
    ready = os.path.join(folder, "ready")
    held = machine.wine(machine.tool("setup_holder.exe"), *arguments, windows_path(ready),
                        windows_path(os.path.join(folder, "release")), background=True)
    held.release = os.path.join(folder, "release")
    for _ in range(int(wait_s / 0.05)):
        if os.path.exists(ready) or held.poll() is not None:
            break
        time.sleep(0.05)
    check(os.path.exists(ready), "the %s holder did not report" % name)
    with open(ready) as file:
        state = file.read()
    check(state.startswith("held "), "the %s holder reports %s" % (name, state))
    return held


def row_files_left_for_restart(machine, pristine):
    """A file held without delete sharing (a scanner): the uninstall leaves it, with the folder and its
    markers, for the restart; an install before the restart says that the restart completes the
    uninstall; after the restart the install works."""
    check(machine.install(VERSION, "--quiet")[0] == 0, "the install failed")
    held = hold(machine, "holder", "r", TARGET + "\\rime.dll")
    code, boxes = run_installed(machine, "--uninstall")
    check(code == 0, "exit code %r, boxes %r" % (code, boxes))
    check(boxes and boxes[-1][1] == RESTART_TEXT, "last box %r" % (boxes[-1:],))
    check(os.path.exists(machine.host_path(TARGET + "\\rime.dll")), "the held file is gone before the restart")
    expect_refused(machine.install(VERSION), 3, RESTART_TEXT, "the install before the restart")
    # The holder ends with the server, as an application ends at the restart.
    expect_uninstalled(machine, pristine, "the restart after the uninstall")
    held.wait(timeout=60)
    cycle_test.expect_installed(machine.install(VERSION), "the install after the restart")


def row_folder_removed_by_hand(machine, pristine):
    """A library held without delete sharing: the uninstall leaves it, both markers and the folder for
    the restart, by their paths. The holder ends, the user deletes what is left by hand and installs
    again before the restart: the restart deletes nothing of that installation, carries out another
    program's operation scheduled before the uninstall, and the installation then uninstalls."""
    expected = cycle_test.reference(machine, False, False)
    check(machine.install(VERSION, "--quiet")[0] == 0, "the install failed")
    # Another program's update for the restart, as MoveFileExW writes it: a file replaced by its new
    # version ("!" for MOVEFILE_REPLACE_EXISTING).
    foreign = machine.host_path(FOREIGN)
    os.makedirs(foreign, exist_ok=True)
    for name, text in (("tool.dll", "old"), ("tool.dll.new", "new")):
        with open(os.path.join(foreign, name), "w") as file:
            file.write(text)
    scheduled = machine.wine("reg", "add", SESSION_MANAGER, "/v", "PendingFileRenameOperations", "/t", "REG_MULTI_SZ",
                             "/d", "\\??\\%s\\tool.dll.new\\0!\\??\\%s\\tool.dll" % (FOREIGN, FOREIGN), "/f")
    check(scheduled.returncode == 0, "the other program's operation: " + scheduled.describe())
    try:
        held = hold(machine, "library", "r", TARGET + "\\rime.dll")
        try:
            code, boxes = run_installed(machine, "--uninstall", "--quiet")
            check(code == 0 and not boxes, "the uninstall: exit code %r, boxes %r" % (code, boxes))
        finally:
            open(held.release, "w").close()
            held.wait(timeout=60)
        check(os.path.exists(machine.host_path(TARGET + "\\wendrake-install.marker")), "nothing waits for the restart")
        remove_host_tree(machine.host_path(TARGET))
        cycle_test.expect_installed(machine.install(VERSION), "the install before the restart")
        restart(machine)
        cycle_test.expect_whole(machine, expected, "the installation after the restart")
        with open(os.path.join(foreign, "tool.dll")) as file:
            check(file.read() == "new" and not os.path.exists(os.path.join(foreign, "tool.dll.new")),
                  "the other program's operation did not run at the restart")
        code, boxes = run_installed(machine, "--uninstall", "--quiet")
        check(code == 0 and not boxes, "the uninstall after the restart: exit code %r, boxes %r" % (code, boxes))
        expect_uninstalled(machine, pristine, "the restart after the second uninstall")
    finally:
        remove_host_tree(foreign)


def row_folder_held_as_current_folder(machine, pristine):
    """A program whose current folder is the version folder (a prompt opened there): the uninstall
    removes every file but cannot remove the folder, which waits for the restart with both markers; an
    install before the restart says that the restart completes the uninstall, and after it installs."""
    expected = cycle_test.reference(machine, False, False)
    check(machine.install(VERSION, "--quiet")[0] == 0, "the install failed")
    held = hold(machine, "current-folder", "cwd", TARGET)
    try:
        code, boxes = run_installed(machine, "--uninstall")
        check(code == 0, "the uninstall: exit code %r, boxes %r" % (code, boxes))
        check(boxes and boxes[-1][1] == RESTART_TEXT, "the uninstall: last box %r" % (boxes[-1:],))
        expect_refused(machine.install(VERSION), 3, RESTART_TEXT, "the install before the restart")
        # The holder ends with the server, as a prompt ends at the restart.
        expect_uninstalled(machine, pristine, "the restart after the uninstall")
    finally:
        open(held.release, "w").close()
        held.wait(timeout=60)
    cycle_test.expect_installed(machine.install(VERSION), "the install after the restart")
    cycle_test.expect_whole(machine, expected, "the installation after the restart")


def engine_package(machine, version):
    """An extracted package whose payload has the shipped engine, its Rime data and the glossary."""
    package = machine.package(version, "engine-" + version)
    shipped = os.path.dirname(machine.bin)
    payload = os.path.join(package, "Payload")
    shutil.copy(os.path.join(shipped, "rime.dll"), os.path.join(payload, "rime.dll"))
    remove_host_tree(os.path.join(payload, "Resources"))
    shutil.copytree(os.path.join(shipped, "Resources"), os.path.join(payload, "Resources"),
                    ignore=shutil.ignore_patterns("*.stamp"))
    machine.stamp(package)
    return package


def row_typing_applications(machine, pristine):
    """Applications that have typed (the engine on the folder's Rime data, the glossary mapped): the
    upgrade with the old version held, the uninstall with the new one held, the same version installed
    again before the restart, and a restart that deletes nothing of that installation."""
    old, new = engine_package(machine, "0.1.2"), engine_package(machine, VERSION)
    cycle_test.expect_installed(machine.drive(old), "0.1.2")
    holders = []
    try:
        holders.append(hold(machine, "old", "engine", VERSIONS + "\\0.1.2", wait_s=120))
        cycle_test.expect_installed(machine.drive(new), "the upgrade with 0.1.2 held")
        holders.append(hold(machine, "new", "engine", TARGET, wait_s=120))
        code, boxes = run_installed(machine, "--uninstall")
        check(code == 0, "the uninstall: exit code %r, boxes %r" % (code, boxes))
        check(boxes and boxes[-1][1] == RESTART_TEXT, "the uninstall: last box %r" % (boxes[-1:],))
        left = machine.host_path(TARGET)
        check(not os.path.exists(left), "the version folder stays after the uninstall, holding %r"
              % [os.path.relpath(os.path.join(folder, name), left) for folder, _, names in os.walk(left) for name in names])
        cycle_test.expect_installed(machine.drive(new), "the install before the restart")
        # The per-user Rime data of the holders is no part of the installation.
        kept = [LOCAL_DATA, REMOVED, SESSION_MANAGER]
        before = filtered(machine.dump("before-restart"), "installed", drop=kept)
        restart(machine)
    finally:
        # A row that failed before the restart still ends its holders.
        for holder in holders:
            open(holder.release, "w").close()
            holder.wait(timeout=60)
    check(not os.path.exists(machine.host_path(REMOVED)), "files wait aside after the restart")
    expect_same(before, filtered(machine.dump("after-restart"), "installed", drop=kept), "the restart")


def row_moved_aside_not_scheduled(machine, pristine):
    """A run ended right after it moved a loaded library aside, before it scheduled its deletion: the
    next uninstall schedules it, and nothing waits aside after the restart."""
    check(machine.install(VERSION, "--quiet")[0] == 0, "the install failed")
    held = hold(machine, "loaded", "load", TARGET + "\\rime.dll")
    try:
        crashed = machine.wine(machine.tool("setup_holder.exe"), "aside", TARGET + "\\rime.dll", VERSION)
        check(crashed.returncode == 3, "the run that moved the file aside: " + crashed.describe())
        code, boxes = run_installed(machine, "--uninstall", "--quiet")
        check(code == 0 and not boxes, "the uninstall: exit code %r, boxes %r" % (code, boxes))
        expect_uninstalled(machine, pristine, "the restart after the uninstall")
    finally:
        open(held.release, "w").close()
        held.wait(timeout=60)


def row_crashed_upgrade_cleaned_up(machine, pristine):
    """An upgrade ended while it copied the payload: no record, nothing changed outside its folder."""
    cycle_test.before_upgrade(machine, False)
    cycle_test.crash(machine, True)
    before = machine.dump("crashed-upgrade")
    package = os.path.join(machine.scratch, "packages", "large")
    # The recovery has no record to put back from (and its copy was never made).
    expect_refused(machine.drive(package, "--recover-previous", "--quiet"), 1, None, "the recovery")
    expect_same(before, machine.dump("after-recovery"), "the refused recovery")
    code, boxes = machine.drive(package, "--cleanup-failed-upgrade")
    check(code == 0, "the clean-up: exit code %r, boxes %r" % (code, boxes))
    check(boxes and boxes[-1][1] == CLEANED_TEXT, "the clean-up: last box %r" % (boxes[-1:],))
    after = machine.dump("cleaned-up")
    check(not os.path.exists(machine.host_path(TARGET)), "the crashed folder is still there")
    expect_same(filtered(before, "outside", drop=[TARGET]), after, "the clean-up")
    check(machine.install(VERSION, "--quiet")[0] == 0, "the upgrade after the clean-up failed")


def row_reinstall_before_restart(machine, pristine):
    """The uninstaller's own file waits outside the version folder: the folder goes at once, the same
    version installs again before the restart, and the restart leaves that installation whole."""
    expected = cycle_test.reference(machine, False, False)
    check(machine.install(VERSION, "--quiet")[0] == 0, "the install failed")
    code, boxes = run_installed(machine, "--uninstall", "--quiet")
    check(code == 0 and not boxes, "the uninstall: exit code %r, boxes %r" % (code, boxes))
    check(not os.path.exists(machine.host_path(TARGET)), "the version folder stays after the uninstall")
    cycle_test.expect_installed(machine.install(VERSION), "the install before the restart")
    restart(machine)
    cycle_test.expect_whole(machine, expected, "the installation after the restart")


ROWS = [
    ("uninstall, wineserver -k while the companion's --quit waits", lambda m, p: uninstall_crash(m, p, False)),
    ("uninstall, wineserver -k after the library unregistered", lambda m, p: uninstall_crash(m, p, True)),
    ("uninstall, a file held: left for the restart, refused before it, installs after", row_files_left_for_restart),
    ("upgrade ended while copying the payload: recovery refused, clean-up", row_crashed_upgrade_cleaned_up),
    ("uninstall, the same version installed before the restart, whole after it", row_reinstall_before_restart),
    ("typing applications hold both versions: upgrade, uninstall, install, restart", row_typing_applications),
    ("a run ended between moving a file aside and scheduling it", row_moved_aside_not_scheduled),
    ("uninstall, a library held, the folder deleted by hand, install, restart", row_folder_removed_by_hand),
    ("uninstall, the folder a program's current folder: refused before the restart", row_folder_held_as_current_folder),
]


if __name__ == "__main__":
    cycle_test.ROWS = ROWS
    sys.exit(cycle_test.main())
