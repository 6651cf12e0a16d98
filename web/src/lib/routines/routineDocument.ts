// A routine as the simple editor sees it, the text document it writes and how a stored one reads back.
import type { UserFileDefinition } from './definition';

export type RoutineKind = 'daily' | 'weekdays' | 'once';

export interface RoutineDraft {
  id: string;
  revision: number;
  title: string;
  prompt: string;
  kind: RoutineKind;
  time: string;
  days: number[];
  date: string;
  urls: string[];
  enabled: boolean;
  notify: boolean | null;
  base?: UserFileDefinition;
}

export const TITLE_MAX = 120;
export const PROMPT_MAX = 12_000;
export const URLS_MAX = 4;
const URL_MAX_LENGTH = 500;

export function newRoutineDraft(id: string): RoutineDraft {
  return { id, revision: 1, title: '', prompt: '', kind: 'daily', time: '07:00', days: [], date: '', urls: [], enabled: true, notify: null };
}

const hasSource = (urls: readonly string[]) => urls.some((url) => url.trim() !== '');

/** A routine notifies when asked to, or by default when it reads no web source. */
export function notifies(draft: Pick<RoutineDraft, 'notify' | 'urls'>): boolean {
  return draft.notify === true || (draft.notify === null && !hasSource(draft.urls));
}

/** JSON text with the C1 controls and the line and paragraph separators escaped as well. */
export function jsonString(value: string): string {
  return JSON.stringify(value).replace(/[\u007f-\u009f\u2028\u2029]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
}

export class RoutineDocumentError extends Error {}

function cronExpression(draft: RoutineDraft): string {
  const [hour, minute] = draft.time.split(':').map((part) => Number(part));
  const days = draft.kind === 'daily' ? '*' : [...new Set(draft.days)].sort((a, b) => a - b).join(',');
  return `${minute} ${hour} * * ${days}`;
}

/** The document of a draft; `defaults` carry the routines' time zone and the installation's edition. */
export function writeRoutineDocument(draft: RoutineDraft, defaults: { timezone: string; edition: string }): string {
  const base = draft.base;
  let editions: string[];
  if (base) {
    editions = base.editions ?? [];
    if (editions.length === 0) throw new RoutineDocumentError('editions_missing');
  } else {
    editions = [defaults.edition];
  }
  const urls = draft.urls.map((url) => url.trim()).filter((url) => url !== '');
  const notify = notifies(draft);
  const lines = [
    '---',
    'schema: qel.user-automation/v2',
    `id: ${draft.id}`,
    `revision: ${draft.revision}`,
    `title: ${jsonString(draft.title.trim())}`,
    `enabled: ${draft.enabled ? 'true' : 'false'}`,
    `editions: [${editions.join(', ')}]`,
    'scope:',
    '  kind: user',
    '  target_binding_id: owner',
    'schedule:',
  ];
  if (draft.kind === 'once') lines.push('  kind: once', `  at: ${jsonString(`${draft.date}T${draft.time}`)}`);
  else lines.push('  kind: cron', `  expression: ${jsonString(cronExpression(draft))}`);
  lines.push(
    `  timezone: ${jsonString(base?.schedule?.timezone || defaults.timezone)}`,
    `  catchup: ${base?.schedule?.catchup || 'local_day'}`,
    'delivery:',
    '  class: user_visible',
    '  destination:',
    '    kind: presence_chat',
  );
  if (notify) lines.push('  notify: true');
  lines.push(`  quiet: ${base?.quiet || 'deliver'}`, `  away: ${base?.away || 'deliver'}`, 'source:');
  if (urls.length > 0) {
    lines.push('  kind: public_web', '  urls:');
    for (const url of urls) lines.push(`    - ${jsonString(url)}`);
  } else {
    lines.push('  kind: none');
  }
  lines.push('generation:', `  model_role: ${base?.model_role || 'little_assistance'}`, 'capabilities:', '  - generation.prompt', '  - delivery.chat');
  if (urls.length > 0) lines.push('  - web.read.public');
  if (notify) lines.push('  - notification.push');
  lines.push('---', draft.prompt.trim(), '');
  return lines.join('\n');
}

const CRON = /^(\d{1,2}) (\d{1,2}) \* \* (\*|[0-7](?:,[0-7])*)$/;

/** The schedule of a simple cron expression, or null when the simple editor cannot show it. */
export function parseCron(expression: string): { time: string; kind: 'daily' | 'weekdays'; days: number[] } | null {
  const match = CRON.exec(expression);
  if (!match) return null;
  const minute = Number(match[1]);
  const hour = Number(match[2]);
  if (minute > 59 || hour > 23) return null;
  const time = `${String(hour).padStart(2, '0')}:${String(minute).padStart(2, '0')}`;
  if (match[3] === '*') return { time, kind: 'daily', days: [] };
  const days = [...new Set(match[3].split(',').map((d) => Number(d) % 7))];
  return { time, kind: 'weekdays', days };
}

/** The prompt of a stored document: the text after the leading front matter, up to its first closing line. */
export function documentPrompt(text: string): string {
  const lines = text.split('\n');
  if (lines[0]?.replace(/\r$/, '') !== '---') return text.trim();
  for (let i = 1; i < lines.length; i += 1) {
    if (lines[i].replace(/\r$/, '') === '---')
      return lines
        .slice(i + 1)
        .join('\n')
        .trim();
  }
  return text.trim();
}

/** A stored routine as a draft, or null when only the expert editor can change it. */
export function readRoutineDraft(
  definition: UserFileDefinition & { automation_id?: string },
  text: string,
  id: string,
  storedRevision: number,
): RoutineDraft | null {
  if (definition.source_kind === 'vault_files') return null;
  const schedule = definition.schedule;
  if (!schedule) return null;
  const draft: RoutineDraft = {
    id,
    revision: storedRevision + 1,
    title: definition.title ?? '',
    prompt: documentPrompt(text),
    kind: 'daily',
    time: '07:00',
    days: [],
    date: '',
    urls: [...(definition.source_urls ?? [])],
    enabled: definition.enabled !== false,
    notify: typeof definition.notify === 'boolean' ? definition.notify : null,
    base: definition,
  };
  if (schedule.kind === 'once') {
    const [date, time] = (schedule.at ?? '').split('T');
    return { ...draft, kind: 'once', date: date ?? '', time: time ?? '' };
  }
  if (schedule.kind === 'cron') {
    const parsed = parseCron(schedule.expression ?? '');
    if (!parsed) return null;
    return { ...draft, ...parsed };
  }
  return null;
}

export type RoutineFieldError =
  | 'titleRequired'
  | 'title_invalid'
  | 'promptRequired'
  | 'promptTooLong'
  | 'timeRequired'
  | 'weekdaysRequired'
  | 'dateRequired'
  | 'inPast'
  | 'urlInvalid'
  | 'urlHttps';

export interface RoutineErrors {
  title?: RoutineFieldError;
  prompt?: RoutineFieldError;
  time?: RoutineFieldError;
  days?: RoutineFieldError;
  date?: RoutineFieldError;
  urls?: Record<number, RoutineFieldError>;
}

/** Controls other than tab, the two non-characters at the plane's end, and lone surrogates. */
export function hasForbiddenCharacter(text: string): boolean {
  for (let i = 0; i < text.length; i += 1) {
    const c = text.charCodeAt(i);
    if (c <= 0x08 || (c >= 0x0a && c <= 0x1f) || c === 0x7f || c === 0xfffe || c === 0xffff) return true;
    if (c >= 0xd800 && c <= 0xdbff) {
      const next = text.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) {
        i += 1;
        continue;
      }
      return true;
    }
    if (c >= 0xdc00 && c <= 0xdfff) return true;
  }
  return false;
}

function urlError(raw: string): RoutineFieldError | null {
  if (hasForbiddenCharacter(raw)) return 'urlInvalid';
  let url: URL;
  try {
    url = new URL(raw);
  } catch {
    return 'urlInvalid';
  }
  if (url.protocol !== 'https:') return 'urlHttps';
  if (!url.hostname || url.username || url.password || url.hash || raw.includes('#') || raw.length > URL_MAX_LENGTH) return 'urlInvalid';
  return null;
}

const TIME = /^\d{2}:\d{2}$/;
const DATE = /^\d{4}-\d{2}-\d{2}$/;

/** Field errors of a draft; `now` is the current local time of the routine's zone as YYYY-MM-DDTHH:MM, or "". */
export function validateRoutine(draft: RoutineDraft, now: string): RoutineErrors {
  const errors: RoutineErrors = {};
  const title = draft.title.trim();
  if (!title) errors.title = 'titleRequired';
  else if (hasForbiddenCharacter(title)) errors.title = 'title_invalid';
  const prompt = draft.prompt.trim();
  if (!prompt) errors.prompt = 'promptRequired';
  else if (prompt.length > PROMPT_MAX) errors.prompt = 'promptTooLong';
  const timeOk = TIME.test(draft.time);
  if (!timeOk) errors.time = 'timeRequired';
  if (draft.kind === 'weekdays' && draft.days.length === 0) errors.days = 'weekdaysRequired';
  if (draft.kind === 'once') {
    if (!DATE.test(draft.date)) errors.date = 'dateRequired';
    else if (timeOk && `${draft.date}T${draft.time}` <= now) errors.date = 'inPast';
  }
  draft.urls.forEach((raw, index) => {
    const url = raw.trim();
    if (!url) return;
    const error = urlError(url);
    if (error) errors.urls = { ...errors.urls, [index]: error };
  });
  return errors;
}

export function hasErrors(errors: RoutineErrors): boolean {
  return Object.values(errors).some((value) => value !== undefined && (typeof value === 'string' || Object.keys(value).length > 0));
}

/** The current wall-clock time of a zone as YYYY-MM-DDTHH:MM, or "" when the zone is unknown. */
export function nowInZone(timeZone: string, at: Date = new Date()): string {
  try {
    const parts = new Intl.DateTimeFormat('en-CA', {
      timeZone,
      year: 'numeric',
      month: '2-digit',
      day: '2-digit',
      hour: '2-digit',
      minute: '2-digit',
      hourCycle: 'h23',
    }).formatToParts(at);
    const get = (type: string) => parts.find((p) => p.type === type)?.value ?? '';
    return `${get('year')}-${get('month')}-${get('day')}T${get('hour')}:${get('minute')}`;
  } catch {
    return '';
  }
}
