import { expect, it } from 'vitest';
import { formatDuration } from '../src/format.js';

it.each([
  [0, '00:00'],
  [59, '00:59'],
  [60, '01:00'],
  [75, '01:15'],
  [3600, '60:00'],
  [3725, '62:05'],
  [6000, '100:00'],
])('formatDuration(%i) reads %s', (seconds, text) => {
  expect(formatDuration(seconds)).toBe(text);
});
