import { describe, expect, it } from 'vitest';
import { i18n } from '../lib/i18n/i18n';
import shellDe from '../lib/i18n/tables/de.json';
import shellEn from '../lib/i18n/tables/en.json';

type Table = Record<string, unknown>;

const areaTables = import.meta.glob<Table>('../features/*/texts/*.json', { eager: true, import: 'default' });

function keys(table: Table, prefix = ''): string[] {
  return Object.entries(table).flatMap(([key, value]) =>
    value && typeof value === 'object' && !Array.isArray(value) ? keys(value as Table, `${prefix}${key}.`) : [`${prefix}${key}`],
  );
}

describe('text tables', () => {
  // A key held by two tables is decided by the merge order, so one of the two texts silently never shows.
  it.each([
    ['en', shellEn],
    ['de', shellDe],
  ])('each %s text lives in one table only', (language, shell) => {
    const owners = new Map<string, string[]>();
    const tables: Array<[string, Table]> = [['lib/i18n/tables', shell as Table]];
    for (const [path, table] of Object.entries(areaTables)) if (path.endsWith(`/${language}.json`)) tables.push([path, table]);
    for (const [name, table] of tables) for (const key of keys(table)) owners.set(key, [...(owners.get(key) ?? []), name]);
    expect([...owners].filter(([, names]) => names.length > 1)).toEqual([]);
  });

  // A German start loads no English before its first render, so German must never need the fallback.
  it('each area holds the same keys in both languages', () => {
    const byArea = new Map<string, Record<string, string[]>>();
    for (const [path, table] of Object.entries(areaTables)) {
      const [, area, language] = /features\/([^/]+)\/texts\/(\w+)\.json$/.exec(path) ?? [];
      byArea.set(area, { ...byArea.get(area), [language]: keys(table).sort() });
    }
    for (const [area, { en, de }] of byArea) expect({ area, keys: de }).toEqual({ area, keys: en });
  });

  it('the memory categories read as the import dialog and the memory tab name them', () => {
    const t = i18n.getFixedT('de');
    expect(['identity', 'style', 'bond', 'moments', 'preferences'].map((c) => t(`shell.runek.meta.memoryCategories.${c}`))).toEqual([
      'Identität',
      'Stil',
      'Bindung',
      'Momente',
      'Vorlieben',
    ]);
  });
});
