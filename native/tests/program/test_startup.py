"""Start-up: the configuration file, the log's first line and the exit codes 1 and 101."""
import os
import unittest

from harness import DEFAULT_CONFIG, LOG_LINE, ProgramTest


class FirstStart(ProgramTest):
    def test_writes_the_default_configuration_and_starts_the_log(self):
        program = self.start()
        program.window()
        program.page()

        self.assertEqual(DEFAULT_CONFIG, self.config_path.read_text())
        self.assertEqual(31, len(self.config_path.read_bytes()))
        first = LOG_LINE.match(self.log_lines()[0])
        self.assertIsNotNone(first, self.log_lines()[0])
        self.assertEqual((" INFO", "vocalith", f"logging initialized at {self.log_path}"), first.groups())
        # The models folder is only made by a download.
        self.assertFalse((self.app_data / "model").exists())

    def test_an_existing_configuration_is_used_and_not_rewritten(self):
        self.config_path.write_text('{ "model": "Base", "device": "CPU", "extra": 1 }')
        program = self.start()
        self.assertEqual({"ok": {"device": "CPU", "model": "Base"}}, program.invoke("read_config"))
        self.assertEqual('{ "model": "Base", "device": "CPU", "extra": 1 }', self.config_path.read_text())

    def test_qt_messages_share_the_log_under_their_own_target(self):
        program = self.start(VOCALITH_LOG="info,qt=error")
        page = program.page()
        # The page's console goes through Qt's message handler; warnings are below qt's level here.
        page.evaluate("console.warn('a warning of the page'), console.error('an error of the page'), true")
        lines = self.wait_for_log_line("ERROR qt: an error of the page")
        self.assertFalse(any("a warning of the page" in line for line in lines))
        self.assertRegex(lines[-1], LOG_LINE)


FOLDER, FIFO, LINK_TO_ZERO = object(), object(), object()


class BadConfiguration(ProgramTest):
    # {} stands for the configuration file's path.
    CASES = [
        ("empty", "", "Error: EOF while parsing a value at line 1 column 0\n"),
        ("not JSON", "hello", "Error: expected value at line 1 column 1\n"),
        ("no such model", '{"device":"GPU","model":"tiny"}',
         "Error: unknown variant `tiny`, expected one of `Tiny`, `Base`, `Small`, `Medium`, `Large`, `Turbo`"
         " at line 1 column 30\n"),
        ("a folder", FOLDER, "Error: Is a directory (os error 21)\n"),
        # Neither may hold the start: a FIFO waits for a writer, /dev/zero never ends.
        ("a FIFO", FIFO, "Error: the configuration file {} is not a regular file\n"),
        ("a link to /dev/zero", LINK_TO_ZERO, "Error: the configuration file {} is not a regular file\n"),
    ]

    def test_ends_with_1_before_any_window_and_log(self):
        for name, text, expected in self.CASES:
            with self.subTest(name):
                if self.config_path.is_dir() and not self.config_path.is_symlink():
                    self.config_path.rmdir()
                elif self.config_path.is_symlink() or self.config_path.exists():
                    self.config_path.unlink()
                if text is FOLDER:
                    self.config_path.mkdir()
                elif text is FIFO:
                    os.mkfifo(self.config_path)
                elif text is LINK_TO_ZERO:
                    self.config_path.symlink_to("/dev/zero")
                else:
                    self.config_path.write_text(text)
                watch = self.watch_windows()
                code, out, err = self.start(debug=False).wait()
                created = watch.stop()
                self.assertEqual(1, code)
                self.assertEqual(expected.replace("{}", str(self.config_path)), err)
                self.assertEqual("", out)
                self.assertEqual([], created, "no window, not even Qt's own, was made")
                self.assertFalse(self.app_data.exists(), "the log was not touched")
                if text is FOLDER:
                    self.assertTrue(self.config_path.is_dir(), "the folder is left in place")
                elif text is FIFO:
                    self.assertTrue(self.config_path.is_fifo(), "the FIFO is left in place")
                elif text is LINK_TO_ZERO:
                    self.assertEqual("/dev/zero", os.readlink(self.config_path), "the link is left in place")
                else:
                    self.assertEqual(text, self.config_path.read_text(), "the file is not rewritten")


class StartFailure(ProgramTest):
    def test_a_log_folder_that_cannot_be_made_ends_with_101_after_the_window(self):
        self.app_data.write_text("a file where the program's folder belongs")
        watch = self.watch_windows()
        code, out, err = self.start(debug=False).wait()
        created = watch.stop()
        self.assertEqual(101, code)
        self.assertEqual("error while running application: Not a directory (os error 20)\n", err)
        self.assertNotEqual([], created, "the window was made before the setup step failed")
        self.assertEqual("a file where the program's folder belongs", self.app_data.read_text())

    def test_no_display_ends_with_101_and_a_report(self):
        code, out, err = self.start(debug=False, DISPLAY=":" + str(10000 + self.xvfb.proc.pid % 1000)).wait()
        self.assertEqual(101, code)
        self.assertTrue(err.startswith("error while running application: "), err)
        self.assertEqual(1, err.count("\n"), err)
        self.assertFalse(self.app_data.exists())

    def test_a_web_process_path_naming_nothing_ends_with_101_and_the_engines_report(self):
        # The engine looks nowhere else then, and says where it looked.
        missing = self.root / "missing"
        code, out, err = self.start(debug=False, QTWEBENGINEPROCESS_PATH=str(missing)).wait()
        self.assertEqual(101, code)
        self.assertTrue(err.startswith("error while running application: "), err)
        self.assertIn(f"\n  {missing}\n", err)
        self.assertNotIn("vocalith-web-process", err)


if __name__ == "__main__":
    unittest.main()
