"""The end of the program on SIGTERM, SIGINT or SIGHUP (a desktop log-out, a terminal): a run of the
recogniser goes with it, its own children included, and so does the task's temporary WAV; the
exit status is 128 + the signal's number. One ignored at launch stays ignored. `exit` waits for
the last worker only, and takes an earlier one's run along too. SIGKILL leaves no run either."""
import json
import os
import select
import shutil
import signal
import subprocess
import time
import unittest

import cdp
from harness import (PROGRAM, STANDIN_MODEL, WAIT, HeldGroup, ProgramTest, linked_copies, processes_of, running_in_group,
                     wait_until, write_wav)


class ConvertedSource(ProgramTest):
    """A model and a source that sox converts first, into a temporary WAV."""

    def setUp(self):
        super().setUp()
        models = self.app_data / "model"
        models.mkdir(parents=True)
        (models / "ggml-tiny.bin").write_bytes(STANDIN_MODEL)
        # 44.1 kHz stereo: sox converts it into a temporary WAV first.
        self.source = self.root / "talk.wav"
        subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", str(self.source), "synth", "1", "sine", "440"],
                       check=True, capture_output=True, timeout=60)
        self.child_record = self.root / "recogniser-child"

    def temp_wavs(self):
        return sorted((self.tmp / f"vocalith-{os.getuid()}").glob("*.wav"))


class EndOnSignal(ConvertedSource):
    def test_sigterm_during_a_run_ends_its_whole_group_and_removes_the_wav(self):
        # The recogniser sleeps until it is ended; the child it forks ignores SIGTERM.
        program = self.start(VOCALITH_STANDIN_CHILD=str(self.child_record), VOCALITH_STANDIN_SLEEP_MS="600000")
        self.assertEqual({"ok": None}, program.invoke("create", path=str(self.source), lang="auto", output="txt"))
        self.assertEqual({"ok": None}, program.invoke("start"))
        wait_until(self.child_record.exists, "the recogniser's child")
        group = json.loads(self.child_record.read_text())["pgid"]
        self.addCleanup(HeldGroup(group).kill)
        self.assertNotEqual(os.getpgid(program.proc.pid), group, "the run leads a group of its own")
        self.assertEqual(1, len(self.temp_wavs()), "the converted input, while the recogniser runs")

        signalled = time.monotonic()
        program.proc.send_signal(signal.SIGTERM)
        wait_until(lambda: not running_in_group(group), "the recogniser's group to be gone",
                   timeout=max(0.0, signalled + 5 - time.monotonic()))
        code, _, err = program.wait()
        self.assertEqual(128 + signal.SIGTERM, code, err)
        self.assertEqual([], self.temp_wavs())
        self.assertFalse(self.source.with_suffix(".txt").exists())

    def test_exit_ends_the_run_of_an_earlier_worker_that_it_does_not_wait_for(self):
        program = self.start(VOCALITH_STANDIN_CHILD=str(self.child_record), VOCALITH_STANDIN_SLEEP_MS="600000")
        second = self.root / "second.wav"
        second.write_bytes(self.source.read_bytes())
        for path in (self.source, second):
            self.assertEqual({"ok": None}, program.invoke("create", path=str(path), lang="auto", output="txt"))
        self.assertEqual({"ok": None}, program.invoke("start"))
        wait_until(self.child_record.exists, "the recogniser's child")
        group = json.loads(self.child_record.read_text())["pgid"]
        self.addCleanup(HeldGroup(group).kill)

        # stop, then start while the first task runs: a second worker takes the second task,
        # which fails at once, and `exit` waits for that worker only.
        self.assertEqual({"ok": None}, program.invoke("stop"))
        second.write_bytes(b"no longer audio")
        self.assertEqual({"ok": None}, program.invoke("start"))
        wait_until(lambda: [t["status"] for t in program.invoke("get_tasks")["ok"]] == ["Pending", "Error"],
                   "the second task to fail")
        exited = time.monotonic()
        program.post_last({"cmd": "exit"})
        wait_until(lambda: not running_in_group(group), "the recogniser's group to be gone",
                   timeout=max(0.0, exited + 5 - time.monotonic()))
        code, _, err = program.wait()
        self.assertEqual(0, code, err)
        self.assertEqual([], self.temp_wavs())

    def test_a_signal_while_nothing_runs_exits_with_128_plus_its_number(self):
        for sig in (signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                program = self.start()
                program.page()  # the engine is up and the setup step has run
                program.proc.send_signal(sig)
                code, _, err = program.wait()
                self.assertEqual(128 + sig, code, err)

    def test_signals_ignored_at_launch_stay_ignored(self):
        # As `nohup vocalith &` and a script's `vocalith &` leave them; the run still starts with
        # the default ones.
        record = self.root / "recogniser"
        program = self.start(ignored=(signal.SIGHUP, signal.SIGINT), VOCALITH_STANDIN_PROCESS=str(record))
        source = write_wav(self.root / "plain.wav")
        self.assertEqual({"ok": None}, program.invoke("create", path=str(source), lang="auto", output="txt"))
        self.assertEqual({"ok": None}, program.invoke("start"))
        wait_until(lambda: program.invoke("get_tasks")["ok"][0]["status"] == "Done", "the task to be done")
        self.assertEqual([], json.loads(record.read_text())["ignored"])

        for sig in (signal.SIGHUP, signal.SIGINT):
            program.proc.send_signal(sig)
        # Caught, the first of them would end the program with 129 before SIGTERM could.
        self.assertEqual("Done", program.invoke("get_tasks")["ok"][0]["status"])
        self.assertIsNone(program.proc.poll())
        program.proc.send_signal(signal.SIGTERM)
        code, _, err = program.wait()
        self.assertEqual(128 + signal.SIGTERM, code, err)


class ForceQuit(ConvertedSource):
    """A desktop's "Force Quit" and the out-of-memory killer end the program with SIGKILL: its run
    goes with it, and the next start removes the temporary WAV it left, never one of a run that
    still lives (instances without a guard run side by side)."""

    def start_run(self, name):
        """An instance whose task runs the sleeping recogniser on a converted WAV; with that
        WAV and the recogniser's process group."""
        record = self.root / f"{name}-recogniser"
        source = self.root / f"{name}.wav"
        source.write_bytes(self.source.read_bytes())
        before = set(self.temp_wavs())
        program = self.start(VOCALITH_STANDIN_PROCESS=str(record), VOCALITH_STANDIN_SLEEP_MS="600000")
        self.assertEqual({"ok": None}, program.invoke("create", path=str(source), lang="auto", output="txt"))
        self.assertEqual({"ok": None}, program.invoke("start"))
        wait_until(record.exists, f"the recogniser of {name}")
        group = json.loads(record.read_text())["pgid"]
        self.addCleanup(HeldGroup(group).kill)
        (wav,) = set(self.temp_wavs()) - before
        return program, wav, group

    def test_a_sigkill_ends_the_run_and_the_next_start_removes_its_wav_only(self):
        (self.runtime / "Vocalith-sim").mkdir()  # no guard can be had
        living, living_wav, living_group = self.start_run("living")
        killed, killed_wav, killed_group = self.start_run("killed")

        signalled = time.monotonic()
        killed.proc.kill()
        killed.proc.wait()
        wait_until(lambda: not running_in_group(killed_group), "the killed program's recogniser to be gone",
                   timeout=max(0.0, signalled + 5 - time.monotonic()))
        self.assertEqual(sorted([living_wav, killed_wav]), self.temp_wavs())

        self.start().page()  # the start is over
        self.assertEqual([living_wav], self.temp_wavs())
        self.assertTrue(running_in_group(living_group))
        self.assertEqual(["Pending"], [t["status"] for t in living.invoke("get_tasks")["ok"]])


class PageProcess(ProgramTest):
    """The engine's helper processes run apart from the program's process group, so that a signal
    to that group reaches the program alone; a page whose process ends is brought back, and a page
    that can't be ends the program, so that the next launch opens a window."""

    def add_task(self, program):
        source = write_wav(self.root / "plain.wav")
        self.assertEqual({"ok": None}, program.invoke("create", path=str(source), lang="auto", output="txt"))

    def test_a_hangup_to_the_group_of_a_nohup_run_leaves_the_page_answering(self):
        program = self.start(ignored=(signal.SIGHUP, signal.SIGINT))
        self.add_task(program)
        renderer = os.pidfd_open(program.renderer())
        self.addCleanup(os.close, renderer)
        # What bash sends its jobs when its terminal closes.
        os.killpg(program.proc.pid, signal.SIGHUP)
        self.assertEqual("plain.wav", program.invoke("get_tasks")["ok"][0]["name"])
        # The page's own process still serves it: it was neither killed nor replaced.
        ended, _, _ = select.select([renderer], [], [], 1)
        self.assertEqual([], ended, "the page's process ended")
        self.assertIsNone(program.proc.poll())
        self.assertFalse([l for l in self.log_lines() if "the page" in l])

        # The helpers still end with the program.
        program.proc.send_signal(signal.SIGTERM)
        code, _, err = program.wait()
        self.assertEqual(128 + signal.SIGTERM, code, err)
        wait_until(lambda: not processes_of(self.home), "the engine's processes gone", 30)

    def test_a_web_process_path_naming_the_launcher_counts_as_unset(self):
        # As a user who copied the program's own setting, or a child of the program, starts it.
        program = self.start(QTWEBENGINEPROCESS_PATH=str(PROGRAM.parent / "vocalith-web-process"))
        self.add_task(program)
        self.assertEqual("plain.wav", program.invoke("get_tasks")["ok"][0]["name"])
        # The helpers still went through the launcher: the page's process has a session of its own.
        self.assertNotEqual(os.getsid(program.proc.pid), os.getsid(program.renderer()))
        self.assertIsNone(program.proc.poll())

    def test_a_page_whose_process_is_killed_comes_back_with_the_task_list(self):
        program = self.start()
        self.add_task(program)
        killed = program.renderer()
        os.kill(killed, signal.SIGKILL)
        self.wait_for_log_line("INFO vocalith: the page is loaded again")
        page = cdp.Page(program.port)
        self.addCleanup(page.close)
        # The reloaded page fetched the list that the core kept.
        page.wait_for("document.body.innerText.includes('plain.wav')")
        self.assertNotEqual(killed, program.renderer())
        self.assertIn("ERROR vocalith: the page's process was killed (exit code 9); loading the page again",
                      " ".join(self.log_lines()))
        self.assertIsNone(program.proc.poll())

    def test_a_page_whose_process_ends_again_while_it_loads_is_loaded_again(self):
        program = self.start()
        self.add_task(program)
        killed = [program.kill_renderer()]
        # Each new process is killed as soon as it shows, while its page is still loading.
        for _ in range(2):
            killed.append(program.kill_renderer(spare=killed))
        self.wait_for_log_line("INFO vocalith: the page is loaded again")
        self.assertEqual("plain.wav", program.page_again().evaluate(
            "window.__post({cmd: 'get_tasks'})")["ok"][0]["name"])
        program.page().wait_for("document.body.innerText.includes('plain.wav')")
        lines = self.log_lines()
        self.assertEqual(3, sum("the page's process was killed (exit code 9); loading the page again" in l
                                for l in lines), lines)
        self.assertLess(sum(l.endswith("the page is loaded again") for l in lines), 3,
                        "no process was killed while its page loaded")
        self.assertIsNone(program.proc.poll(), program.stderr())

    def test_a_page_loaded_again_without_its_channel_is_loaded_in_a_new_process(self):
        program = self.start()
        self.add_task(program)
        page = cdp.Page(program.port)
        self.addCleanup(page.close)
        # Once, as when the shell's script never reaches the new process: the document has no
        # transport, so the script can't connect. The mark outlives the process.
        page.call("Page.enable")
        page.call("Page.addScriptToEvaluateOnNewDocument", source="""
            if (!sessionStorage.getItem('cut-off')) {
              sessionStorage.setItem('cut-off', '1');
              Object.defineProperty(window, 'qt', {value: Object.freeze({})});
            }""")
        killed = program.kill_renderer()
        self.wait_for_log_line("WARN vocalith: the page loaded again but did not connect within 3 s; ending its process")
        self.wait_for_log_line("INFO vocalith: the page is loaded again")
        self.assertEqual("plain.wav", program.page_again().evaluate(
            "window.__post({cmd: 'get_tasks'})")["ok"][0]["name"])
        self.assertNotEqual(killed, program.renderer())
        self.assertEqual(2, sum("the page's process was killed (exit code 9); loading the page again" in l
                                for l in self.log_lines()), self.log_lines())
        self.assertIsNone(program.proc.poll(), program.stderr())

    def test_forty_kills_during_a_batch_leave_the_page_answering_and_every_task_ends(self):
        models = self.app_data / "model"
        models.mkdir(parents=True)
        (models / "ggml-tiny.bin").write_bytes(STANDIN_MODEL)
        # Slow enough a recogniser that the batch runs through all the kills and past them.
        program = self.start(VOCALITH_STANDIN_SLEEP_MS="1500")
        sources = linked_copies(write_wav(self.root / "plain.wav"), self.root / "batch",
                                [f"talk-{n:02}.wav" for n in range(45)])
        for source in sources:
            self.assertEqual({"ok": None}, program.invoke("create", path=str(source), lang="auto", output="txt"))
        self.assertEqual({"ok": None}, program.invoke("start"))

        # As the out-of-memory killer would, over and over, at any point of a reload.
        killed = []
        next_kill = time.monotonic()
        for _ in range(40):
            time.sleep(max(0.0, next_kill - time.monotonic()))
            killed.append(program.kill_renderer(spare=killed))
            next_kill += 1.5
        self.assertIsNone(program.proc.poll(), program.stderr())

        program.page_again()
        statuses = lambda: [t["status"] for t in program.invoke("get_tasks")["ok"]]
        wait_until(lambda: all(s in ("Done", "Error") for s in statuses()), "every task to end", timeout=3 * WAIT)
        self.assertEqual(["Done"] * len(sources), statuses())
        self.assertTrue(all(s.with_suffix(".txt").exists() for s in sources))
        self.assertIsNone(program.proc.poll(), program.stderr())

    def test_a_page_that_cannot_come_back_ends_the_program_and_the_next_launch_opens_a_window(self):
        # Without the launcher beside it, the engine's helpers share the program's group, and
        # the hangup ends the zygote that any new page process would come from.
        alone = self.root / "bin" / "vocalith"
        alone.parent.mkdir()
        try:
            os.link(PROGRAM, alone)
        except OSError:
            shutil.copy2(PROGRAM, alone)
        program = self.start(ignored=(signal.SIGHUP, signal.SIGINT), program=alone)
        self.add_task(program)
        os.killpg(program.proc.pid, signal.SIGHUP)
        code, _, err = program.wait()
        self.assertEqual(101, code, err)
        said = "the page could not be brought back after its process ended: "
        self.assertIn(said, err)
        self.assertTrue(any(f"ERROR vocalith: {said}" in l for l in self.log_lines()), self.log_lines())

        self.start().window()


class HeldGroupTest(unittest.TestCase):
    """What a test holds of a group it started reaches no process that has taken over the
    group's number since: here a new group leader given that number on purpose."""

    def test_killing_what_is_left_spares_a_later_holder_of_the_number(self):
        first = subprocess.Popen(["sleep", "600"], start_new_session=True)
        held = HeldGroup(first.pid)
        self.addCleanup(held.kill)
        first.kill()
        first.wait()
        later = None
        for _ in range(20):  # other processes on the machine may take the number first
            try:
                with open("/proc/sys/kernel/ns_last_pid", "w") as f:
                    f.write(str(first.pid - 1))
            except OSError as e:
                self.skipTest(f"the next process number can't be chosen here: {e}")
            later = subprocess.Popen(["sleep", "600"], start_new_session=True)
            if later.pid == first.pid:
                break
            later.kill()
            later.wait()
            later = None
        if later is None:
            self.skipTest("other processes kept taking the freed number")
        self.addCleanup(later.wait)
        self.addCleanup(later.kill)

        held.kill()
        self.assertEqual([later.pid], running_in_group(first.pid))


if __name__ == "__main__":
    unittest.main()
