// Openable items and the "recently opened" list of the command palette, kept in local storage.
import type { CommandTarget } from '../../lib/shell/targets';

export type { CommandTarget };

/** The area that opens each kind, and the kind's fields. */
export const TARGET_KINDS: Record<string, { view: string; fields: readonly string[] }> = {
  note: { view: 'notes', fields: ['noteId'] },
  task: { view: 'notes', fields: ['taskId', 'list'] },
  journal: { view: 'journal', fields: ['entryId', 'entryDate', 'templateId'] },
  meeting: { view: 'ulko', fields: ['path'] },
  document: { view: 'vault', fields: ['path'] },
  chat: { view: 'chat', fields: ['sessionId'] },
  research: { view: 'seskar', fields: ['runId'] },
  debate: { view: 'harrowel', fields: ['debateId'] },
  bookmark: { view: 'bookmarks', fields: ['itemId'] },
  recipe: { view: 'kueche', fields: ['recipeId'] },
  media: { view: 'merrowan', fields: ['itemId', 'category'] },
  trip: { view: 'travel', fields: ['tripId'] },
  travelPage: { view: 'travel', fields: ['tripId', 'pageId'] },
};

export const RECENT_KEY = 'qel_command_recent';
export const RECENT_LIMIT = 8;
// What a backup of the interface preferences accepts; entries beyond it are never recorded.
export const RECENT_MAX_BYTES = 6144;
export const TITLE_MAX = 240;
export const VALUE_MAX = 512;
const OPENED_AT_MAX = 64;
const KEY_LEAVES_OUT = new Set(['entryDate', 'templateId', 'category']);

const MESSAGE_ID = /^[1-9][0-9]*$/;

function chars(value: string): number {
  return [...value].length;
}

/** True for an openable item of a known kind whose fields are all non-empty strings. */
export function isCommandTarget(value: unknown): value is CommandTarget {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return false;
  const record = value as Record<string, unknown>;
  const kind = typeof record.kind === 'string' ? TARGET_KINDS[record.kind] : undefined;
  if (!kind || !Object.prototype.hasOwnProperty.call(TARGET_KINDS, record.kind as string)) return false;
  if (record.view !== kind.view) return false;
  for (const field of kind.fields) {
    const v = record[field];
    if (typeof v !== 'string') return false;
    if (v === '' && field !== 'templateId') return false;
  }
  if (record.kind === 'chat' && record.messageId !== undefined) {
    const id = record.messageId;
    if (typeof id !== 'string' || !MESSAGE_ID.test(id) || !Number.isSafeInteger(Number(id))) return false;
  }
  return true;
}

/** The identity of a target: its kind and fields joined with ":", dates, templates and categories left out. */
export function commandTargetKey(target: CommandTarget): string {
  const kind = TARGET_KINDS[target.kind];
  const parts = [target.kind];
  for (const field of kind?.fields ?? []) if (!KEY_LEAVES_OUT.has(field)) parts.push(target[field] ?? '');
  if (target.kind === 'chat' && target.messageId !== undefined) parts.push(target.messageId);
  return parts.join(':');
}

export interface RecentCommand {
  target: CommandTarget;
  title: string;
  view: string;
  openedAt: string;
}

function isRecentCommand(value: unknown): value is RecentCommand {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return false;
  const record = value as Record<string, unknown>;
  return (
    isCommandTarget(record.target) &&
    typeof record.title === 'string' &&
    typeof record.openedAt === 'string' &&
    record.view === (record.target as CommandTarget).view
  );
}

// A relative path: no leading "/", no backslash, no control character, no empty, "." or ".."
// segment and no ":" in the first segment.
function relativePath(path: string): boolean {
  // eslint-disable-next-line no-control-regex -- control characters are what it refuses
  if (path.startsWith('/') || path.includes('\\') || /[\u0000-\u001f\u007f]/.test(path)) return false;
  const segments = path.split('/');
  if (segments.some((s) => s === '' || s === '.' || s === '..')) return false;
  return !segments[0].includes(':');
}

/** Whether a backup of the interface preferences would accept this entry as it stands. */
export function withinBackupLimits(entry: RecentCommand): boolean {
  if (chars(entry.title) > TITLE_MAX || chars(entry.openedAt) > OPENED_AT_MAX) return false;
  const kind = TARGET_KINDS[entry.target.kind];
  const allowed = new Set(['kind', 'view', ...kind.fields, ...(entry.target.kind === 'chat' ? ['messageId'] : [])]);
  for (const [key, value] of Object.entries(entry.target)) {
    if (!allowed.has(key) || typeof value !== 'string' || chars(value) > VALUE_MAX) return false;
  }
  if (entry.target.path !== undefined && !relativePath(entry.target.path)) return false;
  if (entry.target.messageId !== undefined && entry.target.messageId.length > 15) return false;
  return true;
}

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

/** The stored list, newest first: invalid entries dropped, at most eight. */
export function readRecentCommands(): RecentCommand[] {
  let parsed: unknown;
  try {
    parsed = JSON.parse(storage()?.getItem(RECENT_KEY) ?? 'null');
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  return parsed.filter(isRecentCommand).slice(0, RECENT_LIMIT);
}

function write(entries: RecentCommand[]): void {
  try {
    storage()?.setItem(RECENT_KEY, JSON.stringify(entries));
  } catch {
    // A full or blocked storage only costs the list.
  }
}

/** Cuts a title to what a backup accepts, on a character boundary. */
function fitTitle(title: string): string {
  const characters = [...title];
  return characters.length <= TITLE_MAX ? title : characters.slice(0, TITLE_MAX - 1).join('') + '…';
}

/**
 * Puts an opened item first. Titles are shortened to the backup limit; a target a backup would
 * refuse (an over-long value, an absolute path) is not recorded, and older entries give way
 * while the list is over the backup's byte limit.
 */
export function recordRecentCommand(target: CommandTarget, title: string, now: Date = new Date()): RecentCommand[] {
  const current = readRecentCommands();
  if (!isCommandTarget(target)) return current;
  const entry: RecentCommand = { target: { ...target }, title: fitTitle(title), view: target.view, openedAt: now.toISOString() };
  if (!withinBackupLimits(entry)) return current;
  const key = commandTargetKey(target);
  let next = [entry, ...current.filter((e) => commandTargetKey(e.target) !== key && withinBackupLimits(e))].slice(0, RECENT_LIMIT);
  while (next.length > 0 && new TextEncoder().encode(JSON.stringify(next)).length > RECENT_MAX_BYTES) next = next.slice(0, -1);
  if (next.length === 0) return current;
  write(next);
  return next;
}

export function removeRecentCommand(target: CommandTarget): RecentCommand[] {
  const key = commandTargetKey(target);
  const next = readRecentCommands().filter((e) => commandTargetKey(e.target) !== key);
  write(next);
  return next;
}

export function clearRecentCommands(): void {
  try {
    storage()?.removeItem(RECENT_KEY);
  } catch {
    // ignored, like every storage failure of the list
  }
}

/** Drops recent chats, which belong to the companion and user they were opened with. */
export function removeRecentChats(): RecentCommand[] {
  const next = readRecentCommands().filter((e) => e.target.kind !== 'chat');
  write(next);
  return next;
}
