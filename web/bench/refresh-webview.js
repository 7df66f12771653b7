// A refresh of 5,000 rows in the program's own web engine (Qt WebEngine), with a stand-in bridge.
// Build the viewer once, then run from web/ after `npx vite build`:
//   g++ -std=c++17 -fPIC -O1 bench/webview/main.cpp $(pkg-config --cflags --libs Qt6WebEngineWidgets) -o /tmp/vocalith-webview
//   node bench/refresh-webview.js /tmp/vocalith-webview
// Times from the "task/updated" event to the rows in the document, and to the next frame after them.
import { spawn } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import CDP from 'chrome-remote-interface';

const viewer = process.argv[2] ?? '/tmp/vocalith-webview';
const dist = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../dist');
const ROWS = 5000;
const RUNS = 10;

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };
const server = http.createServer(async (req, res) => {
  const name = new URL(req.url, 'http://x').pathname;
  const file = path.join(dist, name === '/' ? 'index.html' : name);
  if (!file.startsWith(dist + path.sep)) return res.writeHead(404).end();
  try {
    const body = await readFile(file);
    res.writeHead(200, { 'content-type': types[path.extname(file)] ?? 'application/octet-stream' }).end(body);
  } catch {
    res.writeHead(404).end();
  }
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const pagePort = server.address().port;
const debugPort = 9300 + Math.floor(Math.random() * 500);

const child = spawn('xvfb-run', ['-a', viewer, `http://127.0.0.1:${pagePort}/`], {
  env: {
    ...process.env,
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`,
    QTWEBENGINE_DISABLE_SANDBOX: '1',
    QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu',
  },
  stdio: 'ignore',
  detached: true,
});
const stopViewer = () => {
  try {
    process.kill(-child.pid, 'SIGTERM');
  } catch {}
};

// The shell's bridge as the page sees it: get_tasks answers window.__benchTasks, all else null.
const bridge = `
  (() => {
    const callbacks = new Map();
    let next = 0;
    window.__benchTasks = [];
    window.__VOCALITH_IPC__ = {
      invokeKey: 'bench',
      register(fn) { callbacks.set(++next, fn); return next; },
      post(m) { setTimeout(() => callbacks.get(m.callback)(m.cmd === 'get_tasks' ? window.__benchTasks : null)); },
      onEvent(fn) { window.__benchEmit = fn; },
    };
  })();`;

const measure = `
  (async () => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r)));
    const make = (round) => Array.from({ length: ${ROWS} }, (_, i) => ({
      id: i + 1, name: 'recording-' + round + '-' + i + '.wav', path: '/home/user/audio/recording-' + round + '-' + i + '.wav',
      lang: 'auto', duration: i, output: 'srt', status: i % 3 ? 'Wait' : 'Done' }));
    const refresh = async (list) => {
      window.__benchTasks = list;
      const begin = performance.now();
      window.__benchEmit({ event: 'task/updated', payload: null });
      const first = list.length ? list[0].name : null;
      const shown = () => document.querySelector('tbody tr td:nth-child(2)')?.textContent ?? null;
      // The body holds only the rows near its view, but it is as high as all of them (32 px a row).
      const height = () => document.querySelector('tbody')?.scrollHeight ?? 0;
      while (shown() !== first || height() !== list.length * 32) {
        await new Promise((r) => setTimeout(r));
      }
      const inDocument = performance.now() - begin;
      await frame();
      return [inDocument, performance.now() - begin];
    };
    const intoEmpty = [], overShown = [];
    await refresh(make(0));
    for (let run = 1; run <= ${RUNS}; run++) {
      await refresh([]);
      await frame();
      intoEmpty.push(await refresh(make(run)));
      await frame();
      overShown.push(await refresh(make(-run)));
      await frame();
    }
    return { intoEmpty, overShown };
  })()`;

async function connect() {
  for (let attempt = 0; attempt < 100; attempt++) {
    try {
      const targets = await CDP.List({ host: '127.0.0.1', port: debugPort });
      const page = targets.find((t) => t.type === 'page');
      if (page) return await CDP({ host: '127.0.0.1', port: debugPort, target: page });
    } catch {}
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error('the web view did not come up');
}

const summary = (name, pairs, which) => {
  const v = pairs.map((p) => p[which]).sort((a, b) => a - b);
  return `${name}: min ${v[0].toFixed(0)} ms, median ${v[v.length >> 1].toFixed(0)} ms, max ${v.at(-1).toFixed(0)} ms`;
};

try {
  const client = await connect();
  const { Page, Runtime, Browser } = client;
  const problems = [];
  Runtime.exceptionThrown(({ exceptionDetails }) => problems.push(exceptionDetails.exception?.description ?? exceptionDetails.text));
  Runtime.consoleAPICalled(({ type, args }) => type === 'error' && problems.push(args.map((a) => a.value ?? a.description).join(' ')));
  await Promise.all([Page.enable(), Runtime.enable()]);
  await Page.addScriptToEvaluateOnNewDocument({ source: bridge });
  await Page.navigate({ url: `http://127.0.0.1:${pagePort}/` });
  // The first load ran without the bridge; wait for the page that has it, and forget the first's errors.
  const isReady = `typeof window.__benchEmit === 'function' && document.querySelectorAll('.toolbar a').length === 5`;
  for (let ready = false; !ready; ) {
    await new Promise((r) => setTimeout(r, 100));
    ready = (await Runtime.evaluate({ expression: isReady, returnByValue: true })).result.value;
    if (ready) problems.length = 0;
  }
  const { userAgent } = await Browser.getVersion();
  const engine = userAgent.match(/Chrome\/[\d.]+/)?.[0];
  await new Promise((r) => setTimeout(r, 500));
  console.log(`engine ${engine}; page errors after loading: ${problems.length ? problems.join(' | ') : 'none'}`);
  const { result, exceptionDetails } = await Runtime.evaluate({ expression: measure, awaitPromise: true, returnByValue: true });
  if (exceptionDetails) throw new Error(exceptionDetails.exception?.description ?? exceptionDetails.text);
  const { intoEmpty, overShown } = result.value;
  console.log(`refresh of ${ROWS} rows, ${RUNS} runs, Qt WebEngine under Xvfb`);
  console.log(summary('  into an empty table, rows in the document', intoEmpty, 0));
  console.log(summary('  into an empty table, next frame', intoEmpty, 1));
  console.log(summary(`  over ${ROWS} shown rows, rows in the document`, overShown, 0));
  console.log(summary(`  over ${ROWS} shown rows, next frame`, overShown, 1));
  await client.close();
} finally {
  stopViewer();
  server.close();
}
