import { expect, it } from 'vitest';
import { timeText } from './timeText';

it.each<[string, string, string]>([
  ['2026-12-18', 'en', '18 Dec 2026'],
  ['2026-12-18', 'de', '18.12.2026'],
  ['2026-12-18T09:05:00', 'en', '18 Dec 2026, 09:05'],
  ['2026-12-18T09:05', 'de', '18.12.2026, 09:05'],
  ['tomorrow', 'en', 'tomorrow'],
  ['2026-13-45T99:00', 'en', '2026-13-45T99:00'],
  ['', 'de', ''],
])('%s in %s reads %s', (value, language, expected) => {
  expect(timeText(value, language)).toBe(expected);
});

it('writes seconds only when asked', () => {
  expect(timeText('2026-12-18T09:05:07', 'en', { seconds: true })).toBe('18 Dec 2026, 09:05:07');
});
