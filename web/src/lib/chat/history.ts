// The chat history and sessions as the local service stores them. Every answer is checked field by
// field; one that does not fit is an error, never a partial display.
import { apiBaseUrl, apiFetch } from '../service';
import { isMood, moodRow } from '../companion/presentation';
import type { ChatSessionRef, MemoryPolicy } from './socket';
import { isIsoDateTime } from './socket';

export class PresenceHistoryError extends Error {
  readonly status?: number;
  constructor(message: string, status?: number) {
    super(message);
    this.name = 'PresenceHistoryError';
    this.status = status;
  }
}

export class ChatSessionsError extends Error {
  readonly status?: number;
  constructor(message: string, status?: number) {
    super(message);
    this.name = 'ChatSessionsError';
    this.status = status;
  }
}

export interface MessageAttachment {
  type?: string;
  mediaId?: string;
  url?: string;
}

export interface WebSearchSource {
  title?: string;
  url?: string;
}

export interface MessageMetadata {
  mode?: string;
  mood?: string;
  attachments?: MessageAttachment[];
  documents?: Array<{ name: string; truncated: boolean }>;
  proactive?: boolean;
  source?: string;
  inputModality?: 'text' | 'voice';
  transcriptTruncated?: boolean;
  clientTurnId?: string;
  modelFallback?: boolean;
  webSearch?: { status?: string; kind?: 'search' | 'url'; sources: WebSearchSource[] };
  imageError?: string;
  status?: string;
  voiceTransport?: 'realtime';
  voiceSessionId?: string;
  voiceTurnStatus?: 'completed' | 'interrupted' | 'incomplete';
  routineTitle?: string;
  routineScheduledFor?: string;
  routineLate?: boolean;
}

export interface HistoryMessage {
  id: number;
  sender: 'user' | 'qel';
  timestamp: string;
  content: string;
  contextTag: string | null;
  source: string | null;
  metadata: MessageMetadata | null;
  reactions: Array<{ emoji: string }>;
}

export interface ChatSession extends ChatSessionRef {
  continuedFromSessionId?: string;
}

export interface PresenceHistory {
  messages: HistoryMessage[];
  sessionBoundaryId: number;
  revision: number;
  chatSessionId?: string;
  memoryPolicy?: MemoryPolicy;
  continuedFromSessionId?: string;
}

type Json = Record<string, unknown>;

function isObject(value: unknown): value is Json {
  return !!value && typeof value === 'object' && !Array.isArray(value);
}

function isSafeAtLeast(value: unknown, min: number): value is number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= min;
}

const SESSION_UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;
const SESSION_UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;

/** Either spelling of a key; the camelCase one wins when both are there. */
function pick(source: Json, camel: string, snake: string): unknown {
  return camel in source ? source[camel] : source[snake];
}

export function readChatSession(value: unknown): ChatSession | null {
  if (!isObject(value)) return null;
  const id = pick(value, 'chatSessionId', 'chat_session_id');
  const policy = pick(value, 'memoryPolicy', 'memory_policy');
  if (typeof id !== 'string' || !SESSION_UUID.test(id)) return null;
  if (policy !== 'standard' && policy !== 'no_learning') return null;
  const session: ChatSession = { chatSessionId: id, memoryPolicy: policy };
  const continued = pick(value, 'continuedFromSessionId', 'continued_from_session_id');
  if (continued !== undefined && continued !== null) {
    if (typeof continued !== 'string' || !SESSION_UUID.test(continued)) return null;
    session.continuedFromSessionId = continued;
  }
  return session;
}

// ---- message validation ----

class FieldError extends Error {
  constructor(readonly path: string) {
    super(path);
  }
}

function text(value: unknown, path: string, max: number): string {
  if (typeof value !== 'string') throw new FieldError(path);
  const trimmed = value.trim();
  if (!trimmed || trimmed.length > max) throw new FieldError(path);
  return trimmed;
}

function optionalText(meta: Json, camel: string, snake: string, path: string, max: number): string | undefined {
  const value = pick(meta, camel, snake);
  if (value === undefined || value === null) return undefined;
  return text(value, `${path}.${camel}`, max);
}

function optionalBoolean(meta: Json, camel: string, snake: string, path: string): boolean | undefined {
  const value = pick(meta, camel, snake);
  if (value === undefined || value === null) return undefined;
  if (typeof value !== 'boolean') throw new FieldError(`${path}.${camel}`);
  return value;
}

function readMetadata(raw: unknown, path: string): MessageMetadata | null {
  if (raw === null || raw === undefined) return null;
  if (!isObject(raw)) throw new FieldError(path);
  const meta: MessageMetadata = {};
  meta.mode = optionalText(raw, 'mode', 'mode', path, 64);
  meta.mood = optionalText(raw, 'mood', 'mood', path, 64);

  const attachments = raw.attachments;
  if (attachments !== undefined && attachments !== null) {
    if (!Array.isArray(attachments) || attachments.length > 8) throw new FieldError(`${path}.attachments`);
    meta.attachments = attachments.map((item, i) => {
      const itemPath = `${path}.attachments[${i}]`;
      if (!isObject(item)) throw new FieldError(itemPath);
      const attachment: MessageAttachment = {
        type: optionalText(item, 'type', 'type', itemPath, 32),
        mediaId: optionalText(item, 'mediaId', 'media_id', itemPath, 256),
        url: optionalText(item, 'url', 'url', itemPath, 2048),
      };
      if (!attachment.type && !attachment.mediaId && !attachment.url) throw new FieldError(itemPath);
      return attachment;
    });
  }

  const documents = raw.documents;
  if (documents !== undefined && documents !== null) {
    if (!Array.isArray(documents) || documents.length > 4) throw new FieldError(`${path}.documents`);
    meta.documents = documents.map((item, i) => {
      const itemPath = `${path}.documents[${i}]`;
      if (!isObject(item) || typeof item.name !== 'string' || !item.name.trim()) throw new FieldError(itemPath);
      return { name: Array.from(item.name.trim()).slice(0, 200).join(''), truncated: item.truncated === true };
    });
  }

  meta.proactive = optionalBoolean(raw, 'proactive', 'proactive', path);
  meta.source = optionalText(raw, 'source', 'source', path, 256);
  const modality = pick(raw, 'inputModality', 'input_modality');
  if (modality !== undefined && modality !== null) {
    if (modality !== 'text' && modality !== 'voice') throw new FieldError(`${path}.inputModality`);
    meta.inputModality = modality;
  }
  meta.transcriptTruncated = optionalBoolean(raw, 'transcriptTruncated', 'transcript_truncated', path);
  meta.clientTurnId = optionalText(raw, 'clientTurnId', 'client_turn_id', path, 128);
  meta.modelFallback = optionalBoolean(raw, 'modelFallback', 'model_fallback', path);

  const webSearch = pick(raw, 'webSearch', 'web_search');
  if (webSearch !== undefined && webSearch !== null) {
    const wsPath = `${path}.webSearch`;
    if (!isObject(webSearch)) throw new FieldError(wsPath);
    const kind = webSearch.kind;
    if (kind !== undefined && kind !== null && kind !== 'search' && kind !== 'url') throw new FieldError(`${wsPath}.kind`);
    const sources = webSearch.sources ?? [];
    if (!Array.isArray(sources) || sources.length > 8) throw new FieldError(`${wsPath}.sources`);
    meta.webSearch = {
      status: optionalText(webSearch, 'status', 'status', wsPath, 64),
      kind: (kind as 'search' | 'url' | null | undefined) ?? undefined,
      sources: sources.map((item, i) => {
        const itemPath = `${wsPath}.sources[${i}]`;
        if (!isObject(item)) throw new FieldError(itemPath);
        return { title: optionalText(item, 'title', 'title', itemPath, 256), url: optionalText(item, 'url', 'url', itemPath, 2048) };
      }),
    };
  }

  meta.imageError = optionalText(raw, 'imageError', 'image_error', path, 64);
  meta.status = optionalText(raw, 'status', 'status', path, 128);
  const transport = pick(raw, 'voiceTransport', 'voice_transport');
  if (transport !== undefined && transport !== null) {
    if (transport !== 'realtime') throw new FieldError(`${path}.voiceTransport`);
    meta.voiceTransport = transport;
  }
  const voiceSessionId = pick(raw, 'voiceSessionId', 'voice_session_id');
  if (voiceSessionId !== undefined && voiceSessionId !== null) {
    if (typeof voiceSessionId !== 'string' || !voiceSessionId.startsWith('pv-') || !SESSION_UUID.test(voiceSessionId.slice(3))) {
      throw new FieldError(`${path}.voiceSessionId`);
    }
    meta.voiceSessionId = voiceSessionId;
  }
  if (meta.voiceTransport === 'realtime' && !meta.voiceSessionId) throw new FieldError(`${path}.voiceSessionId`);
  const turnStatus = pick(raw, 'voiceTurnStatus', 'voice_turn_status');
  if (turnStatus !== undefined && turnStatus !== null) {
    if (turnStatus !== 'completed' && turnStatus !== 'interrupted' && turnStatus !== 'incomplete') throw new FieldError(`${path}.voiceTurnStatus`);
    meta.voiceTurnStatus = turnStatus;
  }

  const routineTitle = pick(raw, 'routineTitle', 'routine_title');
  if (routineTitle !== undefined && routineTitle !== null) {
    if (typeof routineTitle !== 'string' || !routineTitle.trim()) throw new FieldError(`${path}.routineTitle`);
    meta.routineTitle = Array.from(routineTitle.trim()).slice(0, 120).join('');
  }
  const scheduled = pick(raw, 'routineScheduledFor', 'routine_scheduled_for');
  if (scheduled !== undefined && scheduled !== null) {
    if (!meta.routineTitle || typeof scheduled !== 'string' || !scheduled.trim() || scheduled.length > 40 || Number.isNaN(Date.parse(scheduled))) {
      throw new FieldError(`${path}.routineScheduledFor`);
    }
    meta.routineScheduledFor = scheduled.trim();
  }
  const late = pick(raw, 'routineLate', 'routine_late');
  if (late !== undefined && late !== null) {
    if (!meta.routineTitle || typeof late !== 'boolean') throw new FieldError(`${path}.routineLate`);
    meta.routineLate = late;
  }

  for (const key of Object.keys(meta) as Array<keyof MessageMetadata>) {
    if (meta[key] === undefined) delete meta[key];
  }
  return meta;
}

function readMessage(raw: unknown, path: string): HistoryMessage {
  if (!isObject(raw)) throw new FieldError(path);
  if (!isSafeAtLeast(raw.id, 1)) throw new FieldError(`${path}.id`);
  if (raw.sender !== 'user' && raw.sender !== 'qel') throw new FieldError(`${path}.sender`);
  if (!isIsoDateTime(raw.timestamp)) throw new FieldError(`${path}.timestamp`);
  if (typeof raw.content !== 'string') throw new FieldError(`${path}.content`);
  const contextTag = pick(raw, 'contextTag', 'context_tag') ?? null;
  if (contextTag !== null && typeof contextTag !== 'string') throw new FieldError(`${path}.context_tag`);
  const source = raw.source ?? null;
  if (source !== null && typeof source !== 'string') throw new FieldError(`${path}.source`);
  const metadata = readMetadata(raw.metadata, `${path}.metadata`);
  const reactionsRaw = raw.reactions ?? [];
  if (!Array.isArray(reactionsRaw)) throw new FieldError(`${path}.reactions`);
  const reactions = reactionsRaw.map((item, i) => {
    if (!isObject(item) || typeof item.emoji !== 'string' || !item.emoji.trim() || item.emoji.length > 32) {
      throw new FieldError(`${path}.reactions[${i}]`);
    }
    return { emoji: item.emoji };
  });
  return { id: raw.id, sender: raw.sender, timestamp: raw.timestamp, content: raw.content, contextTag, source, metadata, reactions };
}

function readMessages(raw: unknown, path: string): HistoryMessage[] {
  if (!Array.isArray(raw)) throw new FieldError(path);
  return raw.map((item, i) => readMessage(item, `${path}[${i}]`));
}

/** Validates a GET /api/history answer; throws PresenceHistoryError naming the first bad field. */
export function validatePresenceHistory(body: unknown): PresenceHistory {
  try {
    if (!isObject(body)) throw new FieldError('history');
    const messages = readMessages(body.messages, 'messages');
    const boundary = pick(body, 'sessionBoundaryId', 'session_boundary_id');
    if (!isSafeAtLeast(boundary, 0)) throw new FieldError('session_boundary_id');
    if (!isSafeAtLeast(body.revision, 0)) throw new FieldError('revision');
    const largest = messages.reduce((max, message) => Math.max(max, message.id), 0);
    if (body.revision < boundary || body.revision < largest) {
      throw new PresenceHistoryError('Ungültige Presence-History: revision ist nicht kanonisch.');
    }
    const history: PresenceHistory = { messages, sessionBoundaryId: boundary, revision: body.revision };
    const session = readChatSession(body);
    if (session) {
      history.chatSessionId = session.chatSessionId;
      history.memoryPolicy = session.memoryPolicy;
      if (session.continuedFromSessionId) history.continuedFromSessionId = session.continuedFromSessionId;
    }
    return history;
  } catch (error) {
    if (error instanceof FieldError) throw new PresenceHistoryError(`Ungültige Presence-History: ${error.path}.`);
    throw error;
  }
}

export function historyChatSession(history: PresenceHistory): ChatSession | null {
  return readChatSession(history);
}

function isAbort(error: unknown): boolean {
  return error instanceof DOMException && error.name === 'AbortError';
}

export async function loadPresenceHistory(signal?: AbortSignal, options: { strictScope?: boolean } = {}): Promise<PresenceHistory> {
  const url = `${apiBaseUrl()}/api/history?limit=100${options.strictScope ? '&strict_scope=true' : ''}`;
  const response = await apiFetch(url, { signal });
  if (!response.ok) throw new PresenceHistoryError(`Presence-History konnte nicht geladen werden (${response.status}).`, response.status);
  let body: unknown;
  try {
    body = await response.json();
  } catch (error) {
    if (isAbort(error) || signal?.aborted) throw error;
    throw new PresenceHistoryError('Presence-History enthält keine gültige JSON-Antwort.');
  }
  return validatePresenceHistory(body);
}

// ---- the chat message the screens render ----

export interface ChatMessage {
  id: string;
  author: 'user' | 'qel';
  time: string;
  timestamp: string;
  clientTurnId?: string;
  origin: 'interactive' | 'proactive';
  source?: string | null;
  contextTag?: string | null;
  text: string;
  mood: string;
  expression?: string;
  tag?: string;
  tagColor?: string;
  dbId?: number;
  reactions: string[];
  /** Set while a reaction change waits for the service. */
  reactionsPending?: boolean;
  attachments?: Array<{ type?: string; mediaId?: string; url?: string }>;
  attachmentCount?: number;
  documents?: Array<{ name: string; truncated: boolean }>;
  inputModality?: 'text' | 'voice';
  transcriptTruncated?: boolean;
  voiceTransport?: 'realtime';
  voiceSessionId?: string;
  status?: string;
  voiceTurnStatus?: string;
  modelFallback?: boolean;
  webSearch?: MessageMetadata['webSearch'];
  imageError?: string;
  routine?: { title: string; scheduledFor?: string; late?: boolean };
  /** A local voice note: its length, transcript and the recording's object URL. */
  voice?: { duration: number; transcript: string; audioUrl: string };
  /** The reply was cut short (the user or a failure interrupted it). */
  interrupted?: boolean;
}

const TAG_COLORS: Record<string, string> = {
  FAVORITES: 'pink',
  SCHEDULE: 'blue',
  SYSTEM: 'gray',
  SESSION_BOUNDARY: 'gray',
};

function localTime(timestamp: string): string {
  const date = new Date(timestamp);
  if (Number.isNaN(date.getTime())) return '';
  return `${String(date.getHours()).padStart(2, '0')}:${String(date.getMinutes()).padStart(2, '0')}`;
}

/** A service address made absolute against the service base; other schemes are dropped. */
function resolveServiceUrl(url: string | undefined): string | undefined {
  if (!url) return undefined;
  try {
    const resolved = new URL(url, `${apiBaseUrl()}/`);
    return resolved.protocol === 'http:' || resolved.protocol === 'https:' ? resolved.href : undefined;
  } catch {
    return undefined;
  }
}

export function toChatMessage(message: HistoryMessage): ChatMessage {
  const meta = message.metadata ?? {};
  const isQel = message.sender === 'qel';
  const chat: ChatMessage = {
    id: `db-${message.id}`,
    author: message.sender,
    time: localTime(message.timestamp),
    timestamp: message.timestamp,
    origin: isQel && (meta.proactive === true || !!message.source) ? 'proactive' : 'interactive',
    source: message.source,
    contextTag: message.contextTag,
    text: message.content,
    mood: 'neutral',
    dbId: message.id,
    reactions: message.reactions.map((reaction) => reaction.emoji),
  };
  if (meta.clientTurnId) chat.clientTurnId = meta.clientTurnId;
  if (meta.mood) chat.expression = meta.mood;
  if (meta.mood && isMood(meta.mood)) {
    chat.tag = meta.mood;
    chat.tagColor = moodRow(meta.mood).color;
  } else if (message.contextTag) {
    chat.tag = message.contextTag;
    chat.tagColor = TAG_COLORS[message.contextTag.toUpperCase()] ?? 'gray';
  }
  if (meta.attachments) {
    chat.attachments = meta.attachments.map((a) => ({ ...a, url: resolveServiceUrl(a.url) }));
    chat.attachmentCount = meta.attachments.length;
  }
  if (meta.documents) chat.documents = meta.documents;
  if (!isQel) {
    if (meta.inputModality) chat.inputModality = meta.inputModality;
    if (meta.transcriptTruncated !== undefined) chat.transcriptTruncated = meta.transcriptTruncated;
  }
  if (meta.voiceTransport === 'realtime') {
    chat.voiceTransport = 'realtime';
    chat.voiceSessionId = meta.voiceSessionId;
  }
  if (meta.status) chat.status = meta.status;
  if (meta.voiceTurnStatus) chat.voiceTurnStatus = meta.voiceTurnStatus;
  if (isQel) {
    if (meta.modelFallback !== undefined) chat.modelFallback = meta.modelFallback;
    if (meta.webSearch) chat.webSearch = meta.webSearch;
    if (meta.imageError) chat.imageError = meta.imageError;
    if (meta.routineTitle) chat.routine = { title: meta.routineTitle, scheduledFor: meta.routineScheduledFor, late: meta.routineLate };
  }
  return chat;
}

/** A web-search source as a link target: only http and https addresses open; anything else stays text. */
export function sourceLinkHref(url: unknown): string | null {
  if (typeof url !== 'string') return null;
  try {
    const parsed = new URL(url.trim());
    return parsed.protocol === 'http:' || parsed.protocol === 'https:' ? parsed.href : null;
  } catch {
    return null;
  }
}

// ---- sessions ----

export interface SessionSummary {
  id: string;
  title: string;
  createdAt: string;
  pinned: boolean;
  isCurrent: boolean;
  memoryPolicy?: MemoryPolicy;
  continuedFromSessionId?: string;
}

function sessionsError(field: string): ChatSessionsError {
  return new ChatSessionsError(`Ungültiger Chat-Verlauf: ${field}.`);
}

function collapse(value: string): string {
  return value.trim().replace(/\s+/g, ' ');
}

export function readSessionSummary(raw: unknown, field = 'session'): SessionSummary {
  if (!isObject(raw)) throw sessionsError(field);
  if (typeof raw.id !== 'string' || !SESSION_UUID_V4.test(raw.id)) throw sessionsError(`${field}.id`);
  if (typeof raw.title !== 'string') throw sessionsError(`${field}.title`);
  const title = collapse(raw.title);
  if (title.length < 1 || title.length > 80) throw sessionsError(`${field}.title`);
  const createdAt = pick(raw, 'createdAt', 'created_at');
  if (!isIsoDateTime(createdAt)) throw sessionsError(`${field}.created_at`);
  if (typeof raw.pinned !== 'boolean') throw sessionsError(`${field}.pinned`);
  const isCurrent = pick(raw, 'isCurrent', 'is_current');
  if (typeof isCurrent !== 'boolean') throw sessionsError(`${field}.is_current`);
  const summary: SessionSummary = { id: raw.id.toLowerCase(), title, createdAt, pinned: raw.pinned, isCurrent };
  const policy = pick(raw, 'memoryPolicy', 'memory_policy');
  if (policy !== undefined && policy !== null) {
    if (policy !== 'standard' && policy !== 'no_learning') throw sessionsError(`${field}.memory_policy`);
    summary.memoryPolicy = policy;
  }
  const continued = pick(raw, 'continuedFromSessionId', 'continued_from_session_id');
  if (continued !== undefined && continued !== null) {
    if (typeof continued !== 'string' || !SESSION_UUID.test(continued)) throw sessionsError(`${field}.continued_from_session_id`);
    summary.continuedFromSessionId = continued;
  }
  return summary;
}

async function sessionsRequest(path: string, init: RequestInit = {}): Promise<unknown> {
  const response = await apiFetch(`${apiBaseUrl()}${path}`, init);
  if (!response.ok) throw new ChatSessionsError(`Chat-Verlauf konnte nicht geladen werden (${response.status}).`, response.status);
  try {
    return await response.json();
  } catch (error) {
    if (isAbort(error) || init.signal?.aborted) throw error;
    throw new ChatSessionsError('Chat-Verlauf enthält keine gültige JSON-Antwort.');
  }
}

export interface SessionList {
  sessions: SessionSummary[];
  total: number;
  limit: number;
  offset: number;
  hasMore: boolean;
}

export function normalizeTitleQuery(query: string | undefined): string {
  const collapsed = collapse(query ?? '');
  if (collapsed.length > 80) throw new ChatSessionsError('Die Titelsuche ist zu lang.');
  return collapsed;
}

export function validateSessionList(body: unknown): SessionList {
  if (!isObject(body)) throw sessionsError('sessions');
  if (!Array.isArray(body.sessions)) throw sessionsError('sessions');
  const limit = body.limit;
  if (!isSafeAtLeast(limit, 1) || limit > 100) throw sessionsError('limit');
  if (!isSafeAtLeast(body.offset, 0)) throw sessionsError('offset');
  if (!isSafeAtLeast(body.total, 0)) throw sessionsError('total');
  if (typeof body.has_more !== 'boolean') throw sessionsError('has_more');
  const sessions = body.sessions.map((item, i) => readSessionSummary(item, `sessions[${i}]`));
  if (sessions.length > limit) throw sessionsError('Paginierung');
  if (body.offset + sessions.length > body.total) throw sessionsError('Paginierung');
  if (new Set(sessions.map((s) => s.id)).size !== sessions.length) throw new ChatSessionsError('Ungültiger Chat-Verlauf: doppelte Session-ID.');
  if (body.has_more !== body.offset + sessions.length < body.total) throw sessionsError('Paginierung');
  return { sessions, total: body.total, limit, offset: body.offset, hasMore: body.has_more };
}

export async function listChatSessions(options: { query?: string; limit?: number; offset?: number; signal?: AbortSignal } = {}): Promise<SessionList> {
  const limit = options.limit ?? 100;
  const offset = options.offset ?? 0;
  if (!Number.isSafeInteger(limit) || limit < 1 || limit > 100) throw new ChatSessionsError('Ungültiger Chat-Verlauf: limit.');
  if (!Number.isSafeInteger(offset) || offset < 0) throw new ChatSessionsError('Ungültiger Chat-Verlauf: offset.');
  const query = normalizeTitleQuery(options.query);
  const params = new URLSearchParams();
  if (query) params.set('query', query);
  params.set('limit', String(limit));
  params.set('offset', String(offset));
  return validateSessionList(await sessionsRequest(`/api/history/sessions?${params}`, { signal: options.signal }));
}

export interface SessionPage {
  session: SessionSummary;
  messages: HistoryMessage[];
  revision: number;
  hasMore: boolean;
  nextBeforeId: number | null;
}

export function validateSessionPage(body: unknown): SessionPage {
  if (!isObject(body)) throw sessionsError('page');
  const session = readSessionSummary(body.session);
  let messages: HistoryMessage[];
  try {
    messages = readMessages(body.messages, 'messages');
  } catch (error) {
    if (error instanceof FieldError) throw sessionsError(error.path);
    throw error;
  }
  if (messages.length > 100) throw sessionsError('messages');
  for (let i = 1; i < messages.length; i += 1) {
    if (messages[i].id <= messages[i - 1].id) throw new ChatSessionsError('Ungültiger Chat-Verlauf: Nachrichten sind nicht eindeutig chronologisch.');
  }
  if (!isSafeAtLeast(body.revision, 0)) throw sessionsError('revision');
  if (typeof body.has_more !== 'boolean') throw sessionsError('has_more');
  const next = body.next_before_id;
  if (next !== null && !isSafeAtLeast(next, 1)) throw sessionsError('next_before_id');
  if (body.has_more !== (next !== null) || (next !== null && (messages.length === 0 || next !== messages[0].id))) {
    throw sessionsError('next_before_id');
  }
  return { session, messages, revision: body.revision, hasMore: body.has_more, nextBeforeId: next };
}

export async function loadSessionPage(
  sessionId: string,
  options: { beforeId?: number; aroundMessageId?: number; signal?: AbortSignal } = {},
): Promise<SessionPage> {
  const params = new URLSearchParams({ limit: '100' });
  if (options.beforeId !== undefined) params.set('before_id', String(options.beforeId));
  if (options.aroundMessageId !== undefined) params.set('around_message_id', String(options.aroundMessageId));
  return validateSessionPage(await sessionsRequest(`/api/history/sessions/${encodeURIComponent(sessionId)}?${params}`, { signal: options.signal }));
}

export interface WholeSession {
  session: SessionSummary;
  messages: HistoryMessage[];
  revision: number;
}

/** All pages of a session, newest first, until the start (or until the wanted message is in). */
export async function loadWholeSession(sessionId: string, signal?: AbortSignal, messageId?: number): Promise<WholeSession> {
  const wanted = sessionId.toLowerCase();
  let first: SessionSummary | null = null;
  let collected: HistoryMessage[] = [];
  let revision = 0;
  let beforeId: number | undefined;
  const cursors = new Set<number>();
  for (;;) {
    const page = await loadSessionPage(sessionId, { beforeId, signal });
    if (page.session.id !== wanted) throw new ChatSessionsError('Ungültiger Chat-Verlauf: Session-ID stimmt nicht überein.');
    if (!first) first = page.session;
    else if (page.session.createdAt !== first.createdAt || page.session.isCurrent !== first.isCurrent || page.session.memoryPolicy !== first.memoryPolicy) {
      throw new ChatSessionsError('Ungültiger Chat-Verlauf: Session wechselte während des Ladens.');
    }
    if (collected.length > 0 && page.messages.length > 0 && page.messages[page.messages.length - 1].id >= collected[0].id) {
      throw new ChatSessionsError('Ungültiger Chat-Verlauf: überlappende Nachrichten-Seiten.');
    }
    collected = [...page.messages, ...collected];
    revision = Math.max(revision, page.revision);
    if (messageId !== undefined && collected.some((m) => m.id === messageId)) break;
    if (!page.hasMore || page.nextBeforeId === null) break;
    if (cursors.has(page.nextBeforeId)) throw new ChatSessionsError('Ungültiger Chat-Verlauf: wiederholter Cursor.');
    cursors.add(page.nextBeforeId);
    beforeId = page.nextBeforeId;
  }
  if (messageId !== undefined && !collected.some((m) => m.id === messageId)) {
    throw new ChatSessionsError('Chat-Nachricht nicht verfügbar.', 404);
  }
  return { session: first as SessionSummary, messages: collected, revision };
}

export async function updateChatSession(
  sessionId: string,
  changes: { title?: unknown; pinned?: unknown } & Record<string, unknown>,
  signal?: AbortSignal,
): Promise<SessionSummary> {
  const body: Record<string, unknown> = {};
  const keys = Object.keys(changes);
  if (keys.length === 0 || keys.some((key) => key !== 'title' && key !== 'pinned')) {
    throw new ChatSessionsError('Chat-Änderung enthält kein erlaubtes Feld.');
  }
  if ('title' in changes) {
    const title = typeof changes.title === 'string' ? collapse(changes.title) : '';
    if (title.length < 1 || title.length > 80) throw sessionsError('title');
    body.title = title;
  }
  if ('pinned' in changes) {
    if (typeof changes.pinned !== 'boolean') throw sessionsError('pinned');
    body.pinned = changes.pinned;
  }
  const answer = await sessionsRequest(`/api/history/sessions/${encodeURIComponent(sessionId)}`, {
    method: 'PATCH',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
    signal,
  });
  if (!isObject(answer)) throw sessionsError('session');
  return readSessionSummary(answer.session);
}

export interface SearchMatch {
  messageId: number;
  timestamp: string;
  parts: Array<{ text: string; mark: boolean }>;
}

export interface SearchItem {
  matchKind: 'title' | 'content' | 'both';
  matches: SearchMatch[];
  session: SessionSummary;
}

export interface SearchResult {
  items: SearchItem[];
  hasMore: boolean;
  indexState: 'ready' | 'building' | 'unavailable';
}

export function validateSearchResult(body: unknown, limit: number): SearchResult {
  const invalid = () => new ChatSessionsError('Ungültiges Suchergebnis.');
  if (!isObject(body) || !Array.isArray(body.items) || body.items.length > limit) throw invalid();
  const indexState = body.index_state;
  if (indexState !== 'ready' && indexState !== 'building' && indexState !== 'unavailable') throw invalid();
  const items = body.items.map((raw): SearchItem => {
    if (!isObject(raw)) throw new ChatSessionsError('Ungültiger Suchtreffer.');
    const kind = raw.match_kind;
    if (kind !== 'title' && kind !== 'content' && kind !== 'both') throw new ChatSessionsError('Ungültiger Suchtreffer.');
    const matchesRaw = raw.matches ?? [];
    if (!Array.isArray(matchesRaw) || matchesRaw.length > 2) throw new ChatSessionsError('Ungültiger Suchtreffer.');
    const matches = matchesRaw.map((m): SearchMatch => {
      if (!isObject(m) || !isSafeAtLeast(m.message_id, 1) || !isIsoDateTime(m.timestamp)) throw new ChatSessionsError('Ungültiger Suchtreffer.');
      if (!Array.isArray(m.parts)) throw new ChatSessionsError('Ungültiger Ausschnitt.');
      const parts = m.parts.map((part) => {
        if (!isObject(part) || typeof part.text !== 'string' || typeof part.mark !== 'boolean') throw new ChatSessionsError('Ungültiger Ausschnitt.');
        return { text: part.text, mark: part.mark };
      });
      if (parts.map((p) => p.text).join('').length > 240) throw new ChatSessionsError('Ausschnitt zu lang.');
      return { messageId: m.message_id, timestamp: m.timestamp, parts };
    });
    return { matchKind: kind, matches, session: readSessionSummary(raw.session) };
  });
  return { items, hasMore: body.has_more === true, indexState };
}

export async function searchChatHistory(options: { query: string; limit?: number; offset?: number; signal?: AbortSignal }): Promise<SearchResult> {
  const query = options.query.trim();
  if (query.length < 2 || query.length > 200) throw new ChatSessionsError('Ungültige Suchlänge.', 422);
  const limit = options.limit ?? 20;
  const offset = options.offset ?? 0;
  if (!Number.isSafeInteger(limit) || limit < 1 || limit > 50) throw new ChatSessionsError('Ungültiges Suchergebnis.');
  if (!Number.isSafeInteger(offset) || offset < 0 || offset > 5000) throw new ChatSessionsError('Ungültiges Suchergebnis.');
  const params = new URLSearchParams({ query, limit: String(limit), offset: String(offset) });
  return validateSearchResult(await sessionsRequest(`/api/history/search?${params}`, { signal: options.signal }), limit);
}
