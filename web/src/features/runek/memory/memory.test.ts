import { describe, expect, it } from 'vitest';
import { filterChips, forgetCount, listGroups, memoryDate, originKey, restorable, type MemoryEntry, type MemorySummary } from './memory';

const entry = (id: string, content: string, category = 'identity', extra: Partial<MemoryEntry> = {}): MemoryEntry => ({
  id,
  content,
  category,
  importance: 'medium',
  ...extra,
});
const summary: MemorySummary = {
  active: [
    { category: 'moments', memories: [entry('m1', 'Hiking in the Alps', 'moments')] },
    { category: 'identity', memories: [entry('i1', 'Called Sam'), entry('i2', 'Born in Kiel')] },
    { category: 'style', memories: [] },
  ],
  history: [entry('h1', 'Lives in Hamburg', 'identity', { status: 'expired' })],
};

describe('origin of a fact', () => {
  it.each([
    [{ source: 'dreamed_past' }, 'dreamedPast'],
    [{ source: 'dreamed', provenance: { source_kind: 'import' } }, 'dreamed'],
    [{ source: 'dreamed_merge' }, 'dreamed'],
    [{ source: 'chat', provenance: { source_kind: 'import' } }, 'import'],
    [{ source: 'manual' }, 'manual'],
    [{ source: 'chat', provenance: { source_kind: '' } }, 'chat'],
    [{ source: 'voice' }, 'unknown'],
    [{}, 'unknown'],
  ])('%j -> %s', (value, key) => {
    expect(originKey(value)).toBe(key);
  });
});

describe('chips and rows', () => {
  it.each([
    [0, ['all:3', 'identity:2', 'moments:1', 'history:1']],
    [2, ['all:3', 'identity:2', 'moments:1', 'learned:2', 'history:1']],
  ])('with %i accepted style preferences', (learned, chips) => {
    expect(filterChips(summary, learned).map((c) => `${c.filter}:${c.count}`)).toEqual(chips);
  });

  it('has no history chip without history', () => {
    expect(filterChips({ active: [], history: [] }, 0).map((c) => c.filter)).toEqual(['all']);
  });

  it.each([
    [
      'all',
      '',
      [
        ['identity', 'i1,i2'],
        ['moments', 'm1'],
      ],
    ],
    ['all', '  SAM ', [['identity', 'i1']]],
    ['identity', '', [[null, 'i1,i2']]],
    ['moments', 'sam', []],
    ['history', '', [[null, 'h1']]],
    ['history', 'kiel', []],
    ['learned', '', []],
  ] as const)('filter %s, search %j', (filter, search, groups) => {
    expect(listGroups(summary, filter, search).map((g) => [g.category, g.entries.map((e) => e.id).join(',')])).toEqual(groups);
  });
});

describe('forget and restore rules', () => {
  it.each([
    [{ memories: 1, import_items: 2, promotion_candidates: 1 }, 4],
    [{ memories: 1, odd: 'x' as unknown as number }, 1],
    [{}, 0],
    [undefined, 0],
  ])('counts %j add up to %i', (counts, total) => {
    expect(forgetCount(counts)).toBe(total);
  });

  it.each([
    ['expired', true],
    ['archived', true],
    ['superseded', false],
    [undefined, false],
  ])('status %s restorable: %s', (status, allowed) => {
    expect(restorable(entry('x', 'y', 'identity', { status }))).toBe(allowed);
  });
});

describe('memory dates', () => {
  it.each([
    ['2026-06-30', '30 Jun 2026'],
    ['2026-10-12T09:00:00Z', '12 Oct 2026'],
    ['soon', 'soon'],
    ['', ''],
    [null, ''],
  ])('%j -> %j', (value, shown) => {
    expect(memoryDate(value, 'en-GB')).toBe(shown);
  });
});
