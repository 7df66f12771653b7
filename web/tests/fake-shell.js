// A recording stand-in for the shell's script interface (src/shell/index.js).
import { vi } from 'vitest';

const handlers = new Map(); // event name -> handlers, in registration order
const answers = new Map(); // command -> (args) => value or promise

export const registered = []; // event names, in registration order

export const invoke = vi.fn((cmd, args) => {
  const answer = answers.get(cmd);
  return Promise.resolve(answer ? answer(args) : null);
});

export function listen(event, handler) {
  registered.push(event);
  if (!handlers.has(event)) handlers.set(event, []);
  handlers.get(event).push(handler);
  return Promise.resolve(() => {});
}

export const dialog = { open: vi.fn(), ask: vi.fn() };

export const appWindow = {
  onResized: vi.fn((h) => listen('window/resized', h)),
  onCloseRequested: vi.fn((h) => listen('window/close-requested', h)),
  onFileDrop: vi.fn((h) => listen('window/file-drop', h)),
  setSize: vi.fn(() => Promise.resolve()),
};

// Answer `cmd` with fn(args) from now on.
export function answer(cmd, fn) {
  answers.set(cmd, fn);
}

// A promise that the test settles by hand.
export function deferred() {
  let resolve, reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Delivers an event as the shell does: one record with the payload.
export function fire(event, payload) {
  return Promise.all((handlers.get(event) ?? []).map((h) => h({ event, payload })));
}

// Asks the page's close-request handlers, as the shell does; true when they cancelled the close.
export async function requestClose() {
  let prevented = false;
  const record = { event: 'window/close-requested', preventDefault: () => (prevented = true) };
  await Promise.all((handlers.get('window/close-requested') ?? []).map((h) => h(record)));
  return prevented;
}

// The commands invoked so far, as [name, args] (args left out when none were passed).
export const invoked = () => invoke.mock.calls.map((c) => (c.length > 1 ? [c[0], c[1]] : [c[0]]));

export function resetShell() {
  handlers.clear();
  answers.clear();
  answer('get_tasks', () => []);
  answer('read_config', () => ({ device: 'GPU', model: 'Tiny' }));
  answer('get_gpu_devices', () => []);
  registered.length = 0;
  invoke.mockClear();
  dialog.open.mockReset();
  dialog.ask.mockReset();
  for (const f of Object.values(appWindow)) f.mockClear();
}
