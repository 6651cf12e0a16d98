// What the memory tab reads from the summary, and the rules for its chips, rows and questions.

export const MEMORY_CATEGORIES = ['identity', 'style', 'preferences', 'bond', 'moments'] as const;
export const IMPORTANCE = ['low', 'medium', 'high', 'critical'] as const;

export interface MemoryEntry {
  id: string;
  content: string;
  category: string;
  importance: string;
  status?: string;
  source?: string;
  provenance?: { source_kind?: string; revision?: number; logical_id?: string; recorded_at?: string } | null;
  created_at?: string;
  valid_until?: string | null;
}

export interface MemorySummary {
  active: { category: string; memories: MemoryEntry[] }[];
  history: MemoryEntry[];
  counts?: { active?: number };
}

export type Filter = 'all' | 'learned' | 'history' | (typeof MEMORY_CATEGORIES)[number];

/** The origin key below shell.runek.memory.origin. */
export function originKey(entry: Pick<MemoryEntry, 'source' | 'provenance'>): string {
  const source = entry.source ?? '';
  if (source.startsWith('dreamed')) return source === 'dreamed_past' ? 'dreamedPast' : 'dreamed';
  const kind = entry.provenance?.source_kind || source;
  return kind === 'manual' || kind === 'import' || kind === 'chat' ? kind : 'unknown';
}

const matches = (entry: MemoryEntry, search: string) => !search || entry.content.toLowerCase().includes(search);

/** Filter chips with counts, in display order. */
export function filterChips(summary: MemorySummary, learnedCount: number): { filter: Filter; count: number }[] {
  const chips: { filter: Filter; count: number }[] = [{ filter: 'all', count: summary.active.reduce((n, g) => n + g.memories.length, 0) }];
  for (const category of MEMORY_CATEGORIES) {
    const count = summary.active.filter((g) => g.category === category).reduce((n, g) => n + g.memories.length, 0);
    if (count > 0) chips.push({ filter: category, count });
  }
  if (learnedCount > 0) chips.push({ filter: 'learned', count: learnedCount });
  if (summary.history.length > 0) chips.push({ filter: 'history', count: summary.history.length });
  return chips;
}

export interface RowGroup {
  category: string | null;
  history: boolean;
  entries: MemoryEntry[];
}

/** The list's groups for a filter and search ("learned" has no entry rows). */
export function listGroups(summary: MemorySummary, filter: Filter, searchText: string): RowGroup[] {
  const search = searchText.trim().toLowerCase();
  if (filter === 'learned') return [];
  if (filter === 'history') {
    const entries = summary.history.filter((e) => matches(e, search));
    return entries.length ? [{ category: null, history: true, entries }] : [];
  }
  const order = (category: string) => {
    const index = MEMORY_CATEGORIES.indexOf(category as never);
    return index < 0 ? MEMORY_CATEGORIES.length : index;
  };
  return summary.active
    .filter((g) => filter === 'all' || g.category === filter)
    .sort((a, b) => order(a.category) - order(b.category))
    .map((g) => ({ category: filter === 'all' ? g.category : null, history: false, entries: g.memories.filter((e) => matches(e, search)) }))
    .filter((g) => g.entries.length > 0);
}

/** The number of managed entries a forget touches: every count of the preview added up. */
export function forgetCount(counts: Record<string, unknown> | null | undefined): number {
  return Object.values(counts ?? {}).reduce<number>((sum, value) => sum + (typeof value === 'number' && Number.isFinite(value) ? value : 0), 0);
}

export const restorable = (entry: MemoryEntry) => entry.status === 'expired' || entry.status === 'archived';

/** A ten-character date is that day at noon; anything else the given time; medium date style. */
export function memoryDate(value: string | null | undefined, locale: string): string {
  if (!value) return '';
  const date = /^\d{4}-\d{2}-\d{2}$/.test(value) ? new Date(`${value}T12:00:00`) : new Date(value);
  return Number.isNaN(date.getTime()) ? value : new Intl.DateTimeFormat(locale, { dateStyle: 'medium' }).format(date);
}

export function findEntry(summary: MemorySummary | null, id: string): { entry: MemoryEntry; history: boolean } | null {
  if (!summary) return null;
  for (const group of summary.active) {
    const entry = group.memories.find((m) => m.id === id);
    if (entry) return { entry, history: false };
  }
  const entry = summary.history.find((m) => m.id === id);
  return entry ? { entry, history: true } : null;
}
