// A refresh of 5,000 rows in jsdom: get_tasks answers at once; timed from the "task/updated" event
// until the table holds the rows. Prints min / median / max over the runs.
import { flushPromises, mount } from '@vue/test-utils';
import { expect, it, vi } from 'vitest';
import App from '../src/App.vue';
import { answer, fire, resetShell } from '../tests/fake-shell.js';

vi.mock('../src/shell/index.js', () => import('../tests/fake-shell.js'));

const ROWS = 5000;
const RUNS = 10;
let round = 0;
const tasks = () => {
  round += 1;
  return Array.from({ length: ROWS }, (_, i) => ({
    id: i + 1,
    name: `recording-${round}-${i}.wav`,
    path: `/home/user/audio/recording-${round}-${i}.wav`,
    lang: 'auto',
    duration: i,
    output: 'srt',
    status: i % 3 ? 'Wait' : 'Done',
  }));
};

async function refreshWith(list) {
  answer('get_tasks', () => list);
  const begin = performance.now();
  await fire('task/updated', null);
  await flushPromises();
  const ms = performance.now() - begin;
  // The body holds only the rows near its view.
  expect(document.querySelector('tbody tr td:nth-child(2)')?.textContent ?? null).toBe(list[0]?.name ?? null);
  return ms;
}

function report(name, times) {
  const sorted = [...times].sort((a, b) => a - b);
  const f = (ms) => `${ms.toFixed(0)} ms`;
  console.log(`${name}: min ${f(sorted[0])}, median ${f(sorted[sorted.length >> 1])}, max ${f(sorted.at(-1))} (${RUNS} runs, jsdom)`);
}

it(`refresh of ${ROWS} rows`, async () => {
  resetShell();
  const wrapper = mount(App, { attachTo: document.body });
  const intoEmpty = [];
  const overShown = [];
  await refreshWith(tasks()); // warm-up
  for (let run = 0; run < RUNS; run += 1) {
    await refreshWith([]);
    intoEmpty.push(await refreshWith(tasks()));
    overShown.push(await refreshWith(tasks()));
  }
  report(`into an empty table`, intoEmpty);
  report(`over ${ROWS} shown rows (same ids, new values)`, overShown);
  wrapper.unmount();
}, 600000);
