"""The IPC bridge, driven from the page: requests, answers, the invoke key and events."""
import json
import unittest

from harness import DEFAULT_CONFIG, ProgramTest, write_wav


class Bridge(ProgramTest):
    def setUp(self):
        super().setUp()
        self.program = self.start()
        self.page = self.program.page()

    def test_commands_are_answered_by_the_dispatcher(self):
        cases = [
            ({"cmd": "get_tasks"}, {"ok": []}),
            ({"cmd": "read_config"}, {"ok": {"device": "GPU", "model": "Tiny"}}),
            ({"cmd": "stop", "unread": [1, 2]}, {"ok": None}),
            ({"cmd": "nope"}, {"err": "command nope not found"}),
            ({"cmd": "Start"}, {"err": "command Start not found"}),
            ({"cmd": "create"},
             {"err": "invalid args `path` for command `create`: command create missing required key path"}),
            ({"cmd": "create", "path": "/a.wav"},
             {"err": "invalid args `lang` for command `create`: command create missing required key lang"}),
        ]
        for message, answer in cases:
            with self.subTest(message=message):
                self.assertEqual(answer, self.program.post(message))

    def test_each_request_is_answered_once(self):
        counted = self.page.evaluate("""(async () => {
          const b = window.__VOCALITH_IPC__;
          let calls = 0;
          const one = (cmd) => new Promise((resolve) => {
            const done = () => { calls++; resolve(); };
            b.post({ cmd, callback: b.register(done), error: b.register(done), __invokeKey: b.invokeKey });
          });
          await Promise.all([one('get_tasks'), one('nope'), one('read_config'), one('nope')]);
          await one('get_tasks');  // answers of the first four, had they come twice, are in by now
          return calls;
        })()""")
        self.assertEqual(5, counted)

    def test_save_config_round_trip(self):
        self.assertEqual({"ok": None}, self.program.invoke("save_config", config={"device": "CPU", "model": "Base"}))
        self.assertEqual({"ok": {"device": "CPU", "model": "Base"}}, self.program.invoke("read_config"))
        self.assertEqual('{"device":"CPU","model":"Base"}', self.config_path.read_text())

    def test_a_message_without_the_invoke_key_gets_no_answer_and_does_nothing(self):
        answered = self.page.evaluate("""(async () => {
          const answers = [];
          const save = { cmd: 'save_config', config: { device: 'CPU', model: 'Base' } };
          for (const key of ['wrong', null, 12, window.__VOCALITH_IPC__.invokeKey.toUpperCase()])
            window.__post({ ...save, __invokeKey: key }).then((a) => answers.push(a));
          // Messages are handled in order: by this answer, any answer to the ones before is in.
          answers.push(await window.__post({ cmd: 'read_config' }));
          return answers;
        })()""")
        self.assertEqual([{"ok": {"device": "GPU", "model": "Tiny"}}], answered)
        self.assertEqual(DEFAULT_CONFIG, self.config_path.read_text())

    def test_a_malformed_request_with_the_key_is_rejected_once_and_one_without_it_is_dropped(self):
        cases = [
            ({}, "invalid message: missing field `cmd`"),
            ({"cmd": 5}, "invalid message: field `cmd`: invalid type: integer `5`, expected a string"),
            ({"cmd": None, "__module": "window"}, "invalid message: field `cmd`: invalid type: null, expected a string"),
            ({"cmd": "get_tasks", "__module": 5},
             "invalid message: field `__module`: invalid type: integer `5`, expected a string"),
            ({"cmd": "open", "__module": ["dialog"]},
             "invalid message: field `__module`: invalid type: sequence, expected a string"),
            ({"__invokeKey": "wrong"}, None),
            ({"cmd": 5, "__invokeKey": None}, None),
        ]
        answers = self.page.evaluate("""(async (messages) => {
          const b = window.__VOCALITH_IPC__;
          const answers = messages.map(() => []);
          messages.forEach((message, i) => {
            if (!('__invokeKey' in message)) message.__invokeKey = b.invokeKey;
            else if (message.__invokeKey === null) delete message.__invokeKey;
            message.callback = b.register((v) => answers[i].push({ ok: v }));
            message.error = b.register((e) => answers[i].push({ err: e }));
            b.post(message);
          });
          // Messages are handled in order: by this answer, every answer to the ones before is in.
          await window.__post({ cmd: 'get_tasks' });
          return answers;
        })(%s)""" % json.dumps([message for message, _ in cases]))
        for (message, text), got in zip(cases, answers):
            with self.subTest(message=message):
                self.assertEqual([{"err": text}] if text else [], got)

    def post_through_the_transport(self, members):
        """A keyed get_tasks text with the members that the page's expression `members` builds,
        sent straight through the web channel's transport, as any script of the page can send
        it; resolves with {ok: value} or {err: text}."""
        return self.page.evaluate("""new Promise((resolve) => {
          const b = window.__VOCALITH_IPC__;
          const ids = `"callback":${b.register((v) => resolve({ ok: v }))},` +
                      `"error":${b.register((e) => resolve({ err: e }))}`;
          const text = `{"__invokeKey":"${b.invokeKey}",${ids},"cmd":"get_tasks",` + (%s) + '}';
          qt.webChannelTransport.send(JSON.stringify({ type: 6, object: 'vocalith', method: 'post', args: [text], id: -1 }));
        })""" % members)

    def test_a_message_nested_too_deep_is_rejected_and_the_program_keeps_answering(self):
        for levels in (50000, 200000):
            with self.subTest(levels=levels):
                members = f"""'"x":' + '['.repeat({levels}) + ']'.repeat({levels}) + ',"y":0'"""
                self.assertEqual({"err": "invalid message: nested more than 512 levels deep"},
                                 self.post_through_the_transport(members))
                self.assertEqual({"ok": []}, self.program.invoke("get_tasks"))
        self.assertEqual({"ok": []}, self.post_through_the_transport("""'"x":' + '['.repeat(511) + ']'.repeat(511)"""))
        self.assertIsNone(self.program.proc.poll())

    def test_a_number_out_of_range_is_rejected_and_the_program_keeps_answering(self):
        for number in ("1e999", "[0, -1E+400]"):
            with self.subTest(number=number):
                self.assertEqual({"err": "invalid message: number out of range"},
                                 self.post_through_the_transport(f"""'"x":{number}'"""))
        self.assertEqual({"ok": []}, self.program.invoke("get_tasks"))

    def test_a_lone_surrogate_is_rejected_and_a_pair_passes(self):
        lone = {"err": "invalid message: lone surrogate in a string"}
        sound = write_wav(self.root / "\U0001F600 sound.wav", seconds=2)
        cases = [
            # The page's own post, which writes a lone surrogate as an escape.
            (lambda: self.program.invoke("create", path="/nonexistent/\ud800.wav", lang="auto", output="txt"), lone),
            (lambda: self.program.invoke("create", path="/a.wav", lang="\udfff", output="txt"), lone),
            (lambda: self.program.invoke("stop", **{"\udbff": 1}), lone),
            # A text with the lone surrogate itself in it.
            (lambda: self.post_through_the_transport("""'"x":"\\ud800"'"""), lone),
            (lambda: self.program.invoke("create", path=str(sound), lang="\U0001F600", output="txt"), {"ok": None}),
        ]
        for send, answer in cases:
            with self.subTest(answer=answer):
                self.assertEqual(answer, send())
        tasks = self.program.invoke("get_tasks")["ok"]
        self.assertEqual([(str(sound), "\U0001F600 sound.wav", "\U0001F600", 2)],
                         [(t["path"], t["name"], t["lang"], t["duration"]) for t in tasks])

    def test_the_shells_own_requests_never_reach_the_dispatcher(self):
        self.assertEqual({"err": "unknown request get_tasks of window"},
                         self.program.post({"cmd": "get_tasks", "__module": "window"}))
        self.assertEqual({"err": "unknown request nope of dialog"}, self.program.post({"cmd": "nope", "__module": "dialog"}))

    def test_events_reach_the_pages_listeners(self):
        self.assertEqual({"ok": None}, self.program.invoke("clean"))
        self.page.wait_for("window.__events.some((e) => e.event === 'task/updated')")
        record = next(e for e in self.page.evaluate("window.__events") if e["event"] == "task/updated")
        self.assertEqual({"event": "task/updated", "windowLabel": "main", "payload": None},
                         {k: record[k] for k in ("event", "windowLabel", "payload")})
        self.assertIsInstance(record["id"], int)

    def test_a_request_made_while_the_document_loads_is_answered(self):
        self.page.call("Page.enable")
        self.page.call("Page.addScriptToEvaluateOnNewDocument", source="""
          document.addEventListener('readystatechange', () => {
            if (document.readyState !== 'interactive') return;
            const b = window.__VOCALITH_IPC__;
            window.__early = b.register((v) => { window.__earlyAnswer = v; });
            b.post({ cmd: 'read_config', callback: window.__early, error: b.register(() => {}), __invokeKey: b.invokeKey });
          });""")
        self.page.call("Page.reload")
        self.page.wait_for("window.__earlyAnswer !== undefined")
        self.assertEqual({"device": "GPU", "model": "Tiny"}, self.page.evaluate("window.__earlyAnswer"))

    def test_navigation_stays_on_the_programs_origin(self):
        for url in ["http://127.0.0.1:9/", "vocalith://elsewhere/index.html", "file:///etc/hostname"]:
            with self.subTest(url):
                self.assertEqual("net::ERR_ABORTED", self.page.call("Page.navigate", url=url).get("errorText"))
                self.assertEqual("vocalith://localhost/index.html", self.page.evaluate("location.href"))
        self.assertNotIn("errorText", self.page.call("Page.navigate", url="vocalith://localhost/index.html?again"))
        self.page.wait_for("location.search === '?again' && document.readyState === 'complete'")


if __name__ == "__main__":
    unittest.main()
