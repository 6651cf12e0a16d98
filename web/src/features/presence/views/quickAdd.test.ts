import { describe, expect, it } from 'vitest';
import { parseQuickAdd } from './quickAdd';

const TODAY = new Date(2026, 2, 1);

describe('task quick-add', () => {
  it.each([
    ['Milch kaufen', { content: 'Milch kaufen', priority: 'medium', tags: [] }],
    ['Milch #einkauf, #haus. #einkauf !h', { content: 'Milch', priority: 'high', tags: ['einkauf', 'haus'] }],
    ['Steuer !niedrig @morgen', { content: 'Steuer', priority: 'low', tags: [], due_date: '2026-03-02' }],
    ['Arzt @12.3. !mittel', { content: 'Arzt', priority: 'medium', tags: [], due_date: '2026-03-12' }],
    ['Frist @2026-02-30 bleibt', { content: 'Frist @2026-02-30 bleibt', priority: 'medium', tags: [] }],
    ['!x bleibt # auch', { content: '!x bleibt # auch', priority: 'medium', tags: [] }],
  ])('%j', (text, expected) => {
    expect(parseQuickAdd(text, TODAY)).toEqual(expected);
  });
});
