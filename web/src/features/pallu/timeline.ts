// Ordering and grouping of the chronicle, and the labels of a removal receipt.
import type { PalluEntry, ScanStatus } from './api';

/** Newest first; equal times by id, the greater id first. */
export function compareEntries(a: PalluEntry, b: PalluEntry): number {
  const ta = Date.parse(a.occurred_at);
  const tb = Date.parse(b.occurred_at);
  if (ta !== tb) return tb - ta;
  return a.id < b.id ? 1 : a.id > b.id ? -1 : 0;
}

export function sortEntries(entries: PalluEntry[]): PalluEntry[] {
  return [...entries].sort(compareEntries);
}

/** Replaces the entry with the same id, or adds it, and sorts again. */
export function insertEntry(entries: PalluEntry[], entry: PalluEntry): PalluEntry[] {
  return sortEntries([...entries.filter((e) => e.id !== entry.id), entry]);
}

export function removeEntryFrom(entries: PalluEntry[], id: string): PalluEntry[] {
  return entries.filter((e) => e.id !== id);
}

/** Adds what is not shown yet; a page that overlaps the list never shows an entry twice. */
export function appendPage(entries: PalluEntry[], page: PalluEntry[]): PalluEntry[] {
  const shown = new Set(entries.map((e) => e.id));
  return sortEntries([...entries, ...page.filter((e) => !shown.has(e.id))]);
}

export function monthKey(at: string): string {
  const d = new Date(at);
  return `${d.getFullYear()}-${d.getMonth()}`;
}

/** The month label goes before each entry whose local month differs from the previous entry's. */
export function monthBreaks(entries: PalluEntry[]): boolean[] {
  return entries.map((entry, i) => i === 0 || monthKey(entry.occurred_at) !== monthKey(entries[i - 1]!.occurred_at));
}

export function isReadOnly(status: ScanStatus | null): boolean {
  return !status || status.mode === 'off';
}

const KNOWN_COUNTS = ['pallu_entries', 'pallu_entry_topics', 'pallu_artifacts', 'memories', 'vectors', 'cache_entries'];

export function countLabelKey(key: string): string {
  return `shell.pallu.removal.counts.${KNOWN_COUNTS.includes(key) ? key : 'other'}`;
}

export type Column = 'left' | 'center' | 'right';

export function columnOf(entry: PalluEntry): Column {
  return entry.perspective === 'user' ? 'left' : entry.perspective === 'shared' ? 'center' : 'right';
}
