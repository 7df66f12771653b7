import { flushPromises } from '@vue/test-utils';
import { expect, it } from 'vitest';
import { confirm } from '../src/confirm.js';

const box = () => document.body.querySelector('.leading-10');
const press = (name) => document.body.querySelector(`button.${name}`).click();

it.each([
  ['yes', true],
  ['no', false],
])('pressing %s removes the box and answers %s', async (button, answer) => {
  const answered = confirm('Are you sure you want to delete?');
  expect(box().textContent).toBe('Are you sure you want to delete?');
  expect([...document.body.querySelectorAll('button')].map((b) => b.textContent.trim())).toEqual(['Yes', 'No']);
  press(button);
  await expect(answered).resolves.toBe(answer);
  expect(box()).toBeNull();
  expect(document.body.children.length).toBe(0);
});

it('a second call takes over the shown box; the first never settles', async () => {
  let first = 'unsettled';
  confirm('Are you sure you want to delete?').then((v) => (first = v));
  const second = confirm('Are you sure you want to delete all tasks?');
  await flushPromises();
  expect(document.body.querySelectorAll('.leading-10').length).toBe(1);
  expect(box().textContent).toBe('Are you sure you want to delete all tasks?');
  press('yes');
  await expect(second).resolves.toBe(true);
  await flushPromises();
  expect(first).toBe('unsettled');
  expect(box()).toBeNull();
});
