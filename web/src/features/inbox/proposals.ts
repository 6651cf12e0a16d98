// Proposal records of the inbox and the rules that turn them into card text and request bodies.
import { ServiceRequestError } from '../../lib/service/client';
import { SHELL_EVENTS } from '../../lib/shell/targets';
import type { RoutineDraft } from '../../lib/routines/routineDocument';

/** Whether the task lists, which a task proposal may go to, have loaded. */
export type ListsState = 'loading' | 'ready' | 'failed';
export type ProposalStatus = 'pending' | 'executing' | 'done' | 'rejected' | 'failed';
export type Payload = Record<string, unknown>;

export interface Proposal {
  id: string;
  proposal_type: string;
  status: ProposalStatus;
  revision: number;
  digest: string;
  payload: Payload;
  updated_at?: string;
  source_kind?: string;
  source_target?: { session_id?: string; message_id?: number } | null;
  result_kind?: string | null;
  result_ref?: string | null;
  error_code?: string | null;
  action_paused?: boolean | null;
}

export interface TaskList {
  slug: string;
  name: string;
}

// type -> key below shell.inbox.types and the payload field that titles the card
export const PROPOSAL_TYPES: Record<string, { key: string; titleField: string }> = {
  task: { key: 'task', titleField: 'content' },
  note: { key: 'note', titleField: 'title' },
  'calendar.event.create_draft': { key: 'calendar', titleField: 'title' },
  'mail.compose.create_draft': { key: 'mail', titleField: 'subject' },
  'journal.entry.create_draft': { key: 'journal', titleField: 'title' },
  'documents.file.create_draft': { key: 'document', titleField: 'filename' },
  'media.library.feedback': { key: 'media', titleField: 'title' },
  'routine.create_draft': { key: 'routine', titleField: 'title' },
};

/** The type's key, or "unknown" for a type this screen cannot carry out or edit. */
export const typeKey = (type: string) => PROPOSAL_TYPES[type]?.key ?? 'unknown';

const STATUSES: readonly string[] = ['pending', 'executing', 'done', 'rejected', 'failed'];
/** The text key of a status; a status the screen does not know reads as unknown. */
export const statusKey = (status: string) => `shell.inbox.statuses.${STATUSES.includes(status) ? status : 'unknown'}`;

/** A missing or non-string field reads as the empty string. */
export const text = (payload: Payload, key: string): string => (typeof payload[key] === 'string' ? (payload[key] as string) : '');

export function proposalTitle(p: Proposal): string | null {
  const field = PROPOSAL_TYPES[p.proposal_type]?.titleField ?? 'title';
  return text(p.payload ?? {}, field) || null;
}

export const PRIORITIES = ['low', 'medium', 'high'] as const;
export const normalPriority = (value: unknown) => (PRIORITIES.includes(value as never) ? (value as string) : 'medium');

export const MEDIA_CATEGORIES = ['music', 'films', 'anime', 'manga', 'comics', 'games', 'books'] as const;
export const MEDIA_STATUSES = ['none', 'wishlist', 'in_progress', 'completed', 'dropped'] as const;
export const mediaCategory = (value: unknown) => (MEDIA_CATEGORIES.includes(value as never) ? (value as string) : 'films');

export const isPausedMail = (p: Proposal) => p.proposal_type === 'mail.compose.create_draft' && p.action_paused !== false;

/** The failure code of a mutation: the body's detail.code when it is text. */
export function failureCode(error: unknown): string {
  if (error instanceof ServiceRequestError && error.body && typeof error.body === 'object') {
    const detail = (error.body as { detail?: unknown }).detail;
    if (detail && typeof detail === 'object' && typeof (detail as { code?: unknown }).code === 'string') return (detail as { code: string }).code;
  }
  return 'generic';
}

export const ERROR_CODES = new Set([
  'generic',
  'target_unavailable',
  'target_conflict',
  'document_folder_protected',
  'payload_incomplete',
  'payload_invalid',
  'target_write_failed',
  'lease_expired',
  'proposal_stale',
  'target_effect_present',
  'target_check_unavailable',
  'routine_in_past',
]);
export const errorKey = (code: string | null | undefined) => `shell.inbox.errors.${code && ERROR_CODES.has(code) ? code : 'generic'}`;

export type StatusLine =
  | { kind: 'paused' }
  | { kind: 'result'; key: string; ref: string; ics: boolean; routines: boolean }
  | { kind: 'rejected'; key: string }
  | { kind: 'executing' }
  | { kind: 'failed'; key: string };

const RESULT_KINDS = new Set(['task', 'note', 'calendar', 'mail', 'journal', 'document', 'media', 'routine']);

/** The lines shown under a card's details. */
export function statusLines(p: Proposal): StatusLine[] {
  const lines: StatusLine[] = [];
  if (isPausedMail(p)) lines.push({ kind: 'paused' });
  if (p.status === 'done' && p.result_ref) {
    const key = `shell.inbox.results.${p.result_kind && RESULT_KINDS.has(p.result_kind) ? p.result_kind : 'default'}`;
    lines.push({
      kind: 'result',
      key,
      ref: p.result_ref,
      ics: p.proposal_type === 'calendar.event.create_draft',
      routines: p.proposal_type === 'routine.create_draft',
    });
  }
  if (p.status === 'rejected') lines.push({ kind: 'rejected', key: p.error_code ? 'shell.inbox.failedDiscarded' : 'shell.inbox.discarded' });
  if (p.status === 'executing') lines.push({ kind: 'executing' });
  if (p.status === 'failed') lines.push({ kind: 'failed', key: errorKey(p.error_code) });
  return lines;
}

/** Which action buttons a card offers (outside the edit form). */
export function cardActions(p: Proposal): { edit: boolean; reject: boolean; confirm: 'none' | 'enabled' | 'disabled'; retry: boolean } {
  // A draft of a type this screen does not know can only be discarded: nothing here can show or carry it out.
  if (!PROPOSAL_TYPES[p.proposal_type]) return { edit: false, reject: p.status === 'pending' || p.status === 'failed', confirm: 'none', retry: false };
  if (p.status === 'pending') {
    const mail = p.proposal_type === 'mail.compose.create_draft';
    return { edit: true, reject: true, confirm: mail ? (isPausedMail(p) ? 'none' : 'disabled') : 'enabled', retry: false };
  }
  if (p.status === 'failed' && !isPausedMail(p)) return { edit: false, reject: true, confirm: 'none', retry: true };
  return { edit: false, reject: false, confirm: 'none', retry: false };
}

/** Cuts start and end to a date (all day) or a date with time. */
export function switchAllDay(payload: Payload, allDay: boolean): Payload {
  const cut = (value: string) => value.slice(0, allDay ? 10 : 16);
  return { ...payload, all_day: allDay, start_local: cut(text(payload, 'start_local')), end_local: cut(text(payload, 'end_local')) };
}

export const splitLabels = (value: string) =>
  value
    .split(',')
    .map((s) => s.trim())
    .filter(Boolean);

/** The task payload as saved: no time without a date, a vanished list becomes the default. */
export function taskSavePayload(payload: Payload, lists: TaskList[] | null): Payload {
  const date = text(payload, 'due_date');
  const slug = text(payload, 'list');
  let list: string | null = slug || null;
  if (lists && slug && !lists.some((l) => l.slug === slug)) list = null;
  return { ...payload, due_date: date || null, due_time: date ? text(payload, 'due_time') || null : null, priority: normalPriority(payload.priority), list };
}

/** YYYY-MM-DD as a medium date, YYYY-MM-DDTHH:MM with a short time; anything else as it is. */
export function formatLocal(value: string, locale: string): string {
  let m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(value);
  if (m) return new Intl.DateTimeFormat(locale, { dateStyle: 'medium' }).format(new Date(+m[1], +m[2] - 1, +m[3]));
  m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})$/.exec(value);
  if (m) return new Intl.DateTimeFormat(locale, { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5]));
  return value;
}

export const ICS_TYPE = 'text/calendar;charset=utf-8';
export const icsFileName = (id: string) => `postfach-${id}.ics`;
export const INBOX_CHANGED_EVENT = SHELL_EVENTS.inboxChanged;

/** A routine draft's payload as the routine form's draft. */
export function routineDraftOf(payload: Payload): RoutineDraft {
  const schedule = (payload.schedule && typeof payload.schedule === 'object' ? payload.schedule : {}) as Payload;
  const kind = schedule.kind === 'weekdays' || schedule.kind === 'once' ? schedule.kind : 'daily';
  return {
    id: 'draft',
    revision: 1,
    title: text(payload, 'title'),
    prompt: text(payload, 'prompt'),
    kind,
    time: text(schedule, 'local_time'),
    days: Array.isArray(schedule.weekdays)
      ? (schedule.weekdays as unknown[]).filter((d): d is number => Number.isInteger(d) && (d as number) >= 0 && (d as number) <= 6)
      : [],
    date: text(schedule, 'date'),
    urls: Array.isArray(payload.sources) ? (payload.sources as unknown[]).filter((s): s is string => typeof s === 'string') : [],
    enabled: true,
    notify: typeof payload.notify === 'boolean' ? payload.notify : null,
  };
}

/** The payload a saved routine draft sends: trimmed texts, sorted weekdays, a date only for "once". */
export function routineSavePayload(draft: RoutineDraft): Payload {
  const payload: Payload = {
    title: draft.title.trim(),
    prompt: draft.prompt.trim(),
    schedule: {
      kind: draft.kind,
      local_time: draft.time,
      weekdays: draft.kind === 'weekdays' ? [...draft.days].sort((a, b) => a - b) : [],
      date: draft.kind === 'once' ? draft.date : null,
    },
    sources: draft.urls.map((u) => u.trim()).filter(Boolean),
  };
  if (draft.notify !== null) payload.notify = draft.notify;
  return payload;
}
