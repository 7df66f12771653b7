import { beforeEach, expect, it, vi } from 'vitest';
import * as commands from '../src/commands.js';
import { invoke, invoked, resetShell } from './fake-shell.js';

vi.mock('../src/shell/index.js', () => import('./fake-shell.js'));

beforeEach(resetShell);

const task = { path: '/a/b c.wav', lang: 'Haitian Creole', output: 'srt' };
const config = { device: 'CPU', model: 'Base' };

it.each([
  ['start', [], ['start']],
  ['stop', [], ['stop']],
  ['createTask', [task], ['create', task]],
  ['removeTask', [7], ['delete', { id: 7 }]],
  ['refresh', [], ['get_tasks']],
  ['cleanTasks', [], ['clean']],
  ['readConfig', [], ['read_config']],
  ['saveConfig', [config], ['save_config', { config }]],
  ['exit', [], ['exit']],
  ['getGpuDevices', [], ['get_gpu_devices']],
  ['openInExplorer', ['/a/b'], ['open_in_explorer', { path: '/a/b' }]],
  ['openUrl', ['https://example.org'], ['open_url', { url: 'https://example.org' }]],
])('%s invokes its command with its arguments', async (wrapper, args, expected) => {
  await commands[wrapper](...args);
  expect(invoked()).toEqual([expected]);
});

it('hands back the invoke promise, rejection included', async () => {
  invoke.mockReturnValueOnce(Promise.reject('no such task'));
  await expect(commands.removeTask(1)).rejects.toBe('no such task');
});
