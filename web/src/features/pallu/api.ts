// The memory timeline's client: every answer of the service is checked field by field before a screen
// sees it, and anything out of shape is refused instead of shown.
import { apiBaseUrl, apiFetch } from '../../lib/service/client';

export class PalluApiError extends Error {
  readonly status?: number;

  constructor(message: string, status?: number) {
    super(message);
    this.name = 'PalluApiError';
    if (status !== undefined) this.status = status;
  }
}

export type EntryKind = 'moment' | 'artifact' | 'correction' | 'chapter';
export type EntryState = 'candidate' | 'visible' | 'hidden' | 'superseded';
export type Perspective = 'user' | 'companion' | 'shared' | 'unresolved';
export type ProposedBy = 'user' | 'companion' | 'extractor' | 'import';
export type RecallPolicy = 'never' | 'presence';

export interface PalluTopic {
  id: string;
  label: string;
}

export type PalluFinding = { kind: 'image'; media_id: string; url: string } | { kind: 'link'; url: string; label: string | null };

export interface PalluSource {
  session_id: string;
  message_ids: number[];
  available: boolean;
}

export interface PalluEntry {
  id: string;
  kind: EntryKind;
  state: EntryState;
  perspective: Perspective;
  proposed_by: ProposedBy;
  title: string;
  shared_summary: string | null;
  companion_note: string | null;
  occurred_at: string;
  recall_policy: RecallPolicy;
  highlighted: boolean;
  topics: PalluTopic[];
  artifacts: PalluFinding[];
  source: PalluSource;
}

export interface PalluPage {
  entries: PalluEntry[];
  next_cursor: string | null;
}

export interface LiveScan {
  initialized: boolean;
  through_message_id: number;
  extractor_version: string;
  last_success_at?: string | null;
  last_error_code?: string | null;
}

export type BackfillState = 'idle' | 'running' | 'paused' | 'done';

export interface Backfill {
  state: BackfillState;
  paused: boolean;
  through_message_id: number;
  target_message_id?: number | null;
}

export type ScanMode = 'off' | 'manual' | 'local_reflect';

export interface ScanStatus {
  mode: ScanMode;
  live: LiveScan;
  backfill: Backfill;
}

export interface ScanResult extends ScanStatus {
  status: 'initialized' | 'ok' | 'paused' | 'done';
  scanned: number;
  created: number;
}

export interface RemovalReceipt {
  entry_id: string;
  counts: Record<string, number>;
  operation_id: string;
  confirmation_token: string;
  expires_at: string;
  retained_source: true;
}

export interface CallOptions {
  signal?: AbortSignal;
}

export const PAGE_MAX = 30;
export const TITLE_MAX = 80;
export const SUMMARY_MAX = 500;
export const TOPIC_LABEL_MAX = 80;
export const REQUEST_TOPICS_MAX = 3;
export const SOURCES_MAX = 6;

// ---- rules ----

/** Length in Unicode code points, the unit every limit here is counted in. */
export function codePoints(text: string): number {
  let n = 0;
  for (const _ of text) n += 1;
  return n;
}

export function cutCodePoints(text: string, max: number): string {
  if (text.length <= max) return text;
  return Array.from(text).slice(0, max).join('');
}

const invalid = (path: string) => new PalluApiError(`Ungültige Pallu-Antwort: ${path}.`);

type Rec = Record<string, unknown>;

function isObject(value: unknown): value is Rec {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function object(value: unknown, path: string): Rec {
  if (!isObject(value)) throw invalid(path);
  return value;
}

function text(value: unknown, max: number, path: string, oneLine = false): string {
  if (typeof value !== 'string') throw invalid(path);
  if (oneLine && /[\r\n]/.test(value)) throw invalid(path);
  const trimmed = value.trim();
  if (!trimmed || codePoints(trimmed) > max) throw invalid(path);
  return trimmed;
}

const oneLine = (value: unknown, max: number, path: string) => text(value, max, path, true);

function nullableText(value: unknown, max: number, path: string): string | null {
  return value === null ? null : text(value, max, path);
}

const IDENTIFIER = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

function identifier(value: unknown, path: string): string {
  const id = oneLine(value, 36, path);
  if (!IDENTIFIER.test(id)) throw invalid(path);
  return id.toLowerCase();
}

export function isIdentifier(value: unknown): value is string {
  return typeof value === 'string' && !/[\r\n]/.test(value) && IDENTIFIER.test(value.trim());
}

const TIME = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.\d{1,6})?(?:Z|[+-](\d{2}):(\d{2}))$/;

function validTime(value: string): boolean {
  const m = TIME.exec(value);
  if (!m) return false;
  const [year, month, day, hour, minute, second] = m.slice(1, 7).map(Number) as [number, number, number, number, number, number];
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return false;
  if (day > new Date(Date.UTC(year, month, 0)).getUTCDate()) return false;
  if (m[7] !== undefined && (Number(m[7]) > 23 || Number(m[8]) > 59)) return false;
  return !Number.isNaN(Date.parse(value));
}

function time(value: unknown, path: string): string {
  const at = oneLine(value, 64, path);
  if (!validTime(at)) throw invalid(path);
  return at;
}

function count(value: unknown, min: number, path: string): number {
  if (typeof value !== 'number' || !Number.isSafeInteger(value) || value < min) throw invalid(path);
  return value;
}

const CODE = /^[a-z0-9][a-z0-9_.-]{0,127}$/i;

function isCode(value: unknown): value is string {
  return typeof value === 'string' && !/[\r\n]/.test(value) && value.length <= 128 && CODE.test(value);
}

function code(value: unknown, path: string): string {
  if (!isCode(value)) throw invalid(path);
  return value;
}

function boolean(value: unknown, path: string): boolean {
  if (typeof value !== 'boolean') throw invalid(path);
  return value;
}

function oneOf<T extends string>(value: unknown, allowed: readonly T[], path: string): T {
  if (typeof value !== 'string' || !(allowed as readonly string[]).includes(value)) throw invalid(path);
  return value as T;
}

function list<T>(value: unknown, max: number, path: string, item: (value: unknown, path: string) => T): T[] {
  if (!Array.isArray(value) || value.length > max) throw invalid(path);
  return value.map((v, i) => item(v, `${path}[${i}]`));
}

function distinctIds<T extends { id: string }>(items: T[], path: string, message?: string): T[] {
  const seen = new Set<string>();
  items.forEach((item, i) => {
    if (seen.has(item.id)) throw message ? new PalluApiError(message) : invalid(`${path}[${i}].id`);
    seen.add(item.id);
  });
  return items;
}

function webUrl(value: unknown, path: string, base?: string): URL {
  const raw = oneLine(value, 2048, path);
  let url: URL;
  try {
    url = base === undefined ? new URL(raw) : new URL(raw, base);
  } catch {
    throw invalid(path);
  }
  if ((url.protocol !== 'http:' && url.protocol !== 'https:') || url.username || url.password) throw invalid(path);
  return url;
}

const MEDIA_PATH = '/api/chat/media/';

function finding(value: unknown, path: string): PalluFinding {
  const f = object(value, path);
  const kind = oneOf(f.kind, ['image', 'link'] as const, `${path}.kind`);
  if (kind === 'image') {
    const media_id = oneLine(f.media_id, 256, `${path}.media_id`);
    const base = apiBaseUrl();
    const url = webUrl(f.url, `${path}.url`, base);
    // Shared images are only ever the service's own chat media.
    if (url.origin !== new URL(base).origin || !url.pathname.startsWith(MEDIA_PATH)) throw invalid(`${path}.url`);
    return { kind, media_id, url: url.href };
  }
  const url = webUrl(f.url, `${path}.url`);
  return { kind, url: url.href, label: nullableText(f.label, 160, `${path}.label`) };
}

function topic(value: unknown, path: string): PalluTopic {
  const t = object(value, path);
  return { id: identifier(t.id, `${path}.id`), label: text(t.label, TOPIC_LABEL_MAX, `${path}.label`) };
}

function source(value: unknown, path: string): PalluSource {
  const s = object(value, path);
  const ids = list(s.message_ids, SOURCES_MAX, `${path}.message_ids`, (v, p) => count(v, 1, p));
  if (ids.length < 1 || new Set(ids).size !== ids.length) throw invalid(`${path}.message_ids`);
  return { session_id: identifier(s.session_id, `${path}.session_id`), message_ids: ids, available: boolean(s.available, `${path}.available`) };
}

export function parseEntry(value: unknown, path: string): PalluEntry {
  const e = object(value, path);
  return {
    id: identifier(e.id, `${path}.id`),
    kind: oneOf(e.kind, ['moment', 'artifact', 'correction', 'chapter'] as const, `${path}.kind`),
    state: oneOf(e.state, ['candidate', 'visible', 'hidden', 'superseded'] as const, `${path}.state`),
    perspective: oneOf(e.perspective, ['user', 'companion', 'shared', 'unresolved'] as const, `${path}.perspective`),
    proposed_by: oneOf(e.proposed_by, ['user', 'companion', 'extractor', 'import'] as const, `${path}.proposed_by`),
    title: text(e.title, TITLE_MAX, `${path}.title`),
    shared_summary: nullableText(e.shared_summary, SUMMARY_MAX, `${path}.shared_summary`),
    companion_note: nullableText(e.companion_note, 320, `${path}.companion_note`),
    occurred_at: time(e.occurred_at, `${path}.occurred_at`),
    recall_policy: oneOf(e.recall_policy, ['never', 'presence'] as const, `${path}.recall_policy`),
    highlighted: boolean(e.highlighted, `${path}.highlighted`),
    topics: distinctIds(list(e.topics, 24, `${path}.topics`, topic), `${path}.topics`),
    artifacts: list(e.artifacts, 24, `${path}.artifacts`, finding),
    source: source(e.source, `${path}.source`),
  };
}

export function parsePage(value: unknown, root: 'timeline' | 'candidates'): PalluPage {
  const page = object(value, 'response');
  const entries = distinctIds(list(page.entries, PAGE_MAX, `${root}.entries`, parseEntry), `${root}.entries`);
  // Only an explicit null ends the timeline; a missing cursor is no text and is refused.
  const next_cursor = page.next_cursor === null ? null : oneLine(page.next_cursor, 2048, `${root}.next_cursor`);
  return { entries, next_cursor };
}

function parseTopics(value: unknown): PalluTopic[] {
  const answer = object(value, 'response');
  return distinctIds(list(answer.topics, 200, 'topics', topic), 'topics', 'Ungültige Pallu-Antwort: doppelte Themen-ID.');
}

const absentOr = <T>(value: unknown, read: (value: unknown) => T): T | null | undefined =>
  value === undefined ? undefined : value === null ? null : read(value);

function live(value: unknown): LiveScan {
  const l = object(value, 'live');
  const out: LiveScan = {
    initialized: boolean(l.initialized, 'live.initialized'),
    through_message_id: count(l.through_message_id, 0, 'live.through_message_id'),
    extractor_version: oneLine(l.extractor_version, 128, 'live.extractor_version'),
  };
  const success = absentOr(l.last_success_at, (v) => time(v, 'live.last_success_at'));
  if (success !== undefined) out.last_success_at = success;
  const error = absentOr(l.last_error_code, (v) => code(v, 'live.last_error_code'));
  if (error !== undefined) out.last_error_code = error;
  return out;
}

function backfill(value: unknown): Backfill {
  const b = object(value, 'backfill');
  const state = oneOf(b.state, ['idle', 'running', 'paused', 'done'] as const, 'backfill.state');
  const paused = boolean(b.paused, 'backfill.paused');
  if (paused !== (state === 'paused')) throw invalid('backfill.paused');
  const through = count(b.through_message_id, 0, 'backfill.through_message_id');
  const out: Backfill = { state, paused, through_message_id: through };
  const target = absentOr(b.target_message_id, (v) => count(v, 0, 'backfill.target_message_id'));
  if (target !== undefined) {
    if (target !== null && through > target) throw invalid('backfill.through_message_id');
    out.target_message_id = target;
  }
  return out;
}

function parseStatusFields(s: Rec): ScanStatus {
  return { mode: oneOf(s.mode, ['off', 'manual', 'local_reflect'] as const, 'mode'), live: live(s.live), backfill: backfill(s.backfill) };
}

export function parseScanStatus(value: unknown): ScanStatus {
  return parseStatusFields(object(value, 'response'));
}

export function parseScanResult(value: unknown): ScanResult {
  const s = object(value, 'response');
  return {
    status: oneOf(s.status, ['initialized', 'ok', 'paused', 'done'] as const, 'status'),
    ...parseStatusFields(s),
    scanned: count(s.scanned, 0, 'scanned'),
    created: count(s.created, 0, 'created'),
  };
}

const OPERATION_ID = /^[0-9a-f]{32}$/;

function operationId(value: unknown): string | null {
  if (typeof value !== 'string' || /[\r\n]/.test(value)) return null;
  const id = value.trim().toLowerCase();
  return OPERATION_ID.test(id) ? id : null;
}

export function parseReceipt(value: unknown, entryId: string): RemovalReceipt {
  const r = object(value, 'response');
  let entry: string;
  try {
    entry = identifier(r.entry_id, 'entry_id');
  } catch {
    throw invalid('entry_id');
  }
  if (entry !== entryId) throw invalid('entry_id');
  const rawCounts = object(r.counts, 'counts');
  const counts: Record<string, number> = {};
  for (const [key, n] of Object.entries(rawCounts)) {
    if (!isCode(key) || typeof n !== 'number' || !Number.isSafeInteger(n) || n < 0) throw invalid('counts');
    counts[key] = n;
  }
  const operation = operationId(r.operation_id);
  if (!operation) throw invalid('operation_id');
  const confirmation_token = oneLine(r.confirmation_token, 256, 'confirmation_token');
  const expires_at = time(r.expires_at, 'expires_at');
  if (r.retained_source !== true) throw invalid('retained_source');
  return { entry_id: entry, counts, operation_id: operation, confirmation_token, expires_at, retained_source: true };
}

// ---- transport ----

type Query = Record<string, string | number | undefined>;

async function call(method: 'GET' | 'POST' | 'PATCH', path: string, options: CallOptions & { body?: unknown; query?: Query } = {}): Promise<unknown> {
  const url = new URL(`${apiBaseUrl()}${path}`);
  for (const [name, value] of Object.entries(options.query ?? {})) {
    if (value !== undefined) url.searchParams.set(name, String(value));
  }
  const init: RequestInit = { method, signal: options.signal };
  if (options.body !== undefined) {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(options.body);
  }
  const response = await apiFetch(url.href, init);
  if (!response.ok) {
    let detail: string | null = null;
    try {
      const body: unknown = JSON.parse(await response.text());
      if (isObject(body) && typeof body.detail === 'string') detail = cutCodePoints(body.detail.trim(), 300) || null;
    } catch (error) {
      if (isAbort(error)) throw error;
    }
    throw new PalluApiError(detail ?? `Pallu-Anfrage fehlgeschlagen (${response.status}).`, response.status);
  }
  if (response.status === 204) return undefined;
  const raw = await response.text();
  try {
    return JSON.parse(raw) as unknown;
  } catch {
    throw new PalluApiError('Pallu lieferte keine gültige JSON-Antwort.', response.status);
  }
}

function isAbort(error: unknown): boolean {
  return error instanceof DOMException && error.name === 'AbortError';
}

function entryPath(id: string, suffix = ''): string {
  if (!isIdentifier(id)) throw invalid('id');
  return `/api/pallu/entries/${id.trim().toLowerCase()}${suffix}`;
}

function entryAnswer(value: unknown): PalluEntry {
  const answer = object(value, 'response');
  return parseEntry(answer.entry, 'response.entry');
}

// ---- request bodies ----

export interface PageQuery {
  limit?: number;
  before?: string;
  topicId?: string;
  state?: 'visible' | 'hidden';
}

function pageQuery(query: PageQuery): Query {
  const limit = query.limit ?? PAGE_MAX;
  if (typeof limit !== 'number' || !Number.isSafeInteger(limit) || limit < 1) throw invalid('limit');
  if (limit > PAGE_MAX) throw new PalluApiError('Pallu-Limit darf höchstens 30 sein.');
  const out: Query = { limit };
  if (query.before !== undefined) out.before = oneLine(query.before, 2048, 'before');
  if (query.topicId !== undefined) out.topic_id = identifier(query.topicId, 'topic_id');
  if (query.state !== undefined) out.state = oneOf(query.state, ['visible', 'hidden'] as const, 'state');
  return out;
}

function topicIds(value: unknown): string[] {
  if (!Array.isArray(value)) throw invalid('topic_ids');
  if (value.length > REQUEST_TOPICS_MAX) throw new PalluApiError('Ein Pallu-Moment darf höchstens drei Themen enthalten.');
  const ids = value.map((v) => identifier(v, 'topic_ids'));
  if (new Set(ids).size !== ids.length) throw new PalluApiError('Pallu-Themen dürfen nicht doppelt vorkommen.');
  return ids;
}

function summary(value: unknown): string | null {
  if (value === null) return null;
  if (typeof value !== 'string') throw invalid('shared_summary');
  const trimmed = value.trim();
  if (!trimmed) return null;
  if (codePoints(trimmed) > SUMMARY_MAX) throw new PalluApiError('Die Bedeutung darf höchstens 500 Zeichen lang sein.');
  return trimmed;
}

export interface CreateEntryInput {
  sourceMessageIds: number[];
  title: string;
  sharedSummary: string | null;
  perspective: 'user' | 'shared';
  recallPolicy: RecallPolicy;
  topicIds?: string[];
  kind?: 'moment' | 'artifact' | 'correction';
  highlighted?: boolean;
}

export function createEntryBody(input: CreateEntryInput): Rec {
  const ids = input.sourceMessageIds;
  if (!Array.isArray(ids) || ids.length < 1 || ids.length > SOURCES_MAX) throw new PalluApiError('Ein Pallu-Moment braucht ein bis sechs Quellen.');
  ids.forEach((id) => count(id, 1, 'source_message_ids'));
  if (new Set(ids).size !== ids.length) throw new PalluApiError('Pallu-Quellen dürfen nicht doppelt vorkommen.');
  const body: Rec = {
    source_message_ids: [...ids],
    title: oneLine(input.title, TITLE_MAX, 'title'),
    shared_summary: summary(input.sharedSummary),
    perspective: oneOf(input.perspective, ['user', 'shared'] as const, 'perspective'),
    recall_policy: oneOf(input.recallPolicy, ['never', 'presence'] as const, 'recall_policy'),
    topic_ids: topicIds(input.topicIds ?? []),
  };
  if (input.kind !== undefined) body.kind = oneOf(input.kind, ['moment', 'artifact', 'correction'] as const, 'kind');
  if (input.highlighted !== undefined) body.highlighted = boolean(input.highlighted, 'highlighted');
  return body;
}

export interface UpdateEntryInput {
  title?: string;
  sharedSummary?: string | null;
  perspective?: 'user' | 'companion' | 'shared';
  recallPolicy?: RecallPolicy;
  topicIds?: string[];
  highlighted?: boolean;
}

export function updateEntryBody(input: UpdateEntryInput): Rec {
  const body: Rec = {};
  if (input.title !== undefined) body.title = oneLine(input.title, TITLE_MAX, 'title');
  if (input.sharedSummary !== undefined) body.shared_summary = summary(input.sharedSummary);
  if (input.perspective !== undefined) body.perspective = oneOf(input.perspective, ['user', 'companion', 'shared'] as const, 'perspective');
  if (input.recallPolicy !== undefined) body.recall_policy = oneOf(input.recallPolicy, ['never', 'presence'] as const, 'recall_policy');
  if (input.topicIds !== undefined) body.topic_ids = topicIds(input.topicIds);
  if (input.highlighted !== undefined) body.highlighted = boolean(input.highlighted, 'highlighted');
  if (Object.keys(body).length === 0) throw new PalluApiError('Die Pallu-Änderung enthält kein erlaubtes Feld.');
  return body;
}

// ---- operations ----

export async function scanStatus(options: CallOptions = {}): Promise<ScanStatus> {
  return parseScanStatus(await call('GET', '/api/pallu/scan/status', options));
}

export async function timelinePage(query: PageQuery = {}, options: CallOptions = {}): Promise<PalluPage> {
  return parsePage(await call('GET', '/api/pallu/timeline', { ...options, query: pageQuery(query) }), 'timeline');
}

export async function candidatePage(query: PageQuery = {}, options: CallOptions = {}): Promise<PalluPage> {
  return parsePage(await call('GET', '/api/pallu/candidates', { ...options, query: pageQuery(query) }), 'candidates');
}

export async function topicList(options: CallOptions = {}): Promise<PalluTopic[]> {
  return parseTopics(await call('GET', '/api/pallu/topics', options));
}

export async function createTopic(label: string, options: CallOptions = {}): Promise<PalluTopic> {
  const body = { label: oneLine(label, TOPIC_LABEL_MAX, 'label') };
  const answer = object(await call('POST', '/api/pallu/topics', { ...options, body }), 'response');
  return topic(answer.topic, 'response.topic');
}

export async function createEntry(input: CreateEntryInput, options: CallOptions = {}): Promise<PalluEntry> {
  const body = createEntryBody(input);
  return entryAnswer(await call('POST', '/api/pallu/entries', { ...options, body }));
}

export async function updateEntry(id: string, input: UpdateEntryInput, options: CallOptions = {}): Promise<PalluEntry> {
  const path = entryPath(id);
  const body = updateEntryBody(input);
  return entryAnswer(await call('PATCH', path, { ...options, body }));
}

export type EntryTransition = 'confirm' | 'hide' | 'restore' | 'later';

export async function transitionEntry(id: string, transition: EntryTransition, options: CallOptions = {}): Promise<PalluEntry> {
  return entryAnswer(await call('POST', entryPath(id, `/${transition}`), options));
}

export const confirmEntry = (id: string, options?: CallOptions) => transitionEntry(id, 'confirm', options);
export const hideEntry = (id: string, options?: CallOptions) => transitionEntry(id, 'hide', options);
export const restoreEntry = (id: string, options?: CallOptions) => transitionEntry(id, 'restore', options);
export const laterEntry = (id: string, options?: CallOptions) => transitionEntry(id, 'later', options);

export async function dismissCandidate(id: string, options: CallOptions = {}): Promise<void> {
  const path = entryPath(id, '/dismiss');
  const answer = await call('POST', path, options);
  const wanted = id.trim().toLowerCase();
  if (!isObject(answer) || answer.discarded !== true || typeof answer.id !== 'string' || answer.id.trim().toLowerCase() !== wanted) {
    throw new PalluApiError('Ungültige Pallu-Antwort: Candidate-Dismiss.');
  }
}

export async function removalPreview(id: string, options: CallOptions = {}): Promise<RemovalReceipt> {
  const path = entryPath(id, '/forget/preview');
  return parseReceipt(await call('POST', path, options), id.trim().toLowerCase());
}

export async function removeEntry(id: string, receipt: { operation_id: string; confirmation_token: string }, options: CallOptions = {}): Promise<void> {
  const path = entryPath(id, '/forget/confirm');
  const operation = operationId(receipt.operation_id);
  if (!operation) throw new PalluApiError('Ungültiger Pallu-Löschbeleg.');
  const body = { operation_id: operation, confirmation_token: oneLine(receipt.confirmation_token, 256, 'confirmation_token') };
  const answer = await call('POST', path, { ...options, body });
  if (answer === undefined) return;
  const wanted = id.trim().toLowerCase();
  if (!isObject(answer) || answer.removed !== true || typeof answer.entry_id !== 'string' || answer.entry_id.trim().toLowerCase() !== wanted) {
    throw new PalluApiError('Ungültige Pallu-Antwort: removed.');
  }
}

export async function scanFindings(options: CallOptions = {}): Promise<ScanResult> {
  return parseScanResult(await call('POST', '/api/pallu/scan/artifacts', options));
}

export async function historyCheck(options: CallOptions = {}): Promise<ScanResult> {
  return parseScanResult(await call('POST', '/api/pallu/scan/backfill', options));
}

export async function pauseHistoryCheck(options: CallOptions = {}): Promise<ScanResult> {
  const result = parseScanResult(await call('POST', '/api/pallu/scan/pause', options));
  if (result.status !== 'paused' || !result.backfill.paused) throw new PalluApiError('Ungültige Pallu-Antwort: Scan-Pause.');
  return result;
}
