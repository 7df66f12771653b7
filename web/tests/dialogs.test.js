import { flushPromises, mount } from '@vue/test-utils';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import About from '../src/components/About.vue';
import DownloadOverlay from '../src/components/DownloadOverlay.vue';
import New from '../src/components/New.vue';
import Property from '../src/components/Property.vue';
import Setting from '../src/components/Setting.vue';
import { websiteUrl } from '../src/settings.js';
import { answer, deferred, invoked, resetShell } from './fake-shell.js';

vi.mock('../src/shell/index.js', () => import('./fake-shell.js'));

let wrapper;
const show = (component, options = {}) => (wrapper = mount(component, { attachTo: document.body, ...options }));
const $ = (selector) => document.body.querySelector(selector);
const texts = (selector) => [...document.body.querySelectorAll(selector)].map((e) => e.textContent.trim());
const choose = (selector, value) => {
  const select = $(selector);
  select.value = value;
  select.dispatchEvent(new Event('change'));
};

beforeEach(resetShell);
afterEach(() => {
  wrapper.unmount();
  document.body.innerHTML = '';
});

const row = { id: 4, name: 'talk.mp3', path: '/home/u/talk.mp3', lang: 'auto', duration: 75, output: 'srt', status: 'Done' };

it.each([
  ['New', New, {}, 'cancel'],
  ['Setting', Setting, {}, 'cancel'],
  ['About', About, {}, 'close'],
  ['Property', Property, { props: { item: row } }, 'close'],
])('the close icon of %s emits its event', async (title, component, options, event) => {
  show(component, options);
  expect($('h2').textContent).toBe(title);
  $('.close').dispatchEvent(new MouseEvent('click', { bubbles: true }));
  expect(Object.keys(wrapper.emitted())).toContain(event);
  expect(wrapper.emitted(event)).toHaveLength(1);
});

it('New offers Auto and the 112 languages, and the three outputs, starting at Auto and Plain Text', () => {
  show(New);
  const langs = [...$('select.lang').options];
  expect(langs).toHaveLength(113);
  expect([langs[0].textContent, langs[0].value]).toEqual(['Auto', 'auto']);
  expect(langs.slice(1).every((o) => o.value === o.textContent)).toBe(true);
  expect([langs[1].value, langs[35].value, langs[36].value, langs[112].value]).toEqual([
    'Afrikaans', 'Haitian', 'Haitian Creole', 'Yoruba',
  ]);
  expect([...$('select.output').options].map((o) => [o.textContent, o.value])).toEqual([
    ['Plain Text', 'txt'], ['SRT Subtitle', 'srt'], ['LRC Lyric', 'lrc'],
  ]);
  expect([$('select.lang').selectedOptions[0].textContent, $('select.output').selectedOptions[0].textContent]).toEqual([
    'Auto', 'Plain Text',
  ]);
  expect(texts('label')).toEqual(['Language:', 'Output:']);
});

it.each([
  [['Haitian Creole', 'srt'], { lang: 'Haitian Creole', output: 'srt' }],
  [['Haitian Creole', 'lrc', 'auto'], { lang: 'auto', output: 'lrc' }],
])('New hands over the chosen values %j', (choices, record) => {
  show(New);
  choose('select.lang', choices[0]);
  choose('select.output', choices[1]);
  if (choices[2]) choose('select.lang', choices[2]);
  $('button.ok').click();
  expect(wrapper.emitted('ok')).toEqual([[record]]);
  expect(invoked()).toEqual([]);
});

it.each([
  [{ device: 'GPU', model: 'Turbo' }, ['GPU', 'Turbo']],
  [{ device: 'NPU', model: 'Base' }, [undefined, 'Base']],
])('Setting shows CPU and Tiny, then the configuration %j', async (config, shownAfter) => {
  const read = deferred();
  answer('read_config', () => read.promise);
  show(Setting);
  const shownNow = () => [$('select.device').selectedOptions[0]?.value, $('select.model').selectedOptions[0]?.value];
  await flushPromises();
  expect(invoked()).toEqual([['read_config'], ['get_gpu_devices']]);
  expect(shownNow()).toEqual(['CPU', 'Tiny']);
  expect(texts('label')).toEqual(['Device:', 'Model:']);
  choose('select.model', 'Small');
  read.resolve(config);
  await flushPromises();
  expect(shownNow()).toEqual(shownAfter);
  $('button.ok').click();
  await flushPromises();
  expect(invoked()[2]).toEqual(['save_config', { config }]);
});

it.each([['resolve'], ['reject']])('Setting emits ok once save_config settles (%s)', async (settle) => {
  const save = deferred();
  answer('save_config', () => save.promise);
  show(Setting);
  await flushPromises();
  $('button.ok').click();
  await flushPromises();
  expect(wrapper.emitted('ok')).toBeUndefined();
  save[settle]('disk full');
  await flushPromises();
  expect(wrapper.emitted('ok')).toEqual([[]]);
});

it('Setting saves CPU and Tiny when read_config is rejected; Cancel saves nothing', async () => {
  answer('read_config', () => Promise.reject('no config'));
  const errors = [];
  show(Setting, { global: { config: { errorHandler: (e) => errors.push(e) } } });
  await flushPromises();
  expect(errors).toEqual(['no config']);
  $('button.cancel').click();
  expect(wrapper.emitted('cancel')).toHaveLength(1);
  $('button.ok').click();
  await flushPromises();
  expect(invoked().slice(2)).toEqual([['save_config', { config: { device: 'CPU', model: 'Tiny' } }]]);
});

it('About shows the version and opens the website on a click', () => {
  show(About);
  expect(texts('p')).toEqual(['Vocalith v1.2.0', websiteUrl]);
  $('a').click();
  expect(invoked()).toEqual([['open_url', { url: websiteUrl }]]);
  expect(wrapper.emitted('close')).toBeUndefined();
});

it('Property shows the five values as the task holds them', () => {
  show(Property, { props: { item: row } });
  expect(texts('p')).toEqual([
    'Name: talk.mp3', 'Duration: 01:15', 'Language: auto', 'Output: srt', 'Path: /home/u/talk.mp3',
  ]);
  expect(texts('p b')).toEqual(['Name:', 'Duration:', 'Language:', 'Output:', 'Path:']);
});

it.each([
  [undefined, 'Downloading model...'],
  ['Model download successful', 'Model download successful'],
])('DownloadOverlay with content %j reads %j', (content, text) => {
  show(DownloadOverlay, content ? { slots: { default: content } } : {});
  expect(texts('p')).toEqual([text]);
  expect($('h2')).toBeNull();
});
