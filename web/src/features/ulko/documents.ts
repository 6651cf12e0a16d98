// The Ulko documents: list items and their service calls, and the text rules of the overview, the
// transcript view and the assistance chat. Document text is outside input: it is only ever split as
// text here and rendered as text or through the sanitising Markdown view.
import { apiGet, apiPost, apiPut } from '../../lib/service';

export interface UlkoItem {
  path: string;
  title: string;
  kind: 'note' | 'transcript';
  created?: string;
  modified?: string;
  tags: string[];
  participants: string[];
  name: string;
}

export interface UlkoFile {
  path: string;
  content: string;
}

function strings(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((entry): entry is string => typeof entry === 'string') : [];
}

function text(value: unknown): string | undefined {
  return typeof value === 'string' ? value : undefined;
}

/** List items the screens can show; entries without a path are left out. */
export function parseItems(value: unknown): UlkoItem[] {
  const items = value && typeof value === 'object' ? (value as { items?: unknown }).items : undefined;
  if (!Array.isArray(items)) return [];
  const out: UlkoItem[] = [];
  for (const raw of items) {
    if (!raw || typeof raw !== 'object') continue;
    const record = raw as Record<string, unknown>;
    const path = text(record.path);
    if (!path) continue;
    out.push({
      path,
      title: text(record.title) ?? '',
      kind: record.kind === 'note' ? 'note' : 'transcript',
      created: text(record.created),
      modified: text(record.modified),
      tags: strings(record.tags),
      participants: strings(record.participants),
      name: text(record.name) ?? '',
    });
  }
  return out;
}

export const ulkoApi = {
  list: async () => parseItems(await apiGet('/api/ulko/list', { limit: 200 })),
  file: async (path: string): Promise<UlkoFile> => {
    const answer = await apiGet<{ content?: unknown; path?: unknown }>('/vault/file', { path });
    return { path: text(answer.path) ?? path, content: text(answer.content) ?? '' };
  },
  save: (path: string, content: string) => apiPut('/api/ulko/file', { path, content }),
  action: async (path: string, action: string, args: Record<string, unknown>) =>
    (await apiPost<{ ok?: unknown }>('/api/ulko/action', { path, action, args })).ok === true,
  suggestTitle: async (path: string) => text((await apiPost<{ title?: unknown }>('/api/ulko/suggest-title', { path })).title) ?? '',
  ticketLink: async (ticket: TicketDraft) => text((await apiPost<{ url?: unknown }>('/api/vandry/ticket-deeplink', ticket)).url) ?? '',
};

// Overview ------------------------------------------------------------------------------------------

export type SortKey = 'created' | 'modified' | 'title';

export function matchesQuery(item: UlkoItem, query: string, locale: string): boolean {
  const needle = query.trim().toLocaleLowerCase(locale);
  if (!needle) return true;
  const haystack = [item.title, ...item.participants, ...item.tags, item.name].join(' ').toLocaleLowerCase(locale);
  return haystack.includes(needle);
}

export function filterItems(items: UlkoItem[], query: string, tags: readonly string[], locale: string): UlkoItem[] {
  return items.filter((item) => matchesQuery(item, query, locale) && tags.every((tag) => item.tags.includes(tag)));
}

/** Every tag, most frequent first, ties in collation order. */
export function tagChips(items: UlkoItem[], locale: string): string[] {
  const counts = new Map<string, number>();
  for (const item of items) for (const tag of new Set(item.tags)) counts.set(tag, (counts.get(tag) ?? 0) + 1);
  const collator = new Intl.Collator(locale);
  return [...counts.keys()].sort((a, b) => counts.get(b)! - counts.get(a)! || collator.compare(a, b));
}

export function sortItems(items: UlkoItem[], key: SortKey, locale: string): UlkoItem[] {
  const out = [...items];
  if (key === 'title') {
    const collator = new Intl.Collator(locale);
    return out.sort((a, b) => collator.compare(a.title, b.title));
  }
  return out.sort((a, b) => {
    const x = a[key];
    const y = b[key];
    if (!x) return y ? 1 : 0;
    if (!y) return -1;
    return x < y ? 1 : x > y ? -1 : 0;
  });
}

export function isEdited(item: UlkoItem): boolean {
  return Boolean(item.modified && item.created && item.modified.slice(0, 10) > item.created);
}

const DAY = 86_400_000;

function startOfDay(date: Date): number {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate()).getTime();
}

/** The created date: relative days within a week, else day and short month (and the year when not this year). */
export function formatCreated(value: string | undefined, locale: string, now: Date = new Date()): string {
  if (!value) return '';
  const date = new Date(value);
  if (!Number.isFinite(date.getTime())) return '';
  const days = Math.round((startOfDay(now) - startOfDay(date)) / DAY);
  if (days >= 0 && days <= 6) return new Intl.RelativeTimeFormat(locale, { numeric: 'auto' }).format(-days, 'day');
  const options: Intl.DateTimeFormatOptions = { day: 'numeric', month: 'short' };
  if (date.getFullYear() !== now.getFullYear()) options.year = 'numeric';
  return new Intl.DateTimeFormat(locale, options).format(date);
}

/** The modified time relative to now, in the largest fitting unit. */
export function formatModified(value: string | undefined, locale: string, now: Date = new Date()): string {
  if (!value) return '';
  const date = new Date(value);
  if (!Number.isFinite(date.getTime())) return '';
  const format = new Intl.RelativeTimeFormat(locale, { numeric: 'auto' });
  const minutes = Math.max(0, (now.getTime() - date.getTime()) / 60_000);
  if (minutes < 1) return format.format(0, 'second');
  if (minutes < 60) return format.format(-Math.floor(minutes), 'minute');
  const hours = minutes / 60;
  if (hours < 24) return format.format(-Math.floor(hours), 'hour');
  const days = hours / 24;
  if (days < 7) return format.format(-Math.floor(days), 'day');
  if (days < 35) return format.format(-Math.floor(days / 7), 'week');
  return format.format(-Math.floor(days / 30), 'month');
}

// Transcript view ------------------------------------------------------------------------------------

export interface SpeakerBlock {
  speaker: string | null;
  time: string | null;
  lines: string[];
  colour: number;
}

const BOLD_LINE = /^\*\*(.*)\*\*$/;
const ITALIC_LINE = /^\*([^*](?:.*[^*])?)\*$/;

/** Splits a transcript into blocks of one speaker; speakers get palette slots in order of appearance. */
export function speakerBlocks(content: string): SpeakerBlock[] {
  const blocks: SpeakerBlock[] = [];
  const palette = new Map<string, number>();
  let speaker: string | null = null;
  let time: string | null = null;
  for (const raw of content.split(/\r?\n/)) {
    const line = raw.trim();
    if (!line) continue;
    const bold = BOLD_LINE.exec(line);
    if (bold) {
      speaker = bold[1].trim();
      continue;
    }
    const italic = ITALIC_LINE.exec(line);
    if (italic) {
      time = italic[1].trim();
      continue;
    }
    const last = blocks[blocks.length - 1];
    if (last && last.speaker === speaker) {
      last.lines.push(line);
      continue;
    }
    const key = speaker ?? '?';
    if (!palette.has(key)) palette.set(key, palette.size % 6);
    blocks.push({ speaker, time, lines: [line], colour: palette.get(key)! });
  }
  return blocks;
}

/** A note with its full transcript after "<details>": the note part and the transcript part, as text. */
export function splitDetails(content: string): { note: string; transcript: string } | null {
  const at = content.indexOf('<details>');
  if (at < 0) return null;
  const note = content
    .slice(0, at)
    .replace(/\n[ \t]*---[ \t]*\s*$/, '\n')
    .trimEnd();
  const transcript = content
    .slice(at)
    .replace(/<\/?details>/g, '')
    .replace(/<summary>[\s\S]*?<\/summary>/g, '')
    .replace(/<\/?summary>/g, '');
  return { note, transcript };
}

export function fileTitle(item: UlkoItem | undefined, path: string): string {
  if (item?.title) return item.title;
  const name = path.split('/').pop() ?? path;
  return name.endsWith('.md') ? name.slice(0, -3) : name;
}

// Assistance chat ------------------------------------------------------------------------------------

export interface Proposal {
  action: string;
  args: Record<string, unknown>;
}

export interface TicketDraft {
  title: string;
  description: string;
  labels: string[];
}

export interface Provenance {
  provider_class?: string;
  driver?: string;
  role?: string;
  context_mode?: string;
  fallback?: boolean;
  context_partial?: boolean;
}

export interface ChatReply {
  kind: 'answer' | 'proposal' | 'ticket';
  message: string;
  proposal?: Proposal;
  ticket?: TicketDraft;
  provenance: Provenance | null;
  partial: boolean;
}

function record(value: unknown): Record<string, unknown> {
  return value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

/** What a chat answer becomes: a ticket draft, a proposal (never with a selection), or an answer. */
export function readReply(value: unknown, withSelection: boolean): ChatReply {
  const body = record(value);
  const provenanceRaw = body.provenance && typeof body.provenance === 'object' ? record(body.provenance) : null;
  const provenance: Provenance | null = provenanceRaw
    ? {
        provider_class: text(provenanceRaw.provider_class),
        driver: text(provenanceRaw.driver),
        role: text(provenanceRaw.role),
        context_mode: text(provenanceRaw.context_mode),
        fallback: provenanceRaw.fallback === true,
        context_partial: provenanceRaw.context_partial === true,
      }
    : null;
  const partial = body.context_partial === true || provenance?.context_partial === true;
  const message = text(body.message) ?? '';
  const action = text(body.action);
  const args = record(body.args);
  if (body.type === 'proposal' && action === 'draft_ticket') {
    return {
      kind: 'ticket',
      message,
      ticket: { title: text(args.title) ?? '', description: text(args.description) ?? '', labels: strings(args.labels) },
      provenance,
      partial,
    };
  }
  if (body.type === 'proposal' && action && !withSelection) {
    return { kind: 'proposal', message, proposal: { action, args }, provenance, partial };
  }
  return { kind: 'answer', message, provenance, partial };
}

const ARROW = ' → ';

function cut(value: unknown): string {
  const s = typeof value === 'string' ? value : '';
  return `„${s.length > 40 ? `${s.slice(0, 40)}…` : s}"`;
}

/** The one-line summary under a proposal's action name. */
export function proposalSummary(proposal: Proposal, noneText: string): string {
  const { action, args } = proposal;
  switch (action) {
    case 'rename_speaker':
      return `${text(args.from) ?? ''}${ARROW}${text(args.to) ?? ''}`;
    case 'set_tags': {
      const tags = strings(args.tags);
      return tags.length ? tags.join(', ') : noneText;
    }
    case 'replace_text':
      return `${cut(args.find)}${ARROW}${cut(args.replace)}`;
    default:
      return '';
  }
}

export const PROPOSAL_LABEL_KEYS: Record<string, string> = {
  rename_speaker: 'shell.ulko.chat.proposals.actions.renameSpeaker',
  set_tags: 'shell.ulko.chat.proposals.actions.setTags',
  replace_text: 'shell.ulko.chat.proposals.actions.replaceText',
  set_title: 'shell.ulko.chat.proposals.actions.setTitle',
};

/** The Markdown that "copy" puts on the clipboard for a ticket draft. */
export function ticketMarkdown(ticket: TicketDraft, labelsText: string): string {
  let out = `# ${ticket.title}\n\n${ticket.description}`;
  if (ticket.labels.length) out += `\n\n${labelsText}: ${ticket.labels.join(', ')}`;
  return out;
}

const ROLE_KEYS: Record<string, string> = {
  assistance: 'assistance',
  little_assistance: 'littleAssistance',
  deep_assistance: 'deepAssistance',
  presence: 'presence',
};

export function provenanceKeys(provenance: Provenance): { provider: string; role: string; context: string } {
  let provider = 'local';
  if (provenance.provider_class === 'remote') provider = 'remote';
  else if (provenance.driver === 'apple_system') provider = 'appleLocal';
  return {
    provider: `shell.ulko.chat.provenance.provider.${provider}`,
    role: `shell.ulko.chat.provenance.roles.${ROLE_KEYS[provenance.role ?? ''] ?? 'assistance'}`,
    context: `shell.ulko.chat.provenance.context.${provenance.context_mode === 'compact' ? 'compact' : 'full'}`,
  };
}
