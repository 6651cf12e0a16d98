// One chat socket per Presence turn: sends the turn, turns the service's messages into callbacks and ends
// the turn on its first terminal message, error or close. It never reconnects and never resends.
import { AUTH_INVALID_EVENT, chatSocketUrl } from '../service';
import { isExpression } from '../companion/presentation';
import { parseProviderFailure, type ProviderFailure } from '../errors/errorCodes';

export type MemoryPolicy = 'standard' | 'no_learning';

export interface ChatSessionRef {
  chatSessionId: string;
  memoryPolicy: MemoryPolicy;
}

export type ChatAttachment = { type: 'image'; media_id: string } | { type: 'document'; name: string; text: string; truncated: boolean };

export interface SocketHistoryEntry {
  role: 'user' | 'assistant';
  content: string;
  timestamp?: string;
  origin?: 'interactive' | 'proactive';
  source?: string;
  contextTag?: string;
  expression?: string;
  reactions?: string[];
  attachmentCount?: number;
  inputModality?: 'text' | 'voice';
}

export interface ChatTurnRequest {
  message: string;
  history: SocketHistoryEntry[];
  clientTurnId: string;
  chatSession?: ChatSessionRef | null;
  token?: string | null;
  attachments?: ChatAttachment[];
  groundingRequest?: unknown;
  appearanceVariant?: string;
  inputModality?: 'text' | 'voice';
  transcriptTruncated?: boolean;
}

export const SEARCH_STATUSES = [
  'searching',
  'used',
  'empty',
  'disabled',
  'not_configured',
  'budget_exhausted',
  'unreadable',
  'blocked',
  'too_many_urls',
  'timeout',
  'failed',
] as const;
export type SearchStatus = (typeof SEARCH_STATUSES)[number];

export interface TtsConfig {
  tts_streaming: unknown;
  sample_rate: unknown;
}

export interface BusyInfo {
  code: 'local_busy' | 'presence_turn_busy';
  clientTurnId: string;
  message: string;
}

export interface ChatTurnCallbacks {
  onConnectionChange?: (connected: boolean) => void;
  onAccepted?: (info: { clientTurnId: string; userDbId?: number }) => void;
  onRejectedBeforeAcceptance?: (codeOrMessage: string) => void;
  onBusy?: (info: BusyInfo) => void;
  onConfig?: (config: TtsConfig) => void;
  onSearchStatus?: (status: SearchStatus) => void;
  onModelFallback?: () => void;
  onToken?: (piece: string) => void;
  onThinkingAudio?: (frame: ArrayBuffer) => void;
  onAudioChunk?: (frame: ArrayBuffer) => void;
  onDone?: (fullText: string, metadata: Record<string, unknown>) => void;
  onFavoritesUpdate?: (text: string, detail: unknown) => void;
  onInterrupted?: (partialReply: string) => void;
  onError?: (codeOrMessage: string, failure?: ProviderFailure) => void;
}

export interface ChatTurnHandle {
  started: boolean;
  clientTurnId: string;
  interrupt: () => void;
  signalPhraseComplete: () => void;
}

export const SOCKET_TEXTS = {
  emptyTurnId: 'clientTurnId darf nicht leer sein.',
  localBusy: 'In diesem Fenster läuft bereits ein Presence-Turn.',
  serviceBusy: 'Presence is already answering another turn.',
  authInvalid: 'Sitzung wird geprüft. Bitte versuche es gleich erneut.',
  socketError: 'WebSocket-Verbindung fehlgeschlagen. Bitte erneut senden.',
  abnormalClose: 'Verbindung während der Antwort unterbrochen. Bitte erneut senden.',
  earlyClose: 'Chat-Verbindung wurde vor Abschluss beendet. Bitte erneut senden.',
  unknownError: 'Unknown error',
} as const;

type Phase = 'waiting' | 'thinking' | 'streaming' | 'idle';

interface TurnState {
  socket: WebSocket;
  clientTurnId: string;
  chatSession: ChatSessionRef | null;
  phase: Phase;
  fullText: string;
  thinkingPhrase: boolean;
  terminal: boolean;
  closeRequested: boolean;
  authInvalidReported: boolean;
  acceptedReported: boolean;
  connectedReported: boolean;
  disconnectedReported: boolean;
  callbacks: ChatTurnCallbacks;
}

let currentTurn: TurnState | null = null;

function isCurrent(turn: TurnState): boolean {
  return currentTurn === turn && !turn.terminal;
}

type CallbackArgs<K extends keyof ChatTurnCallbacks> = Parameters<NonNullable<ChatTurnCallbacks[K]>>;

function call<K extends keyof ChatTurnCallbacks>(turn: TurnState, name: K, ...args: CallbackArgs<K>): void {
  const callback = turn.callbacks[name] as ((...a: CallbackArgs<K>) => void) | undefined;
  if (!callback) return;
  try {
    callback(...args);
  } catch (error) {
    console.error('[qel-ws] Chat callback failed:', error);
  }
}

function reportDisconnected(turn: TurnState): void {
  if (turn.disconnectedReported) return;
  turn.disconnectedReported = true;
  call(turn, 'onConnectionChange', false);
}

function closeSocket(turn: TurnState): void {
  if (turn.closeRequested) return;
  turn.closeRequested = true;
  try {
    turn.socket.close();
  } catch {
    // Already closed.
  }
}

function markTerminal(turn: TurnState): void {
  turn.terminal = true;
  turn.phase = 'idle';
  if (currentTurn === turn) currentTurn = null;
}

/** Ends a current turn: terminal, slot freed, then the one terminal callback, then the socket goes. */
function endTurn(turn: TurnState, terminalCallback: () => void): void {
  if (!isCurrent(turn)) return;
  markTerminal(turn);
  terminalCallback();
  reportDisconnected(turn);
  closeSocket(turn);
}

function raiseAuthInvalid(turn: TurnState): void {
  if (turn.authInvalidReported) return;
  turn.authInvalidReported = true;
  if (typeof window !== 'undefined') window.dispatchEvent(new Event(AUTH_INVALID_EVENT));
}

const SESSION_UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;

/** The chat session a message names, from its own keys or its metadata; null when absent or malformed. */
export function messageChatSession(message: Record<string, unknown>): ChatSessionRef | null {
  const sources = [message, message.metadata].filter(
    (value): value is Record<string, unknown> => !!value && typeof value === 'object' && !Array.isArray(value),
  );
  for (const source of sources) {
    const id = source.chatSessionId ?? source.chat_session_id;
    const policy = source.memoryPolicy ?? source.memory_policy;
    if (id === undefined && policy === undefined) continue;
    if (typeof id !== 'string' || !SESSION_UUID.test(id)) return null;
    if (policy !== 'standard' && policy !== 'no_learning') return null;
    return { chatSessionId: id, memoryPolicy: policy };
  }
  return null;
}

function sameSession(a: ChatSessionRef, b: ChatSessionRef): boolean {
  return a.chatSessionId.toLowerCase() === b.chatSessionId.toLowerCase() && a.memoryPolicy === b.memoryPolicy;
}

function rejectOrError(turn: TurnState, text: string): void {
  if (turn.acceptedReported) call(turn, 'onError', text);
  else call(turn, 'onRejectedBeforeAcceptance', text);
}

function authInvalidTerminal(turn: TurnState): void {
  if (!turn.acceptedReported && turn.callbacks.onRejectedBeforeAcceptance) {
    call(turn, 'onRejectedBeforeAcceptance', SOCKET_TEXTS.authInvalid);
  } else {
    call(turn, 'onError', SOCKET_TEXTS.authInvalid);
  }
}

function busyTerminal(turn: TurnState, data: unknown): void {
  const message = typeof data === 'string' && data.trim() ? data : SOCKET_TEXTS.serviceBusy;
  endTurn(turn, () => call(turn, 'onBusy', { code: 'presence_turn_busy', clientTurnId: turn.clientTurnId, message }));
}

function isPositiveSafeInteger(value: unknown): value is number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value > 0;
}

function handleError(turn: TurnState, message: Record<string, unknown>): void {
  const code = message.code;
  if (code === 'chat_session_conflict' || code === 'chat_memory_policy_unsupported') {
    endTurn(turn, () => rejectOrError(turn, code));
    return;
  }
  if (code === 'presence_turn_busy') {
    busyTerminal(turn, message.data);
    return;
  }
  if (code === 'auth_invalid') {
    raiseAuthInvalid(turn);
    endTurn(turn, () => authInvalidTerminal(turn));
    return;
  }
  endTurn(turn, () => {
    const failure = parseProviderFailure(message);
    if (failure) call(turn, 'onError', failure.code, failure);
    else call(turn, 'onError', typeof message.data === 'string' && message.data ? message.data : SOCKET_TEXTS.unknownError);
  });
}

function handleText(turn: TurnState, raw: string): void {
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch (error) {
    console.error('[qel-ws] Failed to parse message:', error);
    return;
  }
  if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return;
  const message = parsed as Record<string, unknown>;
  const type = message.type;

  if (turn.chatSession && (type === 'accepted' || type === 'config' || type === 'done')) {
    const named = messageChatSession(message);
    if (!named || !sameSession(named, turn.chatSession)) {
      endTurn(turn, () => rejectOrError(turn, 'chat_session_conflict'));
      return;
    }
  }

  switch (type) {
    case 'accepted': {
      if (turn.acceptedReported) return;
      const id = message.client_turn_id ?? message.clientTurnId;
      if (id !== turn.clientTurnId) return;
      turn.acceptedReported = true;
      const userDbId = message.user_db_id ?? message.userDbId;
      call(turn, 'onAccepted', isPositiveSafeInteger(userDbId) ? { clientTurnId: turn.clientTurnId, userDbId } : { clientTurnId: turn.clientTurnId });
      return;
    }
    case 'config':
      call(turn, 'onConfig', { tts_streaming: message.tts_streaming, sample_rate: message.sample_rate });
      return;
    case 'search_status': {
      const status = SEARCH_STATUSES.includes(message.status as SearchStatus) ? (message.status as SearchStatus) : 'failed';
      call(turn, 'onSearchStatus', status);
      return;
    }
    case 'model_fallback': {
      if (turn.phase === 'streaming') return;
      if (message.client_turn_id !== turn.clientTurnId) return;
      if (Object.keys(message).some((key) => key !== 'type' && key !== 'client_turn_id')) return;
      call(turn, 'onModelFallback');
      return;
    }
    case 'thinking_phrase_start':
      turn.thinkingPhrase = true;
      turn.phase = 'thinking';
      return;
    case 'thinking_phrase_end':
      turn.thinkingPhrase = false;
      return;
    case 'text': {
      if (typeof message.data !== 'string') return;
      turn.phase = 'streaming';
      turn.fullText += message.data;
      call(turn, 'onToken', message.data);
      return;
    }
    case 'done': {
      const metadata =
        message.metadata && typeof message.metadata === 'object' && !Array.isArray(message.metadata) ? (message.metadata as Record<string, unknown>) : {};
      endTurn(turn, () => {
        call(turn, 'onDone', turn.fullText, metadata);
        const favorites = metadata.favorites_update as Record<string, unknown> | undefined;
        if (favorites && typeof favorites === 'object' && typeof favorites.data === 'string' && favorites.detail !== undefined && favorites.detail !== null) {
          call(turn, 'onFavoritesUpdate', favorites.data, favorites.detail);
        }
      });
      return;
    }
    case 'interrupted': {
      const partial = typeof message.partial_reply === 'string' ? message.partial_reply : turn.fullText;
      endTurn(turn, () => call(turn, 'onInterrupted', partial));
      return;
    }
    case 'favorites_update':
      call(turn, 'onFavoritesUpdate', typeof message.data === 'string' ? message.data : '', message.detail);
      return;
    case 'busy':
      if (message.code === 'presence_turn_busy') busyTerminal(turn, message.data);
      return;
    case 'error':
      handleError(turn, message);
      return;
    default:
      return;
  }
}

function onClose(turn: TurnState, event: CloseEvent): void {
  if (!isCurrent(turn)) return;
  const authInvalid = event.code === 1008 && event.reason === 'auth_invalid';
  if (authInvalid) raiseAuthInvalid(turn);
  markTerminal(turn);
  reportDisconnected(turn);
  if (authInvalid) authInvalidTerminal(turn);
  else if (event.code === 1006) call(turn, 'onError', SOCKET_TEXTS.abnormalClose);
  else call(turn, 'onError', SOCKET_TEXTS.earlyClose);
}

function firstFrame(request: ChatTurnRequest, clientTurnId: string): string {
  const frame: Record<string, unknown> = {
    message: request.message,
    history: request.history,
    client_turn_id: clientTurnId,
  };
  if (request.chatSession) {
    frame.chat_session_id = request.chatSession.chatSessionId;
    frame.memory_policy_version = 1;
  }
  frame.token = request.token ?? '';
  if (request.attachments && request.attachments.length > 0) frame.attachments = request.attachments;
  if (request.groundingRequest !== undefined && request.groundingRequest !== null) frame.grounding_request = request.groundingRequest;
  if (request.appearanceVariant !== undefined) frame.appearance_variant = request.appearanceVariant;
  if (request.inputModality !== undefined) frame.input_modality = request.inputModality;
  if (request.transcriptTruncated) frame.transcript_truncated = true;
  return JSON.stringify(frame);
}

const noop = () => {};

export function startChatTurn(request: ChatTurnRequest, callbacks: ChatTurnCallbacks = {}): ChatTurnHandle {
  const clientTurnId = request.clientTurnId.trim();
  if (!clientTurnId) throw new Error(SOCKET_TEXTS.emptyTurnId);

  if (currentTurn && !currentTurn.terminal) {
    try {
      callbacks.onBusy?.({ code: 'local_busy', clientTurnId, message: SOCKET_TEXTS.localBusy });
    } catch (error) {
      console.error('[qel-ws] Chat callback failed:', error);
    }
    return { started: false, clientTurnId, interrupt: noop, signalPhraseComplete: noop };
  }

  const socket = new WebSocket(chatSocketUrl());
  socket.binaryType = 'arraybuffer';
  const turn: TurnState = {
    socket,
    clientTurnId,
    chatSession: request.chatSession ?? null,
    phase: 'waiting',
    fullText: '',
    thinkingPhrase: false,
    terminal: false,
    closeRequested: false,
    authInvalidReported: false,
    acceptedReported: false,
    connectedReported: false,
    disconnectedReported: false,
    callbacks,
  };
  currentTurn = turn;

  socket.onopen = () => {
    if (!isCurrent(turn)) {
      closeSocket(turn);
      return;
    }
    if (!turn.connectedReported) {
      turn.connectedReported = true;
      call(turn, 'onConnectionChange', true);
    }
    socket.send(firstFrame(request, clientTurnId));
  };
  socket.onmessage = (event: MessageEvent) => {
    if (!isCurrent(turn)) return;
    if (typeof event.data === 'string') {
      handleText(turn, event.data);
      return;
    }
    const frame = event.data as ArrayBuffer;
    if (turn.thinkingPhrase) call(turn, 'onThinkingAudio', frame);
    else call(turn, 'onAudioChunk', frame);
  };
  socket.onerror = () => {
    if (!isCurrent(turn)) return;
    endTurn(turn, () => call(turn, 'onError', SOCKET_TEXTS.socketError));
  };
  socket.onclose = (event: CloseEvent) => onClose(turn, event);

  const sendControl = (type: 'interrupt' | 'phrase_complete') => {
    if (!isCurrent(turn) || socket.readyState !== WebSocket.OPEN) return;
    socket.send(JSON.stringify({ type }));
  };
  return {
    started: true,
    clientTurnId,
    interrupt: () => sendControl('interrupt'),
    signalPhraseComplete: () => sendControl('phrase_complete'),
  };
}

/** True while a turn of this window runs (for tests and for callers that want to look before starting). */
export function chatTurnRunning(): boolean {
  return currentTurn !== null && !currentTurn.terminal;
}

// ---- history sent as context ----

/** A message as the socket history needs it; the chat screen's messages fit this shape. */
export interface SocketHistorySource {
  author: 'user' | 'qel';
  text: string;
  contextTag?: string | null;
  tag?: string | null;
  timestamp?: string | null;
  origin?: string | null;
  source?: string | null;
  expression?: string | null;
  reactions?: readonly string[] | null;
  attachments?: readonly unknown[] | null;
  attachmentCount?: number | null;
  inputModality?: string | null;
}

const DROPPED_TAGS = new Set(['SYSTEM', 'SCHEDULE', 'SPANISH', 'SESSION_BOUNDARY']);
const ISO_DATE_TIME = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,6})?(Z|[+-]\d{2}:\d{2})$/;
const SOURCE_PATTERN = /^[A-Za-z0-9][A-Za-z0-9_.:/() -]{0,63}$/;
const TAG_PATTERN = /^[A-Za-z0-9][A-Za-z0-9_.:/()-]{0,39}$/;
export const REACTION_EMOJI = ['❤️', '😂', '🤔', '😢', '👎', '🤖', '😐'] as const;

export function isIsoDateTime(value: unknown): value is string {
  return typeof value === 'string' && ISO_DATE_TIME.test(value) && !Number.isNaN(Date.parse(value));
}

function attachmentNote(count: number): string {
  if (count === 1) {
    return '[An image was actually attached to this message. Do not treat it as a mere idea; the visual original is not automatically provided again in every follow-up turn.]';
  }
  return `[${count} images were actually attached to this message. Do not treat them as mere ideas; the visual originals are not automatically provided again in every follow-up turn.]`;
}

function attachmentCountOf(message: SocketHistorySource): number | undefined {
  const given = typeof message.attachmentCount === 'number' ? message.attachmentCount : 0;
  const listed = Array.isArray(message.attachments) ? message.attachments.length : 0;
  const count = Math.max(given, listed);
  return Number.isInteger(count) && count >= 1 && count <= 8 ? count : undefined;
}

export function buildSocketHistory(messages: readonly SocketHistorySource[], limit = 40): SocketHistoryEntry[] {
  const entries: Array<{ message: SocketHistorySource; content: string; count?: number }> = [];
  for (const message of messages) {
    const tag = (message.contextTag ?? message.tag ?? '').toString().toUpperCase();
    if (DROPPED_TAGS.has(tag)) continue;
    const isUser = message.author === 'user';
    const count = isUser ? attachmentCountOf(message) : undefined;
    let content = typeof message.text === 'string' ? message.text : '';
    if (count) {
      const trimmed = content.trim();
      content = trimmed ? `${trimmed}\n\n${attachmentNote(count)}` : attachmentNote(count);
    }
    if (!content.trim() && !count) continue;
    entries.push({ message, content, count });
  }
  return entries.slice(Math.max(0, entries.length - limit)).map(({ message, content, count }) => {
    const isUser = message.author === 'user';
    const entry: SocketHistoryEntry = { role: isUser ? 'user' : 'assistant', content };
    const timestamp = typeof message.timestamp === 'string' ? message.timestamp.trim() : '';
    if (isIsoDateTime(timestamp)) entry.timestamp = timestamp;
    if (message.origin === 'interactive' || message.origin === 'proactive') entry.origin = message.origin;
    const source = typeof message.source === 'string' ? message.source.trim() : '';
    if (SOURCE_PATTERN.test(source)) entry.source = source;
    const contextTag = typeof message.contextTag === 'string' ? message.contextTag.trim().toUpperCase() : '';
    if (TAG_PATTERN.test(contextTag)) entry.contextTag = contextTag;
    if (!isUser && typeof message.expression === 'string') {
      let expression = message.expression.toLowerCase();
      if (expression === 'skeptical') expression = 'sceptical';
      if (isExpression(expression)) entry.expression = expression;
    }
    if (!isUser && Array.isArray(message.reactions)) {
      const reactions = [...new Set(message.reactions.filter((e) => (REACTION_EMOJI as readonly string[]).includes(e)))];
      if (reactions.length > 0) entry.reactions = reactions;
    }
    if (count) entry.attachmentCount = count;
    if (isUser && (message.inputModality === 'text' || message.inputModality === 'voice')) entry.inputModality = message.inputModality;
    return entry;
  });
}
