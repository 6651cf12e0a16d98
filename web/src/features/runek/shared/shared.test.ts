import { beforeEach, describe, expect, it } from 'vitest';
import { i18n } from '../../../lib/i18n/i18n';
import { groupKnowledge, withoutSeen, type RunekNow } from '../tabs/OverviewTab';
import { jobLabel, plainGist, relativeTime, statusText, viewTargetArea } from './display';
import { readActiveTab } from './storage';

describe('remembered tab', () => {
  beforeEach(() => window.localStorage.clear());
  it.each<[string | null, string, string | null]>([
    [null, 'jetzt', null],
    ['wiki', 'wiki', 'wiki'],
    ['verlauf', 'wiki', 'wiki'],
    ['aktivitaet', 'betrieb', 'betrieb'],
    ['automationen', 'betrieb', 'betrieb'],
    ['anything', 'jetzt', 'jetzt'],
  ])('stored %s opens %s', (stored, tab, written) => {
    if (stored !== null) window.localStorage.setItem('runek_active_tab', stored);
    expect(readActiveTab()).toBe(tab);
    expect(window.localStorage.getItem('runek_active_tab')).toBe(written);
  });
});

describe('display rules', () => {
  const now = Date.parse('2027-01-10T12:00:00Z');
  it.each<[string, string]>([
    ['2027-01-10T11:59:30Z', 'now'],
    ['2027-01-10T11:55:00Z', '5 min ago'],
    ['2027-01-10T09:00:00Z', '3 hr ago'],
    ['2027-01-08T12:00:00Z', '2 days ago'],
    ['2026-12-27T12:00:00Z', '2 wk ago'],
    ['2026-10-10T12:00:00Z', '3 mo ago'],
    ['not a time', 'not a time'],
    ['', ''],
  ])('shows %s as %s', (time, text) => {
    expect(relativeTime(time, 'en', now).replace(/\./g, '')).toBe(text);
  });

  it.each<[string, string]>([
    ['## Result\n**Air** beats _ground_', 'Result Air beats ground'],
    ['- [x] done\n- item\n1. first', 'done item first'],
    ['| Bed | Plant |\n|---|---|\n| 1 | Beans |', 'Bed · Plant 1 · Beans'],
    ['> quoted `code` and [a link](https://x) and [[Page]] ![img](p.png)', 'quoted code and a link and Page img'],
    ['```\ncode\n```\n---\nend', 'code end'],
  ])('reduces %j to plain text', (markdown, text) => {
    expect(plainGist(markdown)).toBe(text);
  });

  it('names jobs through their older identifiers and falls back to the generic name', () => {
    const t = i18n.getFixedT('en');
    i18n.addResource('en', 'translation', 'automations.steps.memory_lifecycle_dream', 'Dreaming');
    expect(jobLabel(t, 'qel-memory-dreaming')).toBe('Dreaming');
    expect(jobLabel(t, 'something-else')).toBe('Background task');
    expect(statusText(t, 'some_new_state')).toBe('some new state');
    expect(statusText(t, 'delivery_paused')).toBe('Paused');
  });

  it.each<[object | null, string | null]>([
    [{ kind: 'view', view: 'yeltrane' }, 'travel'],
    [{ kind: 'view', view: 'seskar' }, 'seskar'],
    [{ kind: 'view', view: 'calendar' }, null],
    [{ kind: 'item', view: 'seskar' }, null],
    [null, null],
  ])('a work item target %j opens %s', (target, area) => {
    expect(viewTargetArea(target as never)).toBe(area);
  });
});

describe('new knowledge', () => {
  const now: RunekNow = {
    approvals: { total: 0, by_kind: {} },
    work: { items: [] },
    new_knowledge: {
      total: 7,
      by_area: { seskar: 5, fenwrix: 1 },
      items: [
        { id: 'a', area: 'seskar', title: 'A', gist: '', created_at: '2027-01-10T10:00:00Z' },
        { id: 'b', area: 'seskar', title: 'B', gist: '', created_at: '2027-01-10T09:00:00Z' },
        { id: 'c', area: 'fenwrix', title: 'C', gist: '', created_at: '2027-01-10T11:00:00Z' },
        { id: 'd', area: 'journal', title: 'D', gist: '', created_at: '2027-01-09T11:00:00Z' },
      ],
    },
  };
  it('groups by area, newest group first, counting at least the listed items', () => {
    expect(groupKnowledge(now.new_knowledge).map((g) => [g.area, g.count, g.items.length])).toEqual([
      ['fenwrix', 1, 1],
      ['seskar', 5, 2],
      ['journal', 1, 1],
    ]);
  });
  it('drops seen items and lowers the counts, never below zero', () => {
    const after = withoutSeen(now, ['a', 'b', 'd']);
    expect(after.new_knowledge.items.map((i) => i.id)).toEqual(['c']);
    expect(after.new_knowledge.by_area).toEqual({ seskar: 3, fenwrix: 1, journal: 0 });
    expect(after.new_knowledge.total).toBe(4);
    expect(withoutSeen({ ...now, new_knowledge: { ...now.new_knowledge, total: 1 } }, ['a', 'b']).new_knowledge.total).toBe(0);
  });
});
