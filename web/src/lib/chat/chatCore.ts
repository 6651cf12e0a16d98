// The main window's Presence chat, its state: the conversation as shown, the native lease's status and
// the history loads. The turn steps, recovery and sessions build on it (chatTurns, chatRecovery,
// chatSessions); chatController is the whole.
import type { NativeTurnStatus, OwnUncertainReason } from '../native/presenceTurn';
import { DEFAULT_TURN_STATUS } from '../native/presenceTurn';
import type { ProviderFailure } from '../errors/errorCodes';
import { SHELL_EVENTS } from '../shell/targets';
import { historyChatSession, toChatMessage, type ChatMessage, type ChatSession, type PresenceHistory } from './history';
import type { LeaseApi } from './lease';
import type { ChatTurnCallbacks, ChatTurnHandle, ChatTurnRequest, SearchStatus, TtsConfig } from './socket';
import { ChatTurn, isAbort, sameSession } from './turn';

export const STREAMING_ID = '__streaming__';
export const INBOX_CHANGED_EVENT = SHELL_EVENTS.inboxChanged;
export const NEW_SESSION_NOT_CANONICAL = 'Neue Session ist noch nicht kanonisch sichtbar.';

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

export const STT_KEYS: Record<string, string> = {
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

/** A turn of this window, with what its screen needs to show and restore it. */
export class PresenceTurn extends ChatTurn {
  readonly number: number;
  readonly localUserId: string;
  readonly inputModality: 'text' | 'voice';
  readonly draftSource: string;

  constructor(init: ConstructorParameters<typeof ChatTurn>[0] & { number: number; inputModality: 'text' | 'voice'; draftSource: string }) {
    super(init);
    this.number = init.number;
    this.localUserId = `local-user-${init.turnId}`;
    this.inputModality = init.inputModality;
    this.draftSource = init.draftSource;
  }
}

export interface SendOptions {
  images?: Blob[];
  groundingRequest?: unknown;
  documents?: Array<{ name: string; text: string; truncated: boolean }>;
  draftSource?: string;
  inputModality?: 'text' | 'voice';
  transcriptTruncated?: boolean;
  voice?: ChatMessage['voice'];
}

export function isObject(value: unknown): value is Record<string, unknown> {
  return !!value && typeof value === 'object' && !Array.isArray(value);
}

export function nowIso(): string {
  return new Date().toISOString();
}

export function clockTime(): string {
  const d = new Date();
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
}

export class ChatCore {
  protected readonly deps: ChatDependencies;
  protected readonly listeners = new Set<() => void>();
  protected snapshot: ChatSnapshot;

  protected enabled = true;
  protected leaseInUse: boolean;
  protected disposed = false;

  protected historyMessages: ChatMessage[] = [];
  protected localMessages: ChatMessage[] = [];
  protected proactiveMessages: ChatMessage[] = [];
  protected sessionBoundaryId: number | null = null;
  protected chatSession: ChatSession | null = null;
  protected historyReady = false;
  protected historyLoading = false;
  protected backgroundLoad: AbortController | null = null;
  protected readonly verificationLoads = new Set<AbortController>();

  protected nativeStatus: NativeTurnStatus = { ...DEFAULT_TURN_STATUS };
  protected statusRead = false;
  protected nativeErrorKey: string | null = null;
  protected statusKey: string | null = null;
  protected localUncertain = false;

  protected attempt: PresenceTurn | null = null;
  protected attemptCounter = 0;
  protected sendPending = false;
  protected newSessionPending = false;
  protected recovering = false;
  /** A finished reply whose stored pair is being checked. */
  protected reconciling = false;
  /** Why this window's own turn became uncertain (used when no lease holds the reason). */
  protected localReason: OwnUncertainReason | null = null;

  protected streamingText = '';
  protected isThinking = false;
  protected isTyping = false;
  protected searchStatus: SearchStatus | null = null;
  protected modelFallback = false;
  protected connected = false;
  protected ttsConfig: TtsConfig | null = null;
  protected providerFailure: ProviderFailure | null = null;
  protected draftRestore: DraftRestore | null = null;
  protected retainedPartial: { chatSessionId: string; turnId: string; userDbId?: number; message: ChatMessage } | null = null;
  protected favoritesReply: { turnId: string; text: string; message: ChatMessage; boundary: number | null } | null = null;
  protected inboxReceipts: Record<string, unknown[]> = {};
  protected inboxErrors: Record<string, unknown[]> = {};

  protected readonly reactionQueues = new Map<number, { chain: Promise<void>; count: number; confirmed: string[] | null; failed: boolean }>();
  protected readonly reactionOverrides = new Map<number, string[]>();
  protected readonly audioUrls = new Set<string>();
  // The recordings of this page's voice notes, by turn: the stored message keeps its player.
  protected readonly voiceNotes = new Map<string, NonNullable<ChatMessage['voice']>>();
  protected readonly seenDeliveries = new Set<string>();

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

  protected changed(): void {
    if (this.disposed) return;
    this.snapshot = this.buildSnapshot();
    for (const listener of [...this.listeners]) listener();
  }

  protected uncertainNow(): boolean {
    return this.localUncertain || this.nativeStatus.state === 'uncertain';
  }

  protected foreignTurnActive(): boolean {
    return this.nativeStatus.state === 'active' && this.nativeStatus.owner === 'desktop-companion';
  }

  protected canRecoverNow(): boolean {
    if (!this.uncertainNow()) return false;
    if (!this.leaseInUse) return true;
    const s = this.nativeStatus;
    if (s.owner === 'main' && s.state === 'uncertain' && s.leaseId) return true;
    return this.localUncertain && s.state === 'active' && !!s.leaseId;
  }

  protected statusMessageKey(): string | null {
    const s = this.nativeStatus;
    if (s.state === 'active' && s.owner === 'desktop-companion') return K.activeInDesktop;
    if (s.state === 'uncertain' && s.owner === 'main') return K.uncertain;
    if (s.state === 'uncertain' && s.owner === 'desktop-companion') return K.uncertainDesktop;
    return this.nativeErrorKey ?? this.statusKey;
  }

  protected composeMessages(): ChatMessage[] {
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
        id: STREAMING_ID,
        author: 'qel',
        time: clockTime(),
        timestamp: nowIso(),
        origin: 'interactive',
        text: this.streamingText,
        mood: 'neutral',
        expression: 'thinking',
        reactions: [],
      });
    }
    return out;
  }

  protected buildSnapshot(): ChatSnapshot {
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
      attempt.end();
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

  protected applyStatus(status: NativeTurnStatus): void {
    if (this.disposed) return;
    this.nativeStatus = status;
    this.statusRead = true;
    this.nativeErrorKey = null;
    if (status.state === 'uncertain' && status.owner === 'main') {
      this.localUncertain = true;
      const attempt = this.attempt;
      if (attempt && !attempt.ended) {
        attempt.end();
        attempt.handle?.interrupt();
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
  protected async fetchHistory(apply: boolean, background: boolean): Promise<PresenceHistory | null> {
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

  protected takeHistory(history: PresenceHistory, apply: boolean): void {
    const session = historyChatSession(history);
    if (this.chatSession && !sameSession(session, this.chatSession)) {
      this.retainedPartial = null;
      this.providerFailure = null;
      this.draftRestore = null;
      const attempt = this.attempt;
      if (attempt && !attempt.ended) {
        attempt.end();
        attempt.handle?.interrupt();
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

  protected applyHistory(history: PresenceHistory, session: ChatSession | null): void {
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

  protected sendInProgress(): boolean {
    return this.sendPending || this.reconciling || (this.attempt !== null && !this.attempt.ended);
  }

  /** Whether a send may begin now; a refusal sets one status key. */
  protected gate(): boolean {
    const statusReady = !this.leaseInUse || this.statusRead;
    if (
      this.enabled &&
      !this.sendInProgress() &&
      !this.newSessionPending &&
      !this.recovering &&
      this.historyReady &&
      statusReady &&
      !this.foreignTurnActive() &&
      !this.uncertainNow()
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

  protected isLive(attempt: PresenceTurn): boolean {
    return !this.disposed && this.attempt === attempt && !attempt.ended;
  }

  protected clearTransient(): void {
    this.isThinking = false;
    this.isTyping = false;
    this.searchStatus = null;
    this.modelFallback = false;
    this.streamingText = '';
  }

  protected removeLocalUser(attempt: PresenceTurn): void {
    this.localMessages = this.localMessages.filter((m) => m.id !== attempt.localUserId);
  }

  protected keepStreamedReply(attempt: PresenceTurn, interrupted: boolean): void {
    if (!attempt.streamed) return;
    const id = `local-assistant-${attempt.turnId}`;
    this.localMessages = [
      ...this.localMessages.filter((m) => m.id !== id),
      {
        id,
        author: 'qel',
        time: clockTime(),
        timestamp: nowIso(),
        clientTurnId: attempt.turnId,
        origin: 'interactive',
        text: attempt.streamed,
        mood: 'neutral',
        reactions: [],
        interrupted: interrupted || undefined,
      },
    ];
  }

  protected clearAttempt(): void {
    this.attempt = null;
  }
}
