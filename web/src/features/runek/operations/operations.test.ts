import { describe, expect, it } from 'vitest';
import { balanceView, breakdownRows, costCell, dayGroups, healthState, sparkline } from './operations';

describe('health state', () => {
  const base = { failedItems: 0, overview: { operation_state: 'ok', coverage: { state: 'complete' } }, overviewFailed: false, nowFailed: false };
  it.each([
    ['failed items win over a failed overview', { failedItems: 1, overview: null, overviewFailed: true }, 'error'],
    ['the overview reports an error', { overview: { operation_state: 'error', coverage: { state: 'unavailable' } } }, 'error'],
    ['overview failed without data', { overview: null, overviewFailed: true }, 'unknown'],
    ['overview failed with older data kept', { overviewFailed: true }, 'ok'],
    ['now record failed', { nowFailed: true }, 'unknown'],
    ['coverage unavailable', { overview: { operation_state: 'attention', coverage: { state: 'unavailable' } } }, 'unknown'],
    ['attention', { overview: { operation_state: 'attention' } }, 'attention'],
    ['partial coverage', { overview: { coverage: { state: 'partial' } } }, 'attention'],
    ['operation state unknown', { overview: { operation_state: 'unknown' } }, 'unobserved'],
    ['coverage disabled', { overview: { coverage: { state: 'disabled' } } }, 'unobserved'],
    ['all fine', {}, 'ok'],
  ])('%s', (_name, over, state) => {
    expect(healthState({ ...base, ...over })).toBe(state);
  });
});

describe('balance', () => {
  it.each([
    ['no answer', null, { kind: 'unavailable' }],
    ['not ok', { ok: false, limit: 10, remaining: 5 }, { kind: 'unavailable' }],
    ['no limit', { ok: true, limit: null, usage: 3.5 }, { kind: 'unlimited', usage: 3.5 }],
    ['half left', { ok: true, limit: 20, remaining: 10 }, { kind: 'limited', remaining: 10, limit: 20, percent: 50 }],
    ['limit 0 draws an empty bar', { ok: true, limit: 0, remaining: 0 }, { kind: 'limited', remaining: 0, limit: 0, percent: 0 }],
    ['limit 0 with something left', { ok: true, limit: 0, remaining: 3 }, { kind: 'limited', remaining: 3, limit: 0, percent: 0 }],
    ['more than the limit is clamped', { ok: true, limit: 10, remaining: 15 }, { kind: 'limited', remaining: 15, limit: 10, percent: 100 }],
    ['overdrawn is clamped', { ok: true, limit: 10, remaining: -2 }, { kind: 'limited', remaining: -2, limit: 10, percent: 0 }],
  ])('%s', (_name, record, view) => {
    expect(balanceView(record)).toEqual(view);
  });
});

describe('sparkline', () => {
  it.each([
    ['one point', [{ cost: 1 }]],
    ['all zero', [{ cost: 0 }, { cost: 0 }]],
  ])('%s draws nothing', (_name, points) => {
    expect(sparkline(points)).toBeNull();
  });

  it('spreads points over 240 × 36 and marks days with unknown calls', () => {
    expect(sparkline([{ cost: 0 }, { cost: 2, unknown_calls: 1 }, { cost: 1 }])).toEqual([
      { x: 0, y: 34, unknown: false },
      { x: 120, y: 2, unknown: true },
      { x: 240, y: 18, unknown: false },
    ]);
  });
});

describe('cost rows', () => {
  it('keeps rows with calls or unknown cost, dearest first', () => {
    const rows = breakdownRows([
      { key: 'a', calls: 2, cost: 1 },
      { key: 'b', calls: 0, cost_coverage: 'unknown' },
      { key: 'c', calls: 0, known_cost: 0 },
      { key: 'd', calls: 1, known_cost: 3, cost: 9 },
    ]);
    expect(rows.map((r) => r.key)).toEqual(['d', 'a', 'b']);
  });

  it.each([
    [{ key: 'x', cost_coverage: 'unknown', known_cost: 5 }, { kind: 'unknown' }],
    [{ key: 'x', cost_coverage: 'free' }, { kind: 'free' }],
    [
      { key: 'x', cost_coverage: 'partial', known_cost: 1.5 },
      { kind: 'amount', amount: 1.5, partial: true },
    ],
    [
      { key: 'x', cost: 2 },
      { kind: 'amount', amount: 2, partial: false },
    ],
  ])('cell of %j', (entry, cell) => {
    expect(costCell(entry)).toEqual(cell);
  });
});

describe('activity days', () => {
  it('splits at local midnight and keeps arrival order', () => {
    const now = new Date(2026, 4, 2, 0, 30);
    const at = (d: number, h: number, m: number) => new Date(2026, 4, d, h, m).toISOString();
    const groups = dayGroups(
      [
        { created_at: at(2, 0, 10) },
        { created_at: at(1, 23, 50) },
        { created_at: 'later' },
        { created_at: at(2, 0, 5) },
        { created_at: at(29, 9, 0).replace('-05-29', '-04-29') },
      ],
      now,
    );
    expect(groups.map((g) => [g.day, g.events.length])).toEqual([
      ['today', 2],
      ['yesterday', 1],
      ['undated', 1],
      ['2026-04-29', 1],
    ]);
  });
});
