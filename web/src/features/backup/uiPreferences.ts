// The interface preferences a backup carries: a fixed allowlist of local-storage keys and the values
// each may hold, so a restored archive can never write anything else into the page's storage.
import type { BackupStatus } from './status';

export const APPLIED_OPERATION_KEY = 'qel.backup.applied-operation';

export interface UiPreferences {
  version: 1;
  values: Record<string, string>;
}

const RECORD_MAX_BYTES = 8192;
const RECENT_KEY = 'qel_command_recent';
const RECENT_MAX_BYTES = 6144;
const RECENT_MAX_ENTRIES = 8;
const OPENED_AT_MAX = 64;
const TITLE_MAX = 240;
const TARGET_VALUE_MAX = 512;

const BOOLEAN = ['true', 'false'];
const FLAG = ['0', '1'];
const INTRO_AREAS = [
  'inbox',
  'pallu',
  'quennarath',
  'journal',
  'kueche',
  'learning',
  'ulko',
  'harrowel',
  'seskar',
  'travel',
  'notes',
  'vault',
  'runek',
  'merrowan',
  'bookmarks',
];

const FIXED_VALUES: Record<string, readonly string[]> = {
  'qel.presence.auto-scroll': BOOLEAN,
  'qel.presence.limited-notice-collapsed': BOOLEAN,
  'qel.bookmarks.view-mode': ['grid', 'list'],
  'qel-fenwrix-rail-collapsed': FLAG,
  yeltrane_list_collapsed: FLAG,
  runek_active_tab: ['jetzt', 'wiki', 'freigaben', 'aktivitaet', 'betrieb'],
  ...Object.fromEntries(INTRO_AREAS.map((area) => [`qel_area_intro_seen:${area}`, ['1']])),
};

/** Every key a preferences record may hold. */
export const UI_PREFERENCE_KEYS: readonly string[] = [...Object.keys(FIXED_VALUES), RECENT_KEY];

const TARGETS: Record<string, { view: string; required: readonly string[] }> = {
  note: { view: 'notes', required: ['noteId'] },
  task: { view: 'notes', required: ['taskId', 'list'] },
  journal: { view: 'journal', required: ['entryId', 'entryDate', 'templateId'] },
  meeting: { view: 'ulko', required: ['path'] },
  document: { view: 'vault', required: ['path'] },
  chat: { view: 'chat', required: ['sessionId'] },
  research: { view: 'seskar', required: ['runId'] },
  debate: { view: 'harrowel', required: ['debateId'] },
  bookmark: { view: 'bookmarks', required: ['itemId'] },
  recipe: { view: 'kueche', required: ['recipeId'] },
  media: { view: 'merrowan', required: ['itemId', 'category'] },
  trip: { view: 'travel', required: ['tripId'] },
  travelPage: { view: 'travel', required: ['tripId', 'pageId'] },
};

const MESSAGE_ID = /^[1-9][0-9]{0,14}$/;
// eslint-disable-next-line no-control-regex -- control characters are what it looks for
const CONTROL = /[\u0000-\u001f\u007f]/;

function utf8Bytes(text: string): number {
  return new TextEncoder().encode(text).length;
}

function characters(text: string): number {
  return [...text].length;
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return false;
  const proto = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

function own(record: Record<string, unknown>, key: string): boolean {
  return Object.prototype.hasOwnProperty.call(record, key);
}

function safePath(path: string): boolean {
  if (path.startsWith('/') || path.includes('\\') || CONTROL.test(path)) return false;
  const segments = path.split('/');
  if (segments.some((segment) => segment === '' || segment === '.' || segment === '..')) return false;
  return !segments[0].includes(':');
}

function validTarget(value: unknown): string | null {
  if (!isPlainObject(value)) return null;
  const kind = value.kind;
  if (typeof kind !== 'string' || !own(TARGETS, kind)) return null;
  const spec = TARGETS[kind];
  if (value.view !== spec.view) return null;
  const allowed = new Set(['view', 'kind', ...spec.required]);
  if (kind === 'chat') allowed.add('messageId');
  for (const key of ['view', 'kind', ...spec.required]) if (!own(value, key)) return null;
  for (const [key, entry] of Object.entries(value)) {
    if (!allowed.has(key) || typeof entry !== 'string' || characters(entry) > TARGET_VALUE_MAX) return null;
  }
  if (own(value, 'path') && !safePath(value.path as string)) return null;
  if (own(value, 'messageId') && !MESSAGE_ID.test(value.messageId as string)) return null;
  return spec.view;
}

function validRecentList(text: string): boolean {
  if (utf8Bytes(text) > RECENT_MAX_BYTES) return false;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return false;
  }
  if (!Array.isArray(parsed) || parsed.length > RECENT_MAX_ENTRIES) return false;
  return parsed.every((entry) => {
    if (!isPlainObject(entry)) return false;
    const keys = Object.keys(entry).sort();
    if (keys.join(',') !== 'openedAt,target,title,view') return false;
    if (typeof entry.openedAt !== 'string' || characters(entry.openedAt) > OPENED_AT_MAX) return false;
    if (typeof entry.title !== 'string' || characters(entry.title) > TITLE_MAX) return false;
    const view = validTarget(entry.target);
    return view !== null && entry.view === view;
  });
}

function allowedValue(key: string, value: unknown): boolean {
  if (typeof value !== 'string') return false;
  if (key === RECENT_KEY) return validRecentList(value);
  return own(FIXED_VALUES, key) && FIXED_VALUES[key].includes(value);
}

/** The record as a backup may carry it; anything else throws "invalid_ui_preferences". */
export function validateUiPreferences(value: unknown): UiPreferences {
  const invalid = () => new Error('invalid_ui_preferences');
  if (!isPlainObject(value)) throw invalid();
  if (Object.keys(value).sort().join(',') !== 'values,version' || value.version !== 1) throw invalid();
  const values = value.values;
  if (!isPlainObject(values)) throw invalid();
  for (const [key, entry] of Object.entries(values)) if (!allowedValue(key, entry)) throw invalid();
  let serialised: string;
  try {
    serialised = JSON.stringify(value);
  } catch {
    throw invalid();
  }
  if (utf8Bytes(serialised) > RECORD_MAX_BYTES) throw invalid();
  return { version: 1, values: { ...(values as Record<string, string>) } };
}

/** The stored preferences of the allowlist, checked as a backup would check them. */
export function collectUiPreferences(storage: Storage = window.localStorage): UiPreferences {
  const values: Record<string, string> = {};
  for (const key of UI_PREFERENCE_KEYS) {
    const stored = storage.getItem(key);
    if (stored !== null) values[key] = stored;
  }
  return validateUiPreferences({ version: 1, values });
}

/**
 * Writes the preferences of a finished restore once per operation: each allowlisted key takes the
 * record's value or is removed. Throws "invalid_ui_preferences" and changes nothing when the
 * record breaks the rules.
 */
export function applyRestoredUiPreferences(status: BackupStatus, storage: Storage = window.localStorage): boolean {
  if (status.phase !== 'complete' || status.result?.restore_outcome !== 'restored') return false;
  if (storage.getItem(APPLIED_OPERATION_KEY) === status.operation_id) return false;
  const carried = status.preview?.ui_preferences;
  if (carried === undefined || carried === null) return false;
  const record = validateUiPreferences(carried);
  for (const key of UI_PREFERENCE_KEYS) {
    if (own(record.values, key)) storage.setItem(key, record.values[key]);
    else storage.removeItem(key);
  }
  storage.setItem(APPLIED_OPERATION_KEY, status.operation_id);
  return true;
}
