import { beforeEach, expect, it } from 'vitest';
import * as commands from '../src/commands.js';
import { dialog, invoke } from '../src/shell/index.js';

// The shell's script interface as the native side's script provides it, answering every
// message with its own arguments.
let posted;
beforeEach(() => {
  posted = [];
  const callbacks = new Map();
  let nextId = 1;
  window.__VOCALITH_IPC__ = {
    invokeKey: 'key',
    register(fn) {
      callbacks.set(nextId, fn);
      return nextId++;
    },
    post(message) {
      posted.push(message);
      const { callback, error, cmd, __invokeKey, __module, ...args } = message;
      queueMicrotask(() => callbacks.get(callback)(args));
    },
    onEvent() {},
  };
});

const lone = 'invalid message: lone surrogate in a string';

it.each([
  ['a lone leading surrogate', () => commands.createTask({ path: '/nonexistent/\ud800.wav', lang: 'auto', output: 'txt' })],
  ['a lone trailing surrogate', () => commands.openUrl('https://example.org/\udc00')],
  ['a trailing surrogate before its leading one', () => commands.openInExplorer('\ude00\ud83d')],
  ['a lone surrogate inside an argument', () => commands.saveConfig({ device: 'CPU\udbff', model: 'Base' })],
  ['a lone surrogate in a key', () => invoke('stop', { '\ud800': 1 })],
  ['a shell request', () => dialog.ask('Sure\ud800?')],
])('a call with %s is rejected once, without being sent', async (_, call) => {
  await expect(call()).rejects.toBe(lone);
  expect(posted).toEqual([]);
});

it('sends whole surrogate pairs as they are', async () => {
  const task = { path: '/a/\ud83d\ude00.wav', lang: '\ud83d\ude00', output: 'txt' };
  await expect(commands.createTask(task)).resolves.toEqual(task);
  expect(posted.map((m) => m.cmd)).toEqual(['create']);
});
