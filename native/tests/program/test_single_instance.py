"""One running instance per user: a later launch hands over to it and ends."""
import fcntl
import os
import shutil
import signal
import socket
import struct
import unittest
from pathlib import Path

import x11
from harness import DEFAULT_CONFIG, LOG_LINE, PROGRAM, WAIT, ProgramTest, wait_until, write_wav


def hand_over_message(identifier, data):
    return struct.pack("<II", identifier, len(data)) + data


class SecondLaunchTest(ProgramTest):
    def start_first(self):
        first = self.start()
        window = first.window()
        first.page()
        return first, window

    def hand_over_takes_the_focus(self):
        first, window = self.start_first()
        # The later launch makes the configuration file if it is missing, before it hands over.
        self.config_path.unlink()
        log_before = self.log_path.read_text()
        other = self.focus_other_program()

        watch = self.watch_windows()
        code, out, err = self.start(debug=False).wait()
        created = watch.stop()

        self.assertEqual((0, "", ""), (code, out, err))
        self.assertEqual([], [w for w in created if x11.client_of(w) not in (x11.client_of(window), x11.client_of(other))],
                         "the later launch made no window")
        # The running instance acknowledges once the focus has moved.
        self.assertEqual(window, self.focused())
        self.assertEqual(log_before, self.log_path.read_text())
        self.assertEqual(DEFAULT_CONFIG, self.config_path.read_text())
        self.assertIsNone(first.proc.poll())
        return window

    def hand_over_under_a_window_manager(self):
        self.start_window_manager()
        window = self.hand_over_takes_the_focus()
        self.assertIn(f"window id # {hex(window)}", self.xprop("root", "_NET_ACTIVE_WINDOW"),
                      "the manager itself activated the window")

    def a_focus_the_window_manager_does_not_move_is_reported(self):
        wm = x11.InertWindowManager(self.display)
        self.addCleanup(wm.close)
        first, window = self.start_first()
        log_before = self.log_lines()
        other = self.focus_other_program()
        code, out, err = self.start(debug=False).wait()
        self.assertEqual((0, "", ""), (code, out, err))
        self.assertEqual(other, self.focused())
        added = [LOG_LINE.match(line).groups() for line in self.log_lines()[len(log_before):]]
        self.assertEqual([("ERROR", "vocalith", "Can't Bring Window to Focus")], added)
        self.assertIsNone(first.proc.poll())


class SecondLaunch(SecondLaunchTest):
    def test_hands_over_and_takes_the_focus_from_another_program(self):
        self.hand_over_takes_the_focus()

    def test_hands_over_and_takes_the_focus_under_a_window_manager(self):
        self.hand_over_under_a_window_manager()

    def test_a_focus_the_window_manager_does_not_move_is_reported(self):
        self.a_focus_the_window_manager_does_not_move_is_reported()

    def test_a_bad_configuration_ends_the_later_launch_before_it_reaches_the_first(self):
        first, window = self.start_first()
        log_before = self.log_path.read_text()
        self.config_path.write_text("{")
        self.focus_other_program()
        code, out, err = self.start(debug=False).wait()
        self.assertEqual((1, "Error: EOF while parsing an object at line 1 column 1\n"), (code, err))
        self.assertNotEqual(window, self.focused())
        self.assertEqual(log_before, self.log_path.read_text())

    def test_only_the_hand_over_identifier_reaches_the_callback(self):
        first, window = self.start_first()
        log_before = self.log_path.read_text()
        self.focus_other_program()
        path = str(self.runtime / "Vocalith-siw")
        for identifier, data in [(7, b"/somewhere|vocalith\0"), (1542, b"\xff\xfe|vocalith|\xc3\0")]:
            with self.subTest(identifier=identifier), socket.socket(socket.AF_UNIX) as s:
                s.connect(path)
                s.sendall(hand_over_message(identifier, data))
                self.assertEqual(b"\x01", s.recv(1), "every message is acknowledged")
                if identifier == 1542:
                    self.assertEqual(window, self.focused())
                else:
                    first.invoke("get_tasks")  # by its answer, a focus request would have gone out
                    self.assertNotEqual(window, self.focused())
        self.assertEqual(log_before, self.log_path.read_text())

    def test_the_guard_is_private_to_the_user(self):
        self.start_first()
        self.assertEqual(0o600, (self.runtime / "Vocalith-siw").stat().st_mode & 0o777)
        self.assertEqual(0o600, (self.runtime / "Vocalith-sim").stat().st_mode & 0o777)


class SecondLaunchOnTheSecondScreen(SecondLaunchTest):
    """DISPLAY names the second screen: the hand-over acts on that screen's root and manager."""
    SCREENS = 2

    def test_hands_over_and_takes_the_focus_under_a_window_manager(self):
        self.hand_over_under_a_window_manager()

    def test_a_focus_the_window_manager_does_not_move_is_reported(self):
        self.a_focus_the_window_manager_does_not_move_is_reported()


class NoRuntimeFolder(ProgramTest):
    NO_GUARD = "single-instance guard unavailable, running without one: "
    PASSED_OVER = "XDG_RUNTIME_DIR not used for the single-instance guard: "

    def create_task(self, program, name):
        sound = write_wav(self.root / name)
        self.assertEqual({"ok": None}, program.invoke("create", path=str(sound), lang="auto", output="txt"))
        return self.wait_for_log_line(f"task created: {sound}")

    def own_lines(self, lines):
        return [LOG_LINE.match(line).groups() for line in lines if LOG_LINE.match(line).group(2) == "vocalith"]

    def fallback_folder(self):
        """The user's shared fallback folder, when no other instance is using it."""
        fallback = Path(f"/tmp/vocalith-runtime-{os.getuid()}")
        if (fallback / "Vocalith-sim").exists():
            with open(fallback / "Vocalith-sim") as lock:
                try:
                    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except BlockingIOError:
                    self.skipTest(f"a running instance uses {fallback}")
        if not fallback.exists():
            self.addCleanup(shutil.rmtree, fallback, True)
        return fallback

    def falls_back_and_a_later_launch_hands_over(self, runtime, reason=None, cwd=None):
        """Both launches keep the guard in the fallback folder, the later one handing over there.
        With `reason`, each says on stderr why `runtime` was passed over, and the first also in its log."""
        fallback = self.fallback_folder()
        said = "" if reason is None else f"{self.PASSED_OVER}{reason}; falling back to {fallback}\n"
        first = self.start(cwd=cwd, XDG_RUNTIME_DIR=str(runtime))
        window = first.window()
        first.page()
        log_before = self.create_task(first, "a.wav")
        self.assertTrue((fallback / "Vocalith-siw").exists())
        self.focus_other_program()
        self.assertEqual((0, "", said), self.start(cwd=cwd, debug=False, XDG_RUNTIME_DIR=str(runtime)).wait())
        self.assertEqual(window, self.focused())
        self.assertEqual(log_before, self.log_lines())
        self.assertNotIn(self.NO_GUARD, first.stderr())
        if reason is not None:
            self.assertIn(said, first.stderr())
            self.assertIn((" WARN", "vocalith", said.rstrip("\n")), self.own_lines(log_before))
        self.assertIsNone(first.proc.poll())

    def test_a_runtime_variable_that_names_a_file_falls_back_and_a_later_launch_hands_over(self):
        not_a_folder = self.root / "run-file"
        not_a_folder.write_text("")
        self.falls_back_and_a_later_launch_hands_over(not_a_folder)

    def test_another_users_runtime_folder_is_passed_over_and_learns_nothing_of_the_launch(self):
        # A folder anyone may write to, of another user, whose program holds the guard there.
        theirs = self.root / "shared-run"
        theirs.mkdir()
        theirs.chmod(0o777)
        os.chown(theirs, 65534, 65534)
        secret = self.root / "victimcwd-secret-project"
        secret.mkdir()
        with open(theirs / "Vocalith-sim", "w") as lock, socket.socket(socket.AF_UNIX) as server:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            server.bind(str(theirs / "Vocalith-siw"))
            server.listen(4)
            self.falls_back_and_a_later_launch_hands_over(
                theirs, f"{theirs} belongs to another user; refusing to use it", cwd=secret)
            server.setblocking(False)
            with self.assertRaises(BlockingIOError, msg="no launch connected to the other user's socket"):
                server.accept()

    def test_a_runtime_folder_too_long_for_the_socket_is_passed_over(self):
        deep = self.root / ("r" * 100)
        deep.mkdir(mode=0o700)
        self.falls_back_and_a_later_launch_hands_over(
            deep, f"{deep / 'Vocalith-siw'} is too long for a socket address")

    def without_a_guard_a_launch_says_so_and_leaves_the_running_instances_log_whole(self, report):
        first = self.start()
        first.window()
        first.page()
        log_before = self.create_task(first, "a.wav")

        second = self.start()
        second.window()
        lines = wait_until(lambda: (lambda lines: lines if sum(report in l for l in lines) == 2 else None)(
            self.log_lines()), "the later launch's report in the log")
        self.assertEqual(log_before, lines[:len(log_before)])
        logged = self.own_lines(lines[len(log_before):])
        self.assertEqual([(" WARN", "vocalith", report)], logged[1:])
        self.assertTrue(logged[0][2].startswith("logging initialized at "))
        # The running instance goes on writing after the later one's lines, overwriting none.
        after = self.create_task(first, "b.wav")
        self.assertEqual(lines, after[:len(lines)])
        self.assertTrue(after[-1].endswith(f"task created: {self.root / 'b.wav'}"))
        for program in (first, second):
            self.assertIn(report + "\n", program.stderr())
            self.assertIsNone(program.proc.poll())
        self.assertEqual(2, len(self.own_lines(l for l in self.log_lines() if report in l)))

    def test_without_any_guard_a_launch_says_so_and_leaves_the_running_instances_log_whole(self):
        lock = self.runtime / "Vocalith-sim"
        lock.mkdir()  # no lock file can be had
        self.without_a_guard_a_launch_says_so_and_leaves_the_running_instances_log_whole(
            f"{self.NO_GUARD}could not open {lock}: Is a directory (os error 21)")

    def test_a_socket_that_cannot_be_bound_is_no_guard_either(self):
        path = self.runtime / "Vocalith-siw"
        path.mkdir()  # neither removed nor bound over
        self.without_a_guard_a_launch_says_so_and_leaves_the_running_instances_log_whole(
            f"{self.NO_GUARD}could not listen on {path}: Address already in use (os error 98)")


class HandOverMessage(ProgramTest):
    def test_a_later_launch_sends_its_folder_and_arguments_and_waits_for_the_acknowledgement(self):
        cwd = self.root / "some | where"
        cwd.mkdir()
        with open(self.runtime / "Vocalith-sim", "w") as lock, socket.socket(socket.AF_UNIX) as server:
            # A running instance of our own making.
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            server.bind(str(self.runtime / "Vocalith-siw"))
            server.listen(1)
            server.settimeout(WAIT)
            program = self.start(cwd=cwd, debug=False)
            conn, _ = server.accept()
            with conn:
                conn.settimeout(WAIT)
                def read(n):
                    data = b""
                    while len(data) < n:
                        chunk = conn.recv(n - len(data))
                        if not chunk:
                            break
                        data += chunk
                    return data
                head = read(8)
                received = head + read(struct.unpack("<II", head)[1])
                self.assertEqual(hand_over_message(1542, f"{cwd}|{PROGRAM}".encode() + b"\0"), received)
                self.assertIsNone(program.proc.poll(), "it waits for the acknowledgement")
                conn.sendall(b"\x01")
                code, out, err = program.wait()
        self.assertEqual((0, "", ""), (code, out, err))
        self.assertFalse(self.log_path.exists())


class NoOneAnswers(ProgramTest):
    def test_a_held_lock_without_a_listener_starts_an_instance_of_its_own(self):
        # As while the first instance is still starting, before its socket exists.
        with open(self.runtime / "Vocalith-sim", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            program = self.start()
            program.window()
            self.assertEqual({"ok": []}, program.invoke("get_tasks"))
        self.assertFalse((self.runtime / "Vocalith-siw").exists(), "the lock's holder owns the socket")

    def test_a_killed_instance_leaves_nothing_in_the_way(self):
        first = self.start()
        first.window()
        os.killpg(first.proc.pid, signal.SIGKILL)
        first.proc.wait()
        self.assertTrue((self.runtime / "Vocalith-siw").exists(), "a stale socket is left behind")

        second = self.start()
        window = second.window()
        second.page()
        self.focus_other_program()
        code, _, _ = self.start(debug=False).wait()
        self.assertEqual(0, code)
        self.assertEqual(window, self.focused())


if __name__ == "__main__":
    unittest.main()
