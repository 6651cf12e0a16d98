// The main window's Presence chat: history, sending turns over the chat socket and, when the desktop
// companion runs, sharing every turn with it through the native turn lease. Nothing is ever resent by
// itself: a turn whose outcome is unclear blocks sending until the history proves what happened.
import * as nativeLease from '../native/presenceTurn';
import type { NativeTurnStatus, OwnUncertainReason } from '../native/presenceTurn';
import { DEFAULT_TURN_STATUS } from '../native/presenceTurn';
import { apiBaseUrl, apiFetch } from '../service';
import type { EventMessage } from '../service';
import { SHELL_EVENTS } from '../shell/targets';
import {
  historyChatSession,
  toChatMessage,
  type ChatMessage,
  type ChatSession,
  type PresenceHistory,
} from './history';
import { parseProviderFailure, providerFailureKey, type ProviderFailure } from '../errors/errorCodes';
import {
  buildSocketHistory,
  type ChatAttachment,
  type ChatSessionRef,
  type ChatTurnCallbacks,
  type ChatTurnHandle,
  type ChatTurnRequest,
  type MemoryPolicy,
  type SearchStatus,
  type TtsConfig,
} from './socket';

export const HEARTBEAT_MS = 10_000;
export const RECOVER_REVISION_WINDOW = 100;
export const STREAMING_ID = '__streaming__';
export const INBOX_CHANGED_EVENT = SHELL_EVENTS.inboxChanged;
const NEW_SESSION_NOT_CANONICAL = 'Neue Session ist noch nicht kanonisch sichtbar.';

const K = {
  activeInDesktop: 'shell.desktopChat.activeInDesktop',
  uncertain: 'shell.desktopChat.uncertain',
  uncertainDesktop: 'shell.desktopChat.uncertainDesktop',
  heartbeatTimeout: 'shell.desktopChat.heartbeatTimeout',
  otherTurnActive: 'shell.desktopChat.otherTurnActive',
  alreadyActive: 'shell.desktopChat.alreadyActive',
  notReady: 'shell.desktopChat.notReady',
  historyRequired: 'shell.desktopChat.historyRequired',
  historyLoadError: 'shell.desktopChat.historyLoadError',
  nativeUnavailable: 'shell.desktopChat.nativeUnavailable',
  nativeStatusError: 'shell.desktopChat.nativeStatusError',
  startError: 'shell.desktopChat.startError',
  rejectedBeforeAcceptance: 'shell.desktopChat.rejectedBeforeAcceptance',
  transportError: 'shell.desktopChat.transportError',
  interruptedNoRetry: 'shell.desktopChat.interruptedNoRetry',
  persistenceMissing: 'shell.desktopChat.persistenceMissing',
  reconciliationError: 'shell.desktopChat.reconciliationError',
  missingPair: 'shell.desktopChat.missingPair',
  recoverError: 'shell.desktopChat.recoverError',
  newSessionUncertain: 'shell.desktopChat.newSessionUncertain',
  newSessionActive: 'shell.desktopChat.newSessionActive',
  newSessionPending: 'shell.desktopChat.newSessionPending',
  newSessionDesktopSync: 'shell.desktopChat.newSessionDesktopSync',
  newSessionBusy: 'shell.desktopChat.newSessionBusy',
  newSessionError: 'shell.desktopChat.newSessionError',
  imageUploadError: 'shell.desktopChat.imageUploadError',
  voiceEmpty: 'shell.desktopChat.voiceEmpty',
  voiceTranscriptionError: 'shell.desktopChat.voiceTranscriptionError',
  voiceDisabled: 'shell.desktopChat.voiceDisabled',
  voiceTimeout: 'shell.desktopChat.voiceTimeout',
  voiceProviderUnavailable: 'shell.desktopChat.voiceProviderUnavailable',
  unconfirmed: 'shell.presence.memoryPolicy.unconfirmed',
  conflict: 'shell.presence.memoryPolicy.conflict',
} as const;
export const CHAT_STATUS_KEYS = K;

const STT_KEYS: Record<string, string> = {
  stt_disabled: K.voiceDisabled,
  stt_timeout: K.voiceTimeout,
  stt_provider_unavailable: K.voiceProviderUnavailable,
  stt_empty: K.voiceEmpty,
  empty_audio: 'shell.presence.composer.audioTranscriptionError',
  unsupported_audio: 'shell.presence.composer.audioUnsupported',
  audio_too_large: 'shell.presence.composer.audioTooLarge',
};

export interface DraftRestore {
  turnId: string;
  text: string;
  sessionBoundaryId: number;
  source: string;
}

export interface ChatSnapshot {
  messages: ChatMessage[];
  sessionBoundaryId: number | null;
  chatSession: ChatSession | null;
  historyReady: boolean;
  loading: boolean;
  pending: boolean;
  isThinking: boolean;
  isTyping: boolean;
  searchStatus: SearchStatus | null;
  modelFallback: boolean;
  connected: boolean;
  ttsConfig: TtsConfig | null;
  providerFailure: ProviderFailure | null;
  draftRestore: DraftRestore | null;
  foreignTurnActive: boolean;
  uncertain: boolean;
  canRecover: boolean;
  statusKey: string | null;
  statusMessage: string | null;
  nativeStatus: NativeTurnStatus;
  inboxReceipts: Record<string, unknown[]>;
  inboxErrors: Record<string, unknown[]>;
}

/** The lease calls, replaceable in tests. */
export interface LeaseApi {
  status: () => Promise<NativeTurnStatus>;
  acquire: (turnId: string, baseRevision: number) => Promise<NativeTurnStatus>;
  heartbeat: (leaseId: string) => Promise<NativeTurnStatus>;
  complete: (leaseId: string, reconciledRevision: number) => Promise<NativeTurnStatus>;
  markUncertain: (leaseId: string, reason: OwnUncertainReason) => Promise<NativeTurnStatus>;
  recover: (leaseId: string, observedRevision: number) => Promise<NativeTurnStatus>;
  invalidateHistory: () => Promise<void>;
  onStatusChanged: (callback: () => void) => Promise<() => void>;
  onHistoryInvalidated: (callback: () => void) => Promise<() => void>;
}

export const nativeLeaseApi: LeaseApi = {
  status: nativeLease.presenceTurnStatus,
  acquire: nativeLease.acquirePresenceTurn,
  heartbeat: nativeLease.heartbeatPresenceTurn,
  complete: nativeLease.completePresenceTurn,
  markUncertain: nativeLease.markPresenceTurnUncertain,
  recover: nativeLease.recoverPresenceTurn,
  invalidateHistory: nativeLease.invalidatePresenceHistory,
  onStatusChanged: nativeLease.onPresenceTurnStatusChanged,
  onHistoryInvalidated: nativeLease.onPresenceHistoryInvalidated,
};

export interface ChatScope {
  userId?: string;
  edition?: string;
  companionId?: string | null;
}

export interface ChatDependencies {
  lease: LeaseApi;
  loadHistory: (signal: AbortSignal) => Promise<PresenceHistory>;
  startTurn: (request: ChatTurnRequest, callbacks: ChatTurnCallbacks) => ChatTurnHandle;
  randomUUID: () => string | undefined;
  translate: (key: string, options?: Record<string, unknown>) => string;
  personaName: () => string;
  sessionToken: () => string | null;
  appearanceVariant: () => string | undefined;
  scope: () => ChatScope;
  /** Makes an image ready for upload (size, orientation, JPEG); the file as it is when that is not possible. */
  prepareImage: (file: Blob) => Promise<Blob>;
  /** Answers the reply's notification (only shown when the window is not in front). */
  notifyReply?: (title: string, body: string) => void;
  /** The system notifications of automation deliveries; without them nothing is notified. */
  automationNotices?: AutomationNotices;
  toastError?: (message: string, options: { description?: string; action?: { label: string; onClick: () => void } }) => void;
  toastInfo?: (message: string) => void;
  createObjectUrl: (blob: Blob) => string;
  revokeObjectUrl: (url: string) => void;
}

export interface AutomationReceipt {
  messageId: number;
  runId: string;
  edition: string;
  userId: string;
  companionId: string;
}

/** What the chat needs of the notification layer to tell about an automation's message. */
export interface AutomationNotices {
  /** Null without a native facility; otherwise whether it may show (authorized or provisional). */
  nativePermission: () => Promise<{ allowed: boolean; permission: unknown } | null>;
  browserGranted: () => boolean;
  canNotifyRun: (runId: string) => Promise<boolean>;
  notifyNative: (title: string, body: string, receipt: AutomationReceipt, permission: unknown) => Promise<unknown>;
  notifyBrowser: (title: string, body: string, runId: string, tag: string) => Promise<unknown>;
}

interface TurnAttempt {
  number: number;
  turnId: string;
  baseRevision: number;
  chatSession: ChatSessionRef;
  localUserId: string;
  text: string;
  inputModality: 'text' | 'voice';
  draftSource: string;
  leaseId?: string;
  accepted: boolean;
  userDbId?: number;
  doneDbId?: number;
  ended: boolean;
  rejectedBeforePersistence: boolean;
  handle?: ChatTurnHandle;
  streamed: string;
  heartbeat?: ReturnType<typeof setInterval>;
  settled: boolean;
  settle: (accepted: boolean) => void;
}

interface SendOptions {
  images?: Blob[];
  groundingRequest?: unknown;
  documents?: Array<{ name: string; text: string; truncated: boolean }>;
  draftSource?: string;
  inputModality?: 'text' | 'voice';
  transcriptTruncated?: boolean;
  voice?: ChatMessage['voice'];
}

function isObject(value: unknown): value is Record<string, unknown> {
  return !!value && typeof value === 'object' && !Array.isArray(value);
}

function sameSession(a: ChatSessionRef | null, b: ChatSessionRef | null): boolean {
  if (!a || !b) return a === b;
  return a.chatSessionId.toLowerCase() === b.chatSessionId.toLowerCase() && a.memoryPolicy === b.memoryPolicy;
}

function isPositiveSafeInteger(value: unknown): value is number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value > 0;
}

function nowIso(): string {
  return new Date().toISOString();
}

function clockTime(): string {
  const d = new Date();
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
}

function isAbort(error: unknown): boolean {
  return isObject(error) ? error.name === 'AbortError' : error instanceof DOMException && error.name === 'AbortError';
}

export class ChatController {
  private readonly deps: ChatDependencies;
  private readonly listeners = new Set<() => void>();
  private snapshot: ChatSnapshot;

  private enabled = true;
  private leaseInUse: boolean;
  private disposed = false;

  private historyMessages: ChatMessage[] = [];
  private localMessages: ChatMessage[] = [];
  private proactiveMessages: ChatMessage[] = [];
  private sessionBoundaryId: number | null = null;
  private chatSession: ChatSession | null = null;
  private historyReady = false;
  private historyLoading = false;
  private backgroundLoad: AbortController | null = null;
  private readonly verificationLoads = new Set<AbortController>();

  private nativeStatus: NativeTurnStatus = { ...DEFAULT_TURN_STATUS };
  private statusRead = false;
  private nativeErrorKey: string | null = null;
  private statusKey: string | null = null;
  private localUncertain = false;

  private attempt: TurnAttempt | null = null;
  private attemptCounter = 0;
  private sendPending = false;
  private newSessionPending = false;
  private recovering = false;
  /** A finished reply whose stored pair is being checked. */
  private reconciling = false;
  /** Why this window's own turn became uncertain (used when no lease holds the reason). */
  private localReason: OwnUncertainReason | null = null;

  private streamingText = '';
  private isThinking = false;
  private isTyping = false;
  private searchStatus: SearchStatus | null = null;
  private modelFallback = false;
  private connected = false;
  private ttsConfig: TtsConfig | null = null;
  private providerFailure: ProviderFailure | null = null;
  private draftRestore: DraftRestore | null = null;
  private retainedPartial: { chatSessionId: string; turnId: string; userDbId?: number; message: ChatMessage } | null = null;
  private favoritesReply: { turnId: string; text: string; message: ChatMessage; boundary: number | null } | null = null;
  private inboxReceipts: Record<string, unknown[]> = {};
  private inboxErrors: Record<string, unknown[]> = {};

  private readonly reactionQueues = new Map<number, { chain: Promise<void>; count: number; confirmed: string[] | null; failed: boolean }>();
  private readonly reactionOverrides = new Map<number, string[]>();
  private readonly audioUrls = new Set<string>();
  // The recordings of this page's voice notes, by turn: the stored message keeps its player.
  private readonly voiceNotes = new Map<string, NonNullable<ChatMessage['voice']>>();
  private readonly seenDeliveries = new Set<string>();

  constructor(deps: ChatDependencies, options: { nativeLeaseEnabled: boolean }) {
    this.deps = deps;
    this.leaseInUse = options.nativeLeaseEnabled;
    this.snapshot = this.buildSnapshot();
  }

  // ---- store ----

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): ChatSnapshot => this.snapshot;

  private changed(): void {
    if (this.disposed) return;
    this.snapshot = this.buildSnapshot();
    for (const listener of [...this.listeners]) listener();
  }

  private uncertainNow(): boolean {
    return this.localUncertain || this.nativeStatus.state === 'uncertain';
  }

  private foreignTurnActive(): boolean {
    return this.nativeStatus.state === 'active' && this.nativeStatus.owner === 'desktop-companion';
  }

  private canRecoverNow(): boolean {
    if (!this.uncertainNow()) return false;
    if (!this.leaseInUse) return true;
    const s = this.nativeStatus;
    if (s.owner === 'main' && s.state === 'uncertain' && s.leaseId) return true;
    return this.localUncertain && s.state === 'active' && !!s.leaseId;
  }

  private statusMessageKey(): string | null {
    const s = this.nativeStatus;
    if (s.state === 'active' && s.owner === 'desktop-companion') return K.activeInDesktop;
    if (s.state === 'uncertain' && s.owner === 'main') return K.uncertain;
    if (s.state === 'uncertain' && s.owner === 'desktop-companion') return K.uncertainDesktop;
    return this.nativeErrorKey ?? this.statusKey;
  }

  private composeMessages(): ChatMessage[] {
    const out = this.historyMessages.map((stored) => {
      const voice = stored.author === 'user' && stored.clientTurnId ? this.voiceNotes.get(stored.clientTurnId) : undefined;
      const message = voice ? { ...stored, voice } : stored;
      const override = message.dbId !== undefined ? this.reactionOverrides.get(message.dbId) : undefined;
      if (!override) return message;
      const queue = message.dbId !== undefined ? this.reactionQueues.get(message.dbId) : undefined;
      return { ...message, reactions: override, reactionsPending: !!queue && queue.count > 0 };
    });
    const retained = this.retainedPartial;
    if (retained && this.chatSession?.chatSessionId === retained.chatSessionId) {
      const index = out.findIndex((m) => m.author === 'user' && m.clientTurnId === retained.turnId);
      if (index >= 0) out.splice(index + 1, 0, retained.message);
    }
    out.push(...this.proactiveMessages, ...this.localMessages);
    if (this.favoritesReply) out.push(this.favoritesReply.message);
    if (this.streamingText) {
      out.push({
        id: STREAMING_ID, author: 'qel', time: clockTime(), timestamp: nowIso(), origin: 'interactive', text: this.streamingText,
        mood: 'neutral', expression: 'thinking', reactions: [],
      });
    }
    return out;
  }

  private buildSnapshot(): ChatSnapshot {
    const key = this.statusMessageKey();
    return {
      messages: this.composeMessages(),
      sessionBoundaryId: this.sessionBoundaryId,
      chatSession: this.chatSession,
      historyReady: this.historyReady,
      loading: this.historyLoading || (this.leaseInUse && !this.statusRead),
      pending: this.sendPending || this.newSessionPending,
      isThinking: this.isThinking,
      isTyping: this.isTyping,
      searchStatus: this.searchStatus,
      modelFallback: this.modelFallback,
      connected: this.connected,
      ttsConfig: this.ttsConfig,
      providerFailure: this.providerFailure,
      draftRestore: this.draftRestore,
      foreignTurnActive: this.foreignTurnActive(),
      uncertain: this.uncertainNow(),
      canRecover: this.canRecoverNow(),
      statusKey: key,
      statusMessage: key ? this.deps.translate(key, { personaName: this.deps.personaName() }) : null,
      nativeStatus: this.nativeStatus,
      inboxReceipts: this.inboxReceipts,
      inboxErrors: this.inboxErrors,
    };
  }

  // ---- lifecycle ----

  setEnabled(enabled: boolean): void {
    this.enabled = enabled;
    this.changed();
  }

  setLeaseInUse(inUse: boolean): void {
    if (this.leaseInUse === inUse) return;
    this.leaseInUse = inUse;
    if (!inUse) {
      this.nativeStatus = { ...DEFAULT_TURN_STATUS };
      this.nativeErrorKey = null;
    }
    this.statusRead = false;
    this.changed();
  }

  get usesLease(): boolean {
    return this.leaseInUse;
  }

  /** Ends the controller: a running turn is settled, interrupted and its lease marked uncertain. */
  dispose(): void {
    const attempt = this.attempt;
    if (attempt && !attempt.ended) {
      attempt.ended = true;
      this.stopHeartbeats(attempt);
      attempt.settle(false);
      attempt.handle?.interrupt();
      if (attempt.leaseId) this.deps.lease.markUncertain(attempt.leaseId, 'transport_error').catch(() => {});
    }
    this.backgroundLoad?.abort();
    for (const load of this.verificationLoads) load.abort();
    for (const url of this.audioUrls) this.deps.revokeObjectUrl(url);
    this.audioUrls.clear();
    this.disposed = true;
    this.listeners.clear();
  }

  /** A change of the user's companion: the old conversation goes before the next load. */
  clearForCompanionChange(): void {
    this.historyMessages = [];
    this.localMessages = [];
    this.proactiveMessages = [];
    this.retainedPartial = null;
    this.favoritesReply = null;
    this.changed();
  }

  // ---- native status ----

  async refreshStatus(): Promise<NativeTurnStatus | null> {
    if (!this.leaseInUse) return null;
    try {
      const status = await this.deps.lease.status();
      this.applyStatus(status);
      return status;
    } catch {
      this.nativeErrorKey = K.nativeUnavailable;
      this.changed();
      return null;
    }
  }

  private applyStatus(status: NativeTurnStatus): void {
    if (this.disposed) return;
    this.nativeStatus = status;
    this.statusRead = true;
    this.nativeErrorKey = null;
    if (status.state === 'uncertain' && status.owner === 'main') {
      this.localUncertain = true;
      const attempt = this.attempt;
      if (attempt && !attempt.ended) {
        attempt.ended = true;
        attempt.settle(false);
        attempt.handle?.interrupt();
        this.stopHeartbeats(attempt);
        this.keepStreamedReply(attempt, false);
        this.clearTransient();
        this.statusKey = status.uncertainReason === 'heartbeat_timeout' ? K.heartbeatTimeout : K.uncertain;
      }
    }
    this.changed();
  }

  noteSubscriptionFailure(): void {
    this.nativeErrorKey = K.nativeStatusError;
    this.statusRead = false;
    this.changed();
  }

  // ---- history ----

  /** Reloads the history; applies it unless asked not to. Answers its revision, or null on failure. */
  async reloadHistory(options: { apply?: boolean } = {}): Promise<number | null> {
    const history = await this.fetchHistory(options.apply !== false, true);
    return history ? history.revision : null;
  }

  /**
   * Background loads replace each other; the reads that check a turn's outcome run on their own so that
   * a focus or event reload cannot cut them off.
   */
  private async fetchHistory(apply: boolean, background: boolean): Promise<PresenceHistory | null> {
    const abort = new AbortController();
    if (background) {
      this.backgroundLoad?.abort();
      this.backgroundLoad = abort;
    } else {
      this.verificationLoads.add(abort);
    }
    this.historyLoading = true;
    this.changed();
    let history: PresenceHistory;
    try {
      history = await this.deps.loadHistory(abort.signal);
    } catch (error) {
      if (abort.signal.aborted || isAbort(error)) return null;
      console.error('Failed to load Presence chat history', error);
      if (this.backgroundLoad === abort || !background) {
        this.historyLoading = false;
        this.historyReady = false;
        this.statusKey = K.historyLoadError;
        this.changed();
      }
      return null;
    } finally {
      if (background && this.backgroundLoad === abort) this.backgroundLoad = null;
      this.verificationLoads.delete(abort);
    }
    if (this.disposed || abort.signal.aborted) return null;
    this.historyLoading = this.backgroundLoad !== null;
    this.takeHistory(history, apply);
    return history;
  }

  private takeHistory(history: PresenceHistory, apply: boolean): void {
    const session = historyChatSession(history);
    if (this.chatSession && !sameSession(session, this.chatSession)) {
      this.retainedPartial = null;
      this.providerFailure = null;
      this.draftRestore = null;
      const attempt = this.attempt;
      if (attempt && !attempt.ended) {
        attempt.ended = true;
        attempt.settle(false);
        attempt.handle?.interrupt();
        this.stopHeartbeats(attempt);
        if (attempt.leaseId) {
          this.localUncertain = true;
          this.deps.lease.markUncertain(attempt.leaseId, 'reconciliation_required').then(
            (status) => this.applyStatus(status),
            () => void this.refreshStatus(),
          );
        } else {
          this.localUncertain = true;
        }
        this.clearTransient();
      }
    }
    this.historyReady = session !== null;
    if (!session) this.statusKey = K.unconfirmed;
    else if (this.statusKey === K.unconfirmed || this.statusKey === K.historyLoadError) this.statusKey = null;
    // An attempt that has not been cleared (running, or uncertain until recovered) keeps its screen.
    const running = this.attempt !== null;
    if (apply && !running) this.applyHistory(history, session);
    else if (!this.chatSession && session && !running) this.chatSession = session;
    this.changed();
  }

  private applyHistory(history: PresenceHistory, session: ChatSession | null): void {
    this.historyMessages = history.messages.map(toChatMessage);
    this.sessionBoundaryId = history.sessionBoundaryId;
    this.chatSession = session;
    this.localMessages = [];
    this.proactiveMessages = [];
    for (const [dbId, queue] of this.reactionQueues) if (queue.count === 0) this.reactionQueues.delete(dbId);
    for (const dbId of [...this.reactionOverrides.keys()]) if (!this.reactionQueues.has(dbId)) this.reactionOverrides.delete(dbId);
    const retained = this.retainedPartial;
    if (retained) {
      const replied = history.messages.some((m) => m.sender === 'qel' && m.metadata?.clientTurnId === retained.turnId);
      if (replied || retained.chatSessionId !== session?.chatSessionId) this.retainedPartial = null;
    }
    const favorites = this.favoritesReply;
    if (favorites) {
      const confirmed = history.messages.some(
        (m) => m.sender === 'qel' && m.contextTag === 'FAVORITES' && m.metadata?.status === 'favorites_confirmation' && m.content === favorites.text,
      );
      if (confirmed || (favorites.boundary !== null && history.sessionBoundaryId > favorites.boundary)) this.favoritesReply = null;
    }
  }

  // ---- the send gate ----

  private sendInProgress(): boolean {
    return this.sendPending || this.reconciling || (this.attempt !== null && !this.attempt.ended);
  }

  /** Whether a send may begin now; a refusal sets one status key. */
  private gate(): boolean {
    const statusReady = !this.leaseInUse || this.statusRead;
    if (
      this.enabled && !this.sendInProgress() && !this.newSessionPending && !this.recovering && this.historyReady && statusReady &&
      !this.foreignTurnActive() && !this.uncertainNow()
    ) {
      return true;
    }
    if (this.sendInProgress()) this.statusKey = K.alreadyActive;
    else if (this.newSessionPending) this.statusKey = K.newSessionPending;
    else if (this.historyReady) {
      if (this.foreignTurnActive()) this.statusKey = K.otherTurnActive;
      else if (this.uncertainNow()) this.statusKey = K.uncertain;
      else this.statusKey = K.notReady;
    } else this.statusKey = K.historyRequired;
    this.changed();
    return false;
  }

  // ---- sending ----

  async send(text: string, images: Blob[] = [], groundingRequest?: unknown, documents: SendOptions['documents'] = [], draftSource = 'main'): Promise<boolean> {
    if (!this.gate()) return false;
    return this.runSend(text, { images, groundingRequest, documents, draftSource, inputModality: 'text' });
  }

  private async runSend(text: string, options: SendOptions): Promise<boolean> {
    const recordedSession = this.chatSession;
    const number = ++this.attemptCounter;
    this.sendPending = true;
    this.changed();
    try {
      return await this.sendTurn(number, recordedSession, text, options);
    } finally {
      this.sendPending = false;
      this.changed();
    }
  }

  private async sendTurn(number: number, recordedSession: ChatSession | null, text: string, options: SendOptions): Promise<boolean> {
    const attachments: ChatAttachment[] = (options.documents ?? []).map((d) => ({ type: 'document', name: d.name, text: d.text, truncated: d.truncated }));
    for (const image of options.images ?? []) {
      try {
        const mediaId = await this.uploadImage(image);
        attachments.push({ type: 'image', media_id: mediaId });
      } catch {
        this.statusKey = K.imageUploadError;
        return false;
      }
    }

    const history = await this.fetchHistory(true, false);
    if (!history) {
      if (!this.statusKey) this.statusKey = K.notReady;
      return false;
    }
    const session = historyChatSession(history);
    if (!session || !sameSession(session, recordedSession)) {
      this.statusKey = K.conflict;
      return false;
    }

    const turnId = this.deps.randomUUID();
    if (!turnId) {
      this.statusKey = K.startError;
      return false;
    }

    let leaseId: string | undefined;
    if (this.leaseInUse) {
      try {
        const status = await this.deps.lease.acquire(turnId, history.revision);
        if (status.state !== 'active' || status.owner !== 'main' || status.turnId !== turnId || !status.leaseId) throw new Error('lease refused');
        leaseId = status.leaseId;
        this.applyStatus(status);
      } catch {
        await this.refreshStatus();
        this.statusKey = K.otherTurnActive;
        return false;
      }
    }

    if (this.disposed || this.attemptCounter !== number || !sameSession(this.chatSession, session)) {
      if (leaseId) await this.deps.lease.markUncertain(leaseId, 'transport_error').catch(() => {});
      return false;
    }

    if (options.voice) this.voiceNotes.set(turnId, options.voice);
    const localUserId = `local-user-${turnId}`;
    const userMessage: ChatMessage = {
      id: localUserId, author: 'user', time: clockTime(), timestamp: nowIso(), clientTurnId: turnId, origin: 'interactive', text,
      mood: 'neutral', reactions: [],
      attachmentCount: (options.images?.length ?? 0) || undefined,
      documents: options.documents?.length ? options.documents.map((d) => ({ name: d.name, truncated: d.truncated })) : undefined,
      inputModality: options.inputModality,
      transcriptTruncated: options.transcriptTruncated,
      voice: options.voice,
    };
    this.applyHistory(history, session);
    // The context sent along is what the screen shows before the new message.
    const shownBefore = this.composeMessages();
    this.localMessages = [userMessage];
    this.statusKey = null;
    this.clearTransient();
    this.isThinking = true;

    let settle: (accepted: boolean) => void = () => {};
    const settled = new Promise<boolean>((resolve) => (settle = resolve));
    const attempt: TurnAttempt = {
      number, turnId, baseRevision: history.revision, chatSession: session, localUserId, text,
      inputModality: options.inputModality ?? 'text', draftSource: options.draftSource ?? 'main', leaseId,
      accepted: false, ended: false, rejectedBeforePersistence: false, streamed: '', settled: false,
      settle: (accepted) => {
        if (attempt.settled) return;
        attempt.settled = true;
        settle(accepted);
      },
    };
    this.attempt = attempt;
    this.changed();

    try {
      const handle = this.deps.startTurn(
        {
          message: text,
          history: buildSocketHistory(shownBefore.filter((m) => m.id !== STREAMING_ID)),
          clientTurnId: turnId,
          chatSession: { chatSessionId: session.chatSessionId, memoryPolicy: session.memoryPolicy },
          token: this.deps.sessionToken(),
          attachments,
          groundingRequest: options.groundingRequest,
          appearanceVariant: this.deps.appearanceVariant(),
          inputModality: options.inputModality,
          transcriptTruncated: options.transcriptTruncated,
        },
        this.callbacksFor(attempt),
      );
      attempt.handle = handle;
      if (!handle.started) {
        this.busyPath(attempt, K.alreadyActive);
      } else if (!attempt.ended) {
        this.startHeartbeats(attempt);
      }
    } catch {
      this.uncertainPath(attempt, 'transport_error', K.startError, { removeUser: true });
    }
    return settled;
  }

  private isLive(attempt: TurnAttempt): boolean {
    return !this.disposed && this.attempt === attempt && !attempt.ended;
  }

  private callbacksFor(attempt: TurnAttempt): ChatTurnCallbacks {
    const live = <A extends unknown[]>(fn: (...args: A) => void) => (...args: A) => {
      if (this.isLive(attempt)) fn(...args);
    };
    return {
      onConnectionChange: (connected) => {
        if (this.attempt !== attempt) return;
        this.connected = connected;
        this.changed();
      },
      onAccepted: live(({ userDbId }) => {
        attempt.accepted = true;
        attempt.userDbId = userDbId;
        attempt.settle(true);
      }),
      onRejectedBeforeAcceptance: live((code) => {
        const key = code === 'chat_session_conflict' || code === 'chat_memory_policy_unsupported' ? K.conflict : K.rejectedBeforeAcceptance;
        void this.rejectedPath(attempt, key);
      }),
      onBusy: live(() => this.busyPath(attempt, K.otherTurnActive)),
      onConfig: live((config) => {
        this.ttsConfig = config;
        this.changed();
      }),
      onToken: live((piece) => {
        attempt.streamed += piece;
        this.isThinking = false;
        this.isTyping = true;
        this.modelFallback = false;
        this.streamingText = attempt.streamed;
        this.changed();
      }),
      onThinkingAudio: live(() => attempt.handle?.signalPhraseComplete()),
      onModelFallback: live(() => {
        this.modelFallback = true;
        this.changed();
      }),
      onSearchStatus: live((status) => {
        this.searchStatus = status;
        this.changed();
      }),
      onInterrupted: live((partial) => {
        if (partial) attempt.streamed = partial;
        this.uncertainPath(attempt, 'client_interrupted', K.interruptedNoRetry, { interrupted: true });
      }),
      onFavoritesUpdate: (text) => {
        if (this.attempt !== attempt || this.disposed) return;
        this.favoritesReply = {
          turnId: attempt.turnId,
          text,
          boundary: this.sessionBoundaryId,
          message: {
            id: `local-favorites-${attempt.turnId}`, author: 'qel', time: clockTime(), timestamp: nowIso(), origin: 'interactive',
            text, mood: 'neutral', reactions: [], contextTag: 'FAVORITES', tag: 'FAVORITES', tagColor: 'pink',
          },
        };
        this.changed();
      },
      onError: live((code, failure) => {
        const sessionCode = code === 'chat_session_conflict' || code === 'chat_memory_policy_unsupported';
        const parsed = sessionCode ? null : failure ?? parseProviderFailure({ code });
        this.providerFailure = parsed;
        if (parsed && attempt.accepted && attempt.inputModality === 'text' && sameSession(this.chatSession, attempt.chatSession)) {
          this.draftRestore = { turnId: attempt.turnId, text: attempt.text, sessionBoundaryId: this.sessionBoundaryId ?? 0, source: attempt.draftSource };
        }
        const key = sessionCode ? K.conflict : parsed ? providerFailureKey(parsed) : K.transportError;
        this.uncertainPath(attempt, 'transport_error', key, { removeUser: true });
      }),
      onDone: live((fullText, metadata) => void this.donePath(attempt, fullText, metadata)),
    };
  }

  private startHeartbeats(attempt: TurnAttempt): void {
    if (!attempt.leaseId) return;
    attempt.heartbeat = setInterval(() => {
      if (!this.isLive(attempt) || !attempt.leaseId) {
        this.stopHeartbeats(attempt);
        return;
      }
      this.deps.lease.heartbeat(attempt.leaseId).then(
        (status) => {
          if (this.isLive(attempt)) this.applyStatus(status);
        },
        () => {
          if (!this.isLive(attempt)) return;
          attempt.handle?.interrupt();
          this.uncertainPath(attempt, 'transport_error', K.heartbeatTimeout, {});
        },
      );
    }, HEARTBEAT_MS);
  }

  private stopHeartbeats(attempt: TurnAttempt): void {
    if (attempt.heartbeat !== undefined) clearInterval(attempt.heartbeat);
    attempt.heartbeat = undefined;
  }

  private clearTransient(): void {
    this.isThinking = false;
    this.isTyping = false;
    this.searchStatus = null;
    this.modelFallback = false;
    this.streamingText = '';
  }

  private removeLocalUser(attempt: TurnAttempt): void {
    this.localMessages = this.localMessages.filter((m) => m.id !== attempt.localUserId);
  }

  private keepStreamedReply(attempt: TurnAttempt, interrupted: boolean): void {
    if (!attempt.streamed) return;
    const id = `local-assistant-${attempt.turnId}`;
    this.localMessages = [
      ...this.localMessages.filter((m) => m.id !== id),
      {
        id, author: 'qel', time: clockTime(), timestamp: nowIso(), clientTurnId: attempt.turnId, origin: 'interactive',
        text: attempt.streamed, mood: 'neutral', reactions: [], interrupted: interrupted || undefined,
      },
    ];
  }

  private clearAttempt(): void {
    this.attempt = null;
  }

  private uncertainPath(attempt: TurnAttempt, reason: OwnUncertainReason, key: string, options: { removeUser?: boolean; interrupted?: boolean }): void {
    attempt.ended = true;
    this.stopHeartbeats(attempt);
    attempt.settle(false);
    this.clearTransient();
    if (options.removeUser && !attempt.accepted) this.removeLocalUser(attempt);
    else this.keepStreamedReply(attempt, !!options.interrupted);
    this.statusKey = key;
    this.localUncertain = true;
    this.localReason = reason;
    this.changed();
    if (!this.leaseInUse || !attempt.leaseId) return;
    const leaseId = attempt.leaseId;
    this.deps.lease.markUncertain(leaseId, reason).then(
      (status) => this.applyStatus(status),
      async () => {
        const status = await this.refreshStatus();
        if (!status) return;
        if (status.state === 'completed' && status.turnId === attempt.turnId) {
          // Another path already finished this turn.
          if (this.attempt === attempt) this.clearAttempt();
          this.localUncertain = false;
          this.statusKey = null;
          this.changed();
        }
      },
    );
  }

  private busyPath(attempt: TurnAttempt, key: string): void {
    if (attempt.ended) return;
    attempt.ended = true;
    attempt.rejectedBeforePersistence = true;
    this.stopHeartbeats(attempt);
    attempt.settle(false);
    this.clearTransient();
    this.removeLocalUser(attempt);
    this.statusKey = key;
    if (this.leaseInUse && attempt.leaseId) {
      this.localUncertain = true;
      this.deps.lease.markUncertain(attempt.leaseId, 'reconciliation_required').then(
        (status) => this.applyStatus(status),
        () => void this.refreshStatus(),
      );
    } else {
      this.clearAttempt();
    }
    this.changed();
  }

  private async rejectedPath(attempt: TurnAttempt, key: string): Promise<void> {
    if (attempt.accepted || attempt.ended) return;
    attempt.ended = true;
    attempt.rejectedBeforePersistence = true;
    this.stopHeartbeats(attempt);
    attempt.settle(false);
    this.clearTransient();
    this.removeLocalUser(attempt);
    this.statusKey = key;
    this.changed();
    if (this.leaseInUse && attempt.leaseId) {
      try {
        await this.deps.lease.markUncertain(attempt.leaseId, 'reconciliation_required');
        this.applyStatus(await this.deps.lease.recover(attempt.leaseId, attempt.baseRevision));
        this.localUncertain = false;
      } catch {
        const status = await this.refreshStatus();
        this.localUncertain = !status || status.state === 'active' || status.state === 'uncertain';
      }
    }
    if (this.attempt === attempt) this.clearAttempt();
    this.changed();
  }

  private async donePath(attempt: TurnAttempt, fullText: string, metadata: Record<string, unknown>): Promise<void> {
    attempt.ended = true;
    this.stopHeartbeats(attempt);
    this.clearTransient();
    if (isPositiveSafeInteger(metadata.db_id)) attempt.doneDbId = metadata.db_id;
    attempt.streamed = fullText;
    this.keepStreamedReply(attempt, false);
    const receipts = Array.isArray(metadata.postfach_proposals)
      ? metadata.postfach_proposals
      : metadata.postfach_proposal !== undefined && metadata.postfach_proposal !== null
        ? [metadata.postfach_proposal]
        : null;
    if (receipts) {
      this.inboxReceipts = { ...this.inboxReceipts, [attempt.turnId]: receipts };
      window.dispatchEvent(new Event(INBOX_CHANGED_EVENT));
    }
    if (Array.isArray(metadata.postfach_proposal_errors)) {
      this.inboxErrors = { ...this.inboxErrors, [attempt.turnId]: metadata.postfach_proposal_errors };
    }
    this.deps.notifyReply?.(this.deps.personaName(), fullText);
    this.changed();

    if (!attempt.accepted) {
      attempt.ended = false;
      this.uncertainPath(attempt, 'reconciliation_required', K.persistenceMissing, {});
      return;
    }

    this.reconciling = true;
    let history: PresenceHistory | null;
    try {
      history = await this.fetchHistory(false, false);
    } finally {
      this.reconciling = false;
    }
    if (this.disposed || this.attempt !== attempt) return;
    if (!history || !this.pairStored(attempt, metadata, history)) {
      attempt.settle(false);
      this.uncertainPath(attempt, 'reconciliation_required', K.reconciliationError, {});
      return;
    }
    this.applyHistory(history, historyChatSession(history));
    if (attempt.leaseId) {
      try {
        this.applyStatus(await this.deps.lease.complete(attempt.leaseId, history.revision));
      } catch {
        // The status read below shows what the other side decided.
        await this.refreshStatus();
        if (this.nativeStatus.state !== 'completed' || this.nativeStatus.turnId !== attempt.turnId) {
          this.uncertainPath(attempt, 'reconciliation_required', K.reconciliationError, {});
          return;
        }
      }
    }
    if (this.attempt === attempt) this.clearAttempt();
    this.localUncertain = false;
    this.localReason = null;
    this.statusKey = null;
    this.changed();
  }

  /** The stored pair of a finished turn: exactly one user message and one reply carrying its turn id. */
  private pairStored(attempt: TurnAttempt, metadata: Record<string, unknown>, history: PresenceHistory): boolean {
    if (metadata.client_turn_id !== attempt.turnId || !isPositiveSafeInteger(metadata.db_id)) return false;
    const ofTurn = history.messages.filter((m) => m.metadata?.clientTurnId === attempt.turnId);
    if (ofTurn.length !== 2) return false;
    const user = ofTurn.find((m) => m.sender === 'user');
    const reply = ofTurn.find((m) => m.sender === 'qel');
    if (!user || !reply) return false;
    if (reply.id !== metadata.db_id) return false;
    return attempt.userDbId === undefined || user.id === attempt.userDbId;
  }

  // ---- interrupt and recover ----

  interrupt(): void {
    const attempt = this.attempt;
    if (!attempt || attempt.ended) return;
    attempt.handle?.interrupt();
    this.uncertainPath(attempt, 'client_interrupted', K.interruptedNoRetry, { interrupted: true });
  }

  async recover(): Promise<boolean> {
    if (this.sendPending || this.newSessionPending || this.recovering) return false;
    const attempt = this.attempt;
    if (this.leaseInUse) {
      const s = this.nativeStatus;
      const ownUncertain = s.owner === 'main' && s.state === 'uncertain';
      const localActive = this.localUncertain && s.state === 'active';
      if (!ownUncertain && !localActive) return false;
    } else if (!this.localUncertain || !attempt) {
      return false;
    }
    this.recovering = true;
    this.changed();
    try {
      return await this.runRecover(attempt);
    } catch {
      this.statusKey = K.recoverError;
      return false;
    } finally {
      this.recovering = false;
      this.changed();
    }
  }

  private async runRecover(attempt: TurnAttempt | null): Promise<boolean> {
    const history = await this.fetchHistory(false, false);
    if (!history) return false;

    let leaseId: string | undefined;
    let turnId: string | undefined = attempt?.turnId;
    let baseRevision: number | undefined = attempt?.baseRevision;
    let reason: string | undefined;
    let statusActive = false;
    if (this.leaseInUse) {
      const status = await this.deps.lease.status();
      this.applyStatus(status);
      const okState = status.state === 'uncertain' || (status.state === 'active' && this.localUncertain);
      if (status.owner !== 'main' || !okState || !status.leaseId || !status.turnId || status.baseRevision === undefined) {
        console.warn('Dieser unsichere Turn kann nur im sendenden Fenster freigegeben werden.');
        this.statusKey = K.recoverError;
        return false;
      }
      leaseId = status.leaseId;
      turnId = status.turnId;
      baseRevision = status.baseRevision;
      reason = status.uncertainReason;
      statusActive = status.state === 'active';
    }
    if (!turnId || baseRevision === undefined) {
      this.statusKey = K.missingPair;
      return false;
    }

    const outcome = this.proveOutcome(history, turnId, baseRevision, reason, attempt?.turnId === turnId ? attempt : null);
    if (!outcome) {
      this.statusKey = K.missingPair;
      this.changed();
      return false;
    }

    attempt?.handle?.interrupt();
    if (leaseId) {
      if (statusActive) this.applyStatus(await this.deps.lease.markUncertain(leaseId, 'reconciliation_required'));
      this.applyStatus(await this.deps.lease.recover(leaseId, history.revision));
    }
    const session = historyChatSession(history);
    if (outcome === 'user-only' && attempt && attempt.turnId === turnId && attempt.accepted && attempt.streamed && session) {
      this.retainedPartial = {
        chatSessionId: session.chatSessionId,
        turnId,
        userDbId: attempt.userDbId,
        message: {
          id: `local-assistant-${turnId}`, author: 'qel', time: clockTime(), timestamp: nowIso(), clientTurnId: turnId,
          origin: 'interactive', text: attempt.streamed, mood: 'neutral', reactions: [], status: 'incomplete',
        },
      };
    }
    this.clearAttempt();
    this.applyHistory(history, session);
    this.localUncertain = false;
    this.localReason = null;
    this.statusKey = null;
    this.clearTransient();
    this.changed();
    return true;
  }

  private proveOutcome(
    history: PresenceHistory,
    turnId: string,
    baseRevision: number,
    reason: string | undefined,
    attempt: TurnAttempt | null,
  ): 'pair' | 'user-only' | 'nothing' | null {
    const ofTurn = history.messages.filter((m) => m.metadata?.clientTurnId === turnId);
    const userIndex = history.messages.findIndex((m) => m.sender === 'user' && m.metadata?.clientTurnId === turnId);
    if (userIndex >= 0) {
      const replied = history.messages
        .slice(userIndex + 1)
        .some((m) => m.sender === 'qel' && m.metadata?.clientTurnId === turnId && m.metadata?.proactive !== true && !m.source);
      if (replied) return 'pair';
    }
    if (ofTurn.length === 1 && ofTurn[0].sender === 'user' && (attempt?.userDbId === undefined || ofTurn[0].id === attempt.userDbId)) {
      return 'user-only';
    }
    if (ofTurn.length === 0) {
      if (attempt?.rejectedBeforePersistence) return 'nothing';
      const effectiveReason = this.leaseInUse ? reason : this.localReason;
      if (effectiveReason === 'reconciliation_required' && history.revision >= baseRevision && history.revision - baseRevision <= RECOVER_REVISION_WINDOW) {
        return 'nothing';
      }
      if (attempt && !attempt.accepted && history.revision === baseRevision) return 'nothing';
    }
    return null;
  }

  // ---- voice notes ----

  async sendVoice(audio: Blob, duration: number, options: { fileName?: string; signal?: AbortSignal } = {}): Promise<boolean> {
    if (!this.gate()) return false;
    let answer: Record<string, unknown>;
    try {
      answer = await this.transcribe(audio, options.fileName ?? 'recording.webm', options.signal);
    } catch (error) {
      if (isAbort(error) || options.signal?.aborted) return false;
      const code = isObject(error) && typeof error.code === 'string' ? error.code : '';
      this.statusKey = STT_KEYS[code] ?? K.voiceTranscriptionError;
      this.changed();
      return false;
    }
    const transcript = typeof answer.transcript === 'string' ? answer.transcript.trim() : '';
    if (!transcript) {
      this.statusKey = K.voiceEmpty;
      this.changed();
      return false;
    }
    const truncated = answer.truncated === true;
    if (truncated) this.deps.toastInfo?.(this.deps.translate('shell.presence.composer.audioTruncated', { limit: answer.limit }));
    const audioUrl = this.deps.createObjectUrl(audio);
    this.audioUrls.add(audioUrl);
    if (!this.gate()) return false;
    return this.runSend(transcript, {
      inputModality: 'voice',
      transcriptTruncated: truncated,
      voice: { duration, transcript, audioUrl },
    });
  }

  private async transcribe(audio: Blob, fileName: string, signal?: AbortSignal): Promise<Record<string, unknown>> {
    const form = new FormData();
    form.append('file', audio, fileName);
    form.append('limit_to_presence', 'true');
    const response = await apiFetch(`${apiBaseUrl()}/stt/transcribe`, { method: 'POST', body: form, signal });
    let body: unknown = null;
    try {
      body = await response.json();
    } catch (error) {
      if (isAbort(error)) throw error;
    }
    const record = isObject(body) ? body : {};
    const detail = isObject(record.detail) ? record.detail : {};
    const code = typeof detail.code === 'string' ? detail.code : typeof record.error === 'string' ? record.error : '';
    if (!response.ok || code) throw { code };
    return record;
  }

  private async uploadImage(image: Blob): Promise<string> {
    const prepared = await this.deps.prepareImage(image);
    const form = new FormData();
    form.append('file', prepared, 'image.jpg');
    const response = await apiFetch(`${apiBaseUrl()}/api/chat/upload`, { method: 'POST', body: form });
    if (!response.ok) throw new Error(`upload failed: ${response.status}`);
    const body = (await response.json()) as unknown;
    if (!isObject(body) || typeof body.media_id !== 'string' || !body.media_id) throw new Error('upload answer without media_id');
    return body.media_id;
  }

  // ---- new session ----

  async newChat(memoryPolicy: MemoryPolicy = 'standard', continueFromSessionId?: string): Promise<boolean> {
    if (this.sendInProgress() || this.newSessionPending) {
      this.statusKey = this.newSessionPending ? K.newSessionPending : K.newSessionActive;
      this.changed();
      return false;
    }
    const s = this.nativeStatus;
    if (this.uncertainNow() || s.state === 'active') {
      this.statusKey = this.uncertainNow() ? K.newSessionUncertain : K.newSessionActive;
      this.changed();
      return false;
    }
    this.newSessionPending = true;
    this.changed();
    try {
      const body: Record<string, unknown> = { memory_policy: memoryPolicy };
      if (continueFromSessionId) body.continue_from_session_id = continueFromSessionId;
      const response = await apiFetch(`${apiBaseUrl()}/api/history/new-session`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
      if (response.status === 409) {
        this.statusKey = K.newSessionBusy;
        return false;
      }
      if (!response.ok) throw new Error(`new session failed: ${response.status}`);
      const answer = (await response.json()) as unknown;
      const history = await this.fetchHistory(false, false);
      if (!history || !isObject(answer)) throw new Error(NEW_SESSION_NOT_CANONICAL);
      const session = historyChatSession(history);
      const canonical =
        isPositiveSafeInteger(answer.boundary_id) &&
        answer.boundary_id === history.sessionBoundaryId &&
        !!session &&
        typeof answer.chat_session_id === 'string' &&
        session.chatSessionId.toLowerCase() === answer.chat_session_id.toLowerCase() &&
        session.memoryPolicy === answer.memory_policy &&
        session.memoryPolicy === memoryPolicy;
      if (!canonical) throw new Error(NEW_SESSION_NOT_CANONICAL);
      this.favoritesReply = null;
      this.applyHistory(history, session);
      this.statusKey = null;
      this.clearTransient();
      if (this.leaseInUse) {
        try {
          await this.deps.lease.invalidateHistory();
        } catch {
          this.statusKey = K.newSessionDesktopSync;
        }
      }
      return true;
    } catch (error) {
      console.error('Failed to start a new Presence session', error);
      this.statusKey = K.newSessionError;
      return false;
    } finally {
      this.newSessionPending = false;
      this.changed();
    }
  }

  // ---- reactions ----

  react(messageId: string, dbId: number, emoji: string): void {
    const message = this.historyMessages.find((m) => m.id === messageId);
    if (!message || !isPositiveSafeInteger(dbId)) return;
    const current = this.reactionOverrides.get(dbId) ?? message.reactions;
    const active = !current.includes(emoji);
    this.reactionOverrides.set(dbId, active ? [...current, emoji] : current.filter((e) => e !== emoji));
    const queue = this.reactionQueues.get(dbId) ?? { chain: Promise.resolve(), count: 0, confirmed: null, failed: false };
    queue.count += 1;
    this.reactionQueues.set(dbId, queue);
    this.changed();
    queue.chain = queue.chain.then(async () => {
      try {
        const response = await apiFetch(`${apiBaseUrl()}/reactions/${dbId}`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ emoji, active }),
        });
        if (!response.ok) throw new Error(`reaction failed: ${response.status}`);
        const body = (await response.json()) as unknown;
        const reactions = isObject(body) && Array.isArray(body.reactions) ? body.reactions : null;
        if (!reactions) throw new Error('reaction answer without reactions');
        queue.confirmed = reactions
          .map((r) => (isObject(r) && typeof r.emoji === 'string' ? r.emoji : typeof r === 'string' ? r : null))
          .filter((e): e is string => e !== null);
      } catch {
        queue.failed = true;
      } finally {
        queue.count -= 1;
        if (queue.count === 0) {
          if (queue.confirmed) this.reactionOverrides.set(dbId, queue.confirmed);
          if (queue.failed) {
            queue.failed = false;
            this.deps.toastError?.(this.deps.translate('shell.message.reactions.saveFailed'), {
              description: this.deps.translate('shell.message.reactions.saveFailedHint'),
              action: { label: this.deps.translate('shell.message.reactions.reload'), onClick: () => void this.reloadHistory() },
            });
          }
        }
        this.changed();
      }
    });
  }

  consumeDraftRestore(turnId: string): void {
    if (this.draftRestore?.turnId !== turnId) return;
    this.draftRestore = null;
    this.changed();
  }

  // ---- event socket ----

  handleServiceEvent(event: EventMessage): void {
    if (event.type === 'proactive_message') {
      const tag = typeof event.context_tag === 'string' ? event.context_tag.toUpperCase() : '';
      if (tag === 'SESSION_BOUNDARY' || tag === 'SPANISH') return;
      const text = [event.content, event.message, event.text].find((v): v is string => typeof v === 'string') ?? '';
      if (text) {
        this.proactiveMessages = [
          ...this.proactiveMessages,
          {
            id: `proactive-${this.proactiveMessages.length}-${Date.now()}`, author: 'qel', time: clockTime(), timestamp: nowIso(),
            origin: 'proactive', text, mood: 'neutral', reactions: [], contextTag: tag || null,
          },
        ];
        this.changed();
      }
      void this.reloadHistory();
      return;
    }
    if (event.type === 'automation_delivery') void this.handleAutomationDelivery(event);
  }

  private async handleAutomationDelivery(event: EventMessage): Promise<void> {
    const receipt = isObject(event.receipt) ? { ...event, ...event.receipt } : event;
    const type = receipt.receipt_type ?? receipt.type_of_receipt ?? receipt.kind;
    if (type !== 'chat_message') return;
    const scope = this.deps.scope();
    const companion = typeof scope.companionId === 'string' && scope.companionId.trim() ? scope.companionId.trim().toLowerCase() : scope.edition === 'tovik' ? 'qel' : '';
    const eventCompanion = typeof receipt.companion_id === 'string' ? receipt.companion_id.trim().toLowerCase() : '';
    if (receipt.user_id !== scope.userId || receipt.edition !== scope.edition || eventCompanion !== companion) return;
    if (this.attempt && !this.attempt.ended) return;
    const runId = String(receipt.run_id ?? '');
    const key = `${runId}|${String(receipt.dedupe_key ?? '')}|${String(receipt.receipt_id ?? '')}`;
    if (this.seenDeliveries.has(key)) return;
    this.seenDeliveries.add(key);
    await this.reloadHistory();
    const receiptId = Number(receipt.receipt_id);
    const message = this.historyMessages.find((m) => m.author === 'qel' && m.dbId === receiptId);
    const quiet = () => !this.disposed && !(this.attempt && !this.attempt.ended) && !this.foreignTurnActive();
    const notices = this.deps.automationNotices;
    if (!message || message.dbId === undefined || !notices || !quiet()) return;
    const routineTitle = message.routine?.title;
    let native: { allowed: boolean; permission: unknown } | null;
    try {
      native = await notices.nativePermission();
    } catch {
      native = { allowed: false, permission: null };
    }
    // Without the native facility only a routine's message goes to the browser's notifications.
    const may = native ? native.allowed : Boolean(routineTitle) && notices.browserGranted();
    if (!may || !(await notices.canNotifyRun(runId).catch(() => false)) || !quiet()) return;
    const persona = this.deps.personaName();
    const title = routineTitle || persona;
    const body = routineTitle ? message.text : this.deps.translate('presence.proactiveNotice', { productName: persona });
    try {
      if (native) {
        await notices.notifyNative(title, body, { messageId: message.dbId, runId, edition: scope.edition ?? '', userId: scope.userId ?? '', companionId: companion }, native.permission);
      } else {
        const tag = typeof receipt.dedupe_key === 'string' && receipt.dedupe_key ? receipt.dedupe_key : `automation-${runId}`;
        await notices.notifyBrowser(title, body, runId, tag);
      }
    } catch {
      // A notification that cannot be shown changes nothing in the chat.
    }
  }
}
