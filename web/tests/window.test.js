import { beforeAll, beforeEach, expect, it, vi } from 'vitest';
import { registerWindowHandlers } from '../src/window.js';
import { appWindow, dialog, fire, invoke, invoked, registered, requestClose, resetShell } from './fake-shell.js';

vi.mock('../src/shell/index.js', () => import('./fake-shell.js'));

beforeAll(() => {
  resetShell();
  registerWindowHandlers();
});
beforeEach(() => invoke.mockClear());

it('registers its handlers on the page window', () => {
  expect(registered).toEqual(['window/resized', 'window/close-requested']);
});

it('puts the window back to 1000 by 618 after every resize', async () => {
  window.resizeTo = vi.fn();
  await fire('window/resized', { width: 1200, height: 700 });
  expect(appWindow.setSize.mock.calls).toEqual([[1000, 618]]);
  window.dispatchEvent(new Event('resize'));
  expect(window.resizeTo.mock.calls).toEqual([[1000, 618]]);
});

it.each([
  [false, []],
  [true, [['exit']]],
])('a close request answered %s is cancelled, asked, then invokes %j', async (yes, commands) => {
  dialog.ask.mockReset().mockResolvedValue(yes);
  expect(await requestClose()).toBe(true);
  expect(dialog.ask.mock.calls).toEqual([['Are you sure exit?', { title: 'Vocalith' }]]);
  expect(invoked()).toEqual(commands);
});
