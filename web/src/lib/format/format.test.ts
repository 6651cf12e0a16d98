import { expect, it } from 'vitest';
import { formatDayMonth } from './format';

it('reads service times as UTC', () => {
  expect(formatDayMonth('2026-03-01 18:30:00', 'en')).toBe('1 Mar');
  expect(formatDayMonth('2026-03-01 23:30:00', 'de')).toBe('1. März');
  expect(formatDayMonth('not a date', 'en')).toBe('');
});
