"""The embedded page, served at the program's own origin."""
import base64
import json
import subprocess
import unittest

from harness import DUMP_ASSETS, ProgramTest

# Requests of the page itself (fetch() is not offered for custom schemes by this engine).
GET = """new Promise((resolve) => {
  const request = new XMLHttpRequest();
  request.open('GET', %s);
  request.responseType = 'arraybuffer';
  request.onload = () => {
    let text = '';
    for (const b of new Uint8Array(request.response)) text += String.fromCharCode(b);
    resolve({ status: request.status, type: request.getResponseHeader('content-type'), body: btoa(text) });
  };
  request.onerror = () => resolve({ status: 'error' });
  request.send();
})"""

TYPES = {".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml"}


class Assets(ProgramTest):
    def setUp(self):
        super().setUp()
        # The program's own table, decompressed.
        self.table = self.root / "table"
        subprocess.run([str(DUMP_ASSETS), str(self.table)], check=True)
        self.page = self.start().page()

    def get(self, path):
        answer = self.page.evaluate(GET % json.dumps(path))
        if "body" in answer:
            answer["body"] = base64.b64decode(answer["body"])
        return answer

    def test_every_asset_is_served_as_stored_with_its_type(self):
        files = sorted(p for p in self.table.rglob("*") if p.is_file())
        self.assertTrue(any(p.suffix == ".js" for p in files))
        for file in files:
            path = "/" + file.relative_to(self.table).as_posix()
            with self.subTest(path):
                self.assertEqual({"status": 200, "type": TYPES[file.suffix], "body": file.read_bytes()}, self.get(path))

    def test_other_paths_give_the_document(self):
        document = (self.table / "index.html").read_bytes()
        for path in ["/", "/index.html", "/index", "/index.html/", "/nope", "/nope/", "/assets/", "/%69ndex.html"]:
            with self.subTest(path):
                self.assertEqual({"status": 200, "type": "text/html", "body": document}, self.get(path))

    def test_the_origin_is_secure(self):
        self.assertEqual(["vocalith://localhost", True, "Vocalith"],
                         self.page.evaluate("[location.origin, isSecureContext, document.title]"))


if __name__ == "__main__":
    unittest.main()
