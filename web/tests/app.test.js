import { flushPromises, mount } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { nextTick } from 'vue';
import App from '../src/App.vue';
import { answer, deferred, dialog, fire, invoked, registered, resetShell } from './fake-shell.js';

vi.mock('../src/shell/index.js', () => import('./fake-shell.js'));

const task = (id, name, status = 'Wait') => ({
  id, name, path: `/music/${name}`, lang: 'auto', duration: 75, output: 'txt', status,
});
const tasks = [task(7, 'a.mp3', 'Pending'), task(8, 'b.wav'), task(9, 'c.mp3')];

let wrapper, errors;
const $ = (selector) => document.body.querySelector(selector);
const $$ = (selector) => [...document.body.querySelectorAll(selector)];
const texts = (selector) => $$(selector).map((e) => e.textContent.trim());
const click = (el, init = {}) => el.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, ...init }));
const rightClick = (el, x, y) =>
  el.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: x, clientY: y }));
const rowEls = () => $$('tbody tr');
const toolbar = async (action) => {
  click($(`.toolbar a.${action}`));
  await flushPromises();
};
const statusLine = () => $('.text-neutral-500').textContent;
const overlayText = () => $$('.fixed p').map((p) => p.textContent)[0] ?? null;

async function showRows(list = tasks) {
  answer('get_tasks', () => list);
  await fire('task/updated', null);
  await flushPromises();
}

beforeEach(() => {
  resetShell();
  errors = [];
  wrapper = mount(App, { attachTo: document.body, global: { config: { errorHandler: (e) => errors.push(e) } } });
});
afterEach(() => {
  wrapper.unmount();
  document.body.innerHTML = '';
  vi.useRealTimers();
});

it('on mounting suppresses the context menu and listens to the six events and drops; the table starts empty', () => {
  expect(registered).toEqual([
    'task/changed', 'task/deleted', 'task/updated', 'model/downloading', 'model/error', 'model/downloaded',
    'window/file-drop',
  ]);
  const menuEvent = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
  document.body.dispatchEvent(menuEvent);
  expect(menuEvent.defaultPrevented).toBe(true);
  expect(invoked()).toEqual([]);
  expect($('table')).toBeNull();
  expect($('.empty-list').textContent.trim()).toBe('Click or drag and drop files here');
  expect(texts('.toolbar a')).toEqual(['Open', 'Start', 'Clear', 'Setting', 'About']);
  expect(statusLine()).toBe('Ready');
});

it('numbers rows by position and follows task/changed and task/deleted by id; unknown ids change nothing', async () => {
  await showRows();
  expect(texts('thead th')).toEqual(['Id', 'Name', 'Duration', 'Status', 'Path']);
  await fire('task/deleted', { id: 7 });
  await fire('task/deleted', { id: 99 });
  await fire('task/changed', { item: { ...task(98, 'gone.mp3'), status: 'Done' } });
  await fire('task/changed', { item: { ...task(9, 'renamed.mp3'), status: 'Pending' } });
  await nextTick();
  expect(rowEls().map((tr) => [...tr.cells].map((td) => td.textContent))).toEqual([
    ['1', 'b.wav', '01:15', 'Wait', '/music/b.wav'],
    ['2', 'c.mp3', '01:15', 'Pending', '/music/c.mp3'],
  ]);
  expect(rowEls()[1].cells[3].classList.contains('text-green-500')).toBe(true);
  expect(rowEls()[0].cells[3].classList.contains('text-green-500')).toBe(false);
});

it.each([
  [['/a.mp3', '/b.WAV', '/c.txt'], ['/a.mp3']],
  [['/b.WAV'], []],
  [['/x.wav', '/y.mp3', '/z.mp3.bak'], ['/x.wav', '/y.mp3']],
])('a drop of %j adds %j', async (dropped, added) => {
  await fire('window/file-drop', dropped);
  await nextTick();
  if (!added.length) {
    expect($('h2')).toBeNull();
    return;
  }
  expect(texts('h2')).toEqual(['New']);
  click($('button.ok'));
  await flushPromises();
  expect(invoked()).toEqual([
    ...added.map((path) => ['create', { path, lang: 'auto', output: 'txt' }]),
    ['get_tasks'],
  ]);
  expect($('h2')).toBeNull();
});

it.each([
  [null, []],
  ['/one.wav', ['/one.wav']],
  [['/one.wav', '/two.mp3'], ['/one.wav', '/two.mp3']],
])('Open answered %j adds %j', async (chosen, added) => {
  dialog.open.mockResolvedValue(chosen);
  await toolbar('open');
  expect(dialog.open.mock.calls).toEqual([[{ multiple: true, filters: [{ name: 'Audio', extensions: ['wav', 'mp3'] }] }]]);
  expect(texts('h2')).toEqual(added.length ? ['New'] : []);
  if (!added.length) return;
  click($('button.ok'));
  await flushPromises();
  expect(invoked().map(([cmd, args]) => (cmd === 'create' ? args.path : cmd))).toEqual([...added, 'get_tasks']);
});

it("New's OK ignores presses while its files are being added", async () => {
  const answers = [deferred(), deferred()];
  answer('create', () => answers[invoked().filter(([cmd]) => cmd === 'create').length - 1].promise);
  await fire('window/file-drop', ['/x.wav', '/y.mp3']);
  await nextTick();
  click($('button.ok'));
  click($('button.ok'));
  await flushPromises();
  expect(invoked()).toEqual([['create', { path: '/x.wav', lang: 'auto', output: 'txt' }]]);
  answers[0].resolve(null);
  await flushPromises();
  click($('button.ok'));
  answers[1].resolve(null);
  await flushPromises();
  expect(invoked().map(([cmd, args]) => (args ? `${cmd} ${args.path}` : cmd))).toEqual([
    'create /x.wav', 'create /y.mp3', 'get_tasks',
  ]);
  expect($('h2')).toBeNull();
});

it.each([
  ['a drop', async () => fire('window/file-drop', ['/b.wav'])],
  ['an Open', async () => {
    dialog.open.mockResolvedValue(['/b.wav']);
    await toolbar('open');
  }],
])("New's OK after %s replaced the files being added runs its own flow once the running one ended", async (_, replace) => {
  const held = { '/a.wav': deferred(), '/b.wav': deferred() };
  answer('create', ({ path }) => held[path].promise);
  const calls = () => invoked().map(([cmd, args]) => (args ? `${cmd} ${args.path} ${args.lang} ${args.output}` : cmd));
  await fire('window/file-drop', ['/a.wav']);
  await nextTick();
  click($('button.ok'));
  await replace();
  await nextTick();
  expect(texts('h2')).toEqual(['New']);
  $('select.output').value = 'srt';
  $('select.output').dispatchEvent(new Event('change'));
  click($('button.ok'));
  click($('button.ok'));
  await flushPromises();
  expect(calls()).toEqual(['create /a.wav auto txt']);
  held['/a.wav'].resolve(null);
  await flushPromises();
  expect(calls()).toEqual(['create /a.wav auto txt', 'get_tasks', 'create /b.wav auto srt']);
  expect(texts('h2')).toEqual(['New']);
  held['/b.wav'].resolve(null);
  await flushPromises();
  expect(calls()).toEqual(['create /a.wav auto txt', 'get_tasks', 'create /b.wav auto srt', 'get_tasks']);
  expect($('h2')).toBeNull();
});

it('files dropped while a flow runs keep New shown after it, for their own OK', async () => {
  const held = deferred();
  answer('create', ({ path }) => (path === '/a.wav' ? held.promise : null));
  await fire('window/file-drop', ['/a.wav']);
  await nextTick();
  click($('button.ok'));
  await fire('window/file-drop', ['/b.wav']);
  held.resolve(null);
  await flushPromises();
  expect(texts('h2')).toEqual(['New']);
  click($('button.ok'));
  await flushPromises();
  expect(invoked().map(([cmd, args]) => (args ? `${cmd} ${args.path}` : cmd))).toEqual([
    'create /a.wav', 'get_tasks', 'create /b.wav', 'get_tasks',
  ]);
  expect($('h2')).toBeNull();
});

it('a rejected create ends the flow with New shown; a later OK runs it again', async () => {
  answer('create', ({ path }) => (path === '/y.mp3' ? Promise.reject('unsupported audio') : null));
  await fire('window/file-drop', ['/x.wav', '/y.mp3', '/z.wav']);
  await nextTick();
  click($('button.ok'));
  await flushPromises();
  expect(errors).toEqual(['unsupported audio']);
  expect(texts('h2')).toEqual(['New']);
  click($('button.ok'));
  await flushPromises();
  expect(invoked().map(([cmd, args]) => `${cmd} ${args.path}`)).toEqual([
    'create /x.wav', 'create /y.mp3', 'create /x.wav', 'create /y.mp3',
  ]);
});

it('a right click opens the menu on its row; a left click moves the selection; the header clears both', async () => {
  await showRows();
  const [first, second] = rowEls();
  rightClick(first, 40, 60);
  await nextTick();
  expect($('.context-menu').style.left).toBe('40px');
  expect($('.context-menu').style.top).toBe('60px');
  expect(texts('.context-menu li')).toEqual(['Open', 'Delete', 'Property']);
  expect($$('tr.selected')).toHaveLength(0);
  click(second);
  await nextTick();
  expect(rowEls().map((tr) => tr.classList.contains('selected'))).toEqual([false, true, false]);
  expect($('.context-menu')).not.toBeNull();
  click($('thead th'));
  await nextTick();
  expect($('.context-menu')).toBeNull();
  expect($$('tr.selected')).toHaveLength(0);
});

it.each([
  ['open', [['open_in_explorer', { path: '/music/a.mp3' }]], []],
  ['property', [], ['Property']],
])('menu %s acts on the right-clicked row, not the selected one', async (entry, commands, dialogs) => {
  await showRows();
  const [first, second] = rowEls();
  rightClick(first, 10, 10);
  await nextTick();
  click(second);
  await nextTick();
  click($(`.context-menu li.${entry}`));
  await flushPromises();
  expect($('.context-menu')).toBeNull();
  expect($$('tr.selected')).toHaveLength(0);
  expect(invoked().slice(1)).toEqual(commands);
  expect(texts('h2')).toEqual(dialogs);
  if (entry === 'property') expect(texts('.fixed p')[0]).toBe('Name: a.mp3');
});

it.each([
  ['delete', 'Are you sure you want to delete?', 'yes', [['delete', { id: 7 }]]],
  ['delete', 'Are you sure you want to delete?', 'no', []],
  ['clear', 'Are you sure you want to delete all tasks?', 'yes', [['clean']]],
  ['clear', 'Are you sure you want to delete all tasks?', 'no', []],
])('%s asks %j; %s invokes %j and the rows stay until an event', async (action, message, button, commands) => {
  await showRows();
  if (action === 'delete') {
    rightClick(rowEls()[0], 10, 10);
    await nextTick();
    click($('.context-menu li.delete'));
  } else {
    click($('.toolbar a.clear'));
  }
  await nextTick();
  expect($('.context-menu')).toBeNull();
  expect($('.leading-10').textContent).toBe(message);
  click($(`button.${button}`));
  await flushPromises();
  expect($('.leading-10')).toBeNull();
  expect(invoked().slice(1)).toEqual(commands);
  expect(rowEls().map((tr) => tr.cells[1].textContent)).toEqual(['a.mp3', 'b.wav', 'c.mp3']);
});

it.each([
  ['start', [['start']], []],
  ['setting', [['read_config'], ['get_gpu_devices']], ['Setting']],
  ['about', [], ['About']],
])('toolbar %s invokes %j and shows %j', async (action, commands, dialogs) => {
  await toolbar(action);
  expect(invoked()).toEqual(commands);
  expect(texts('h2')).toEqual(dialogs);
});

it('model/error keeps the overlay 5 s; the status line keeps the text', async () => {
  vi.useFakeTimers();
  await fire('model/downloading', null);
  await nextTick();
  expect([overlayText(), statusLine()]).toEqual(['Downloading model...', 'Downloading model...']);
  await fire('model/error', null);
  vi.advanceTimersByTime(4999);
  await nextTick();
  expect(overlayText()).toBe('An error occurred while downloading the model');
  vi.advanceTimersByTime(1);
  await nextTick();
  expect(overlayText()).toBeNull();
  expect(statusLine()).toBe('An error occurred while downloading the model');
  expect(invoked()).toEqual([]);
});

it('model/downloaded hides the overlay after 1.5 s, then invokes start', async () => {
  vi.useFakeTimers();
  await fire('model/downloading', null);
  await fire('model/downloaded', null);
  vi.advanceTimersByTime(1499);
  await nextTick();
  expect([overlayText(), invoked()]).toEqual(['Model download successful', []]);
  vi.advanceTimersByTime(1);
  await nextTick();
  expect([overlayText(), invoked(), statusLine()]).toEqual([null, [['start']], 'Model download successful']);
});

it.each([['model/error'], ['model/downloaded']])(
  'a new model/downloading cancels the timer of an earlier %s',
  async (earlier) => {
    vi.useFakeTimers();
    await fire('model/downloading', null);
    await fire(earlier, null);
    vi.advanceTimersByTime(1000);
    await fire('model/downloading', null);
    vi.advanceTimersByTime(60000);
    await nextTick();
    expect([overlayText(), invoked()]).toEqual(['Downloading model...', []]);
  },
);

const focusable = () => $$('*').filter((el) => el.tabIndex >= 0);
const keydown = (el, key) => {
  const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true });
  el.dispatchEvent(event);
  return event.defaultPrevented;
};

it('Tab reaches the five toolbar links and the empty-list link in document order, also behind New', async () => {
  const order = () => focusable().map((el) => (el.matches('select') ? `select.${el.classList[0]}` : el.textContent.trim()));
  const links = ['Open', 'Start', 'Clear', 'Setting', 'About', 'Click or drag and drop files here'];
  expect(order()).toEqual(links);
  await fire('window/file-drop', ['/a.wav']);
  await nextTick();
  expect(order()).toEqual([...links, 'select.lang', 'select.output', 'OK', 'Cancel']);
  for (const el of focusable()) {
    el.focus();
    expect(document.activeElement).toBe(el);
  }
  expect($$('.toolbar a, .empty-list').map((el) => el.getAttribute('role'))).toEqual(Array(6).fill('button'));
});

it.each(
  [
    ['.toolbar a.open', { opened: 1 }],
    ['.toolbar a.start', { invoked: [['start']] }],
    ['.toolbar a.clear', { asked: 'Are you sure you want to delete all tasks?' }],
    ['.toolbar a.setting', { invoked: [['read_config'], ['get_gpu_devices']], dialogs: ['Setting'] }],
    ['.toolbar a.about', { dialogs: ['About'] }],
    ['.empty-list', { opened: 1 }],
  ]
    .flatMap(([selector, effect]) => [[selector, 'Enter', effect], [selector, ' ', effect]])
    .concat([['.toolbar a.start', 'Escape', {}], ['.empty-list', 'a', {}]]),
)('%s with the focus: key %j does %j', async (selector, key, effect) => {
  dialog.open.mockResolvedValue(null);
  const el = $(selector);
  el.focus();
  const prevented = keydown(el, key);
  await flushPromises();
  const asked = $('.leading-10')?.textContent ?? null;
  if (asked) click($('button.no'));
  expect({ opened: dialog.open.mock.calls.length, invoked: invoked(), dialogs: texts('h2'), asked, prevented }).toEqual({
    opened: 0, invoked: [], dialogs: [], asked: null, ...effect, prevented: Object.keys(effect).length > 0,
  });
});

// Rows are 2rem high: the arithmetic follows the root font size, read at a resize.
describe.each([16, 20])('a table far longer than its body, root font %ipx', (rootFont) => {
  const ROW = 2 * rootFont; // px; the body's height here is the window's, 768 px
  const many = Array.from({ length: 5000 }, (_, i) => task(i + 1, `f${i + 1}.wav`));
  const body = () => $('tbody');
  const scrollTo = async (rowIndex) => {
    body().scrollTop = rowIndex * ROW;
    body().dispatchEvent(new Event('scroll'));
    await nextTick();
  };
  const numbers = () => rowEls().map((tr) => Number(tr.cells[0].textContent));
  const rowNamed = (name) => rowEls().find((tr) => tr.cells[1].textContent === name);

  beforeEach(async () => {
    document.documentElement.style.fontSize = `${rootFont}px`;
    window.dispatchEvent(new Event('resize'));
    await showRows(many);
  });
  afterEach(() => document.documentElement.style.removeProperty('font-size'));

  it('holds only the rows near the visible part, numbered by position, keeping the space of the others', async () => {
    expect(rowEls().length).toBeLessThan(60);
    for (const [at, shows] of [[0, 1], [2500, 2501], [4990, 5000]]) {
      await scrollTo(at);
      const n = numbers();
      expect(n).toEqual(Array.from({ length: n.length }, (_, i) => n[0] + i));
      expect(n[0]).toBeLessThanOrEqual(shows);
      expect(n.at(-1)).toBeGreaterThanOrEqual(Math.min(5000, shows + 768 / ROW));
      expect(rowEls().map((tr) => tr.cells[1].textContent)).toEqual(n.map((i) => `f${i}.wav`));
      const margin = (tr, side) => Number.parseFloat(tr.style[side] || '0');
      expect(margin(rowEls()[0], 'marginTop')).toBe((n[0] - 1) * ROW);
      expect(margin(rowEls().at(-1), 'marginBottom')).toBe((5000 - n.at(-1)) * ROW);
      expect(rowEls().slice(1, -1).every((tr) => !tr.style.marginTop && !tr.style.marginBottom)).toBe(true);
      expect(rowEls().every((tr) => tr.style.height === '2rem')).toBe(true);
    }
  });

  it('renumbers after deletes above and inside the view; fewer rows under a scrolled body still show', async () => {
    await scrollTo(2500);
    await fire('task/deleted', { id: 1 });
    await fire('task/deleted', { id: 2502 });
    await nextTick();
    expect(rowNamed('f2502.wav')).toBeUndefined();
    expect(rowNamed('f2503.wav').cells[0].textContent).toBe('2501');
    expect(rowNamed('f2501.wav').cells[0].textContent).toBe('2500');
    await showRows(many.slice(0, 10));
    expect(numbers()).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9, 10]);
  });

  it('keeps one selected row across scrolling it out of view and back', async () => {
    await scrollTo(1000);
    click(rowNamed('f1005.wav'));
    await scrollTo(3000);
    expect($$('tr.selected')).toHaveLength(0);
    click(rowNamed('f3005.wav'));
    await scrollTo(1000);
    expect($$('tr.selected')).toHaveLength(0);
    await scrollTo(3000);
    expect($$('tr.selected').map((tr) => tr.cells[1].textContent)).toEqual(['f3005.wav']);
    click($('thead th'));
    await nextTick();
    expect($$('tr.selected')).toHaveLength(0);
  });

  it.each([
    ['property', () => expect(texts('.fixed p')[0]).toBe('Name: f3001.wav')],
    ['delete', async () => {
      click($('button.yes'));
      await flushPromises();
      expect(invoked().at(-1)).toEqual(['delete', { id: 3001 }]);
    }],
  ])('menu %s acts on a row scrolled into view', async (entry, check) => {
    await scrollTo(2990);
    rightClick(rowNamed('f3001.wav'), 300, 200);
    await nextTick();
    expect([$('.context-menu').style.left, $('.context-menu').style.top]).toEqual(['300px', '200px']);
    click($(`.context-menu li.${entry}`));
    await flushPromises();
    await check();
  });

  it('shows the status a row got by task/changed while it was out of view', async () => {
    await fire('task/changed', { item: { ...many[3999], status: 'Pending' } });
    await fire('task/changed', { item: { ...many[4000], status: 'Pending' } });
    await fire('task/changed', { item: { ...many[4000], status: 'Done' } });
    await nextTick();
    expect(rowNamed('f4000.wav')).toBeUndefined();
    await scrollTo(3990);
    const status = (name) => rowNamed(name).cells[3];
    expect([status('f4000.wav').textContent, status('f4001.wav').textContent, status('f4002.wav').textContent])
      .toEqual(['Pending', 'Done', 'Wait']);
    expect(status('f4000.wav').classList.contains('text-green-500')).toBe(true);
    expect(status('f4001.wav').classList.contains('text-green-500')).toBe(false);
  });
});
