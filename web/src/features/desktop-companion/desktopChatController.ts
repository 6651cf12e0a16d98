// The companion window's own chat: text turns over the chat socket, each under the shared native turn lease
// owned by "desktop-companion". A turn ends complete only after the history shows the stored pair; anything
// unclear leaves the lease uncertain until the history proves what happened. Nothing is resent.
import type { NativeTurnStatus, OwnUncertainReason } from '../../lib/native/presenceTurn';
import { DEFAULT_TURN_STATUS } from '../../lib/native/presenceTurn';
import { parseProviderFailure, providerFailureKey, type ProviderFailure } from '../../lib/errors/errorCodes';
import type { LeaseApi } from '../../lib/chat/lease';
import { historyChatSession, toChatMessage, type ChatSession, type PresenceHistory } from '../../lib/chat/history';
import { buildSocketHistory, type ChatTurnCallbacks, type ChatTurnHandle, type ChatTurnRequest } from '../../lib/chat/socket';
import {
  ChatTurn,
  HEARTBEAT_MS,
  hasCompletePair,
  isAbort,
  isPositiveSafeInteger,
  leaseGranted,
  releaseRefusedTurn,
  sameSession,
  turnEvidence,
} from '../../lib/chat/turn';
import { uncertainReasonKey, unansweredUserMessage, type LocalTurn, type RetainedPartial } from './projection';

export const DESKTOP_HEARTBEAT_MS = HEARTBEAT_MS;
const OWNER = 'desktop-companion';
const SESSION_CODES = new Set(['chat_session_conflict', 'chat_memory_policy_unsupported']);

export const DESKTOP_CHAT_KEYS = {
  otherTurnActive: 'shell.desktopChat.otherTurnActive',
  alreadyActive: 'shell.desktopChat.alreadyActive',
  historyLoadError: 'shell.desktopChat.historyLoadError',
  nativeUnavailable: 'shell.desktopChat.nativeUnavailable',
  nativeStatusError: 'shell.desktopChat.nativeStatusError',
  startError: 'shell.desktopChat.startError',
  transportError: 'shell.desktopChat.transportError',
  interruptedNoRetry: 'shell.desktopChat.interruptedNoRetry',
  persistenceMissing: 'shell.desktopChat.persistenceMissing',
  persistencePending: 'shell.desktopChat.persistencePending',
  reconciliationError: 'shell.desktopChat.reconciliationError',
  missingPair: 'shell.desktopChat.missingPair',
  recoverError: 'shell.desktopChat.recoverError',
  reserveError: 'shell.desktopChat.reserveError',
  leaseError: 'shell.desktopChat.leaseError',
  acceptanceError: 'shell.desktopChat.acceptanceError',
  unansweredAmbiguous: 'shell.desktopChat.unansweredAmbiguous',
  recoverWrongOwner: 'shell.desktopChat.recoverWrongOwner',
  unconfirmed: 'shell.presence.memoryPolicy.unconfirmed',
  conflict: 'shell.presence.memoryPolicy.conflict',
} as const;
const K = DESKTOP_CHAT_KEYS;

export interface DesktopChatDependencies {
  lease: LeaseApi;
  loadHistory: (signal: AbortSignal) => Promise<PresenceHistory>;
  startTurn: (request: ChatTurnRequest, callbacks: ChatTurnCallbacks) => ChatTurnHandle;
  randomUUID: () => string | undefined;
  sessionToken: () => string | null;
  appearanceVariant: () => string | undefined;
  /** Clears the draft when it still holds the sent text. */
  clearDraftIf: (text: string) => void;
  /** Puts the sent text back when the draft is empty. */
  restoreDraft: (text: string) => void;
  warn?: (message: string, error?: unknown) => void;
  setTimer?: (callback: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

export interface DesktopChatSnapshot {
  history: PresenceHistory | null;
  chatSession: ChatSession | null;
  historyReady: boolean;
  nativeStatus: NativeTurnStatus;
  localTurn: LocalTurn | null;
  retainedPartial: RetainedPartial | null;
  resolvedUnansweredTurnId: string | null;
  providerFailure: ProviderFailure | null;
  statusKey: string | null;
  busy: boolean;
}

/** This window's turns always hold a lease; acceptance is only believed with the stored id. */
type Attempt = ChatTurn & { readonly leaseId: string };

export class DesktopChatController {
  private readonly deps: DesktopChatDependencies;
  private readonly listeners = new Set<() => void>();
  private snapshot: DesktopChatSnapshot;
  private enabled = false;
  private disposed = false;

  private history: PresenceHistory | null = null;
  private nativeStatus: NativeTurnStatus = { ...DEFAULT_TURN_STATUS };
  private localTurn: LocalTurn | null = null;
  private retainedPartial: RetainedPartial | null = null;
  private resolvedUnanswered: string | null = null;
  private providerFailure: ProviderFailure | null = null;
  private statusKey: string | null = null;
  private historyReady = false;
  private busy = false;
  private attempt: Attempt | null = null;
  private normalLoad: AbortController | null = null;
  private statusCounter = 0;
  private fallbackCounter = 0;

  constructor(deps: DesktopChatDependencies) {
    this.deps = deps;
    this.snapshot = this.build();
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): DesktopChatSnapshot => this.snapshot;

  private build(): DesktopChatSnapshot {
    return {
      history: this.history,
      chatSession: this.history ? historyChatSession(this.history) : null,
      historyReady: this.historyReady,
      nativeStatus: this.nativeStatus,
      localTurn: this.localTurn,
      retainedPartial: this.retainedPartial,
      resolvedUnansweredTurnId: this.resolvedUnanswered,
      providerFailure: this.providerFailure,
      statusKey: this.statusKey,
      busy: this.busy,
    };
  }

  private changed(): void {
    if (this.disposed) return;
    this.snapshot = this.build();
    this.listeners.forEach((listener) => listener());
  }

  setEnabled(enabled: boolean): void {
    if (this.enabled === enabled) return;
    this.enabled = enabled;
    if (!enabled) this.forget();
  }

  dispose(): void {
    this.forget();
    this.disposed = true;
  }

  private forget(): void {
    this.normalLoad?.abort();
    this.normalLoad = null;
    this.statusCounter += 1;
    if (this.attempt) {
      this.attempt.end();
      this.attempt.handle?.interrupt();
    }
    this.attempt = null;
    this.history = null;
    this.nativeStatus = { ...DEFAULT_TURN_STATUS };
    this.localTurn = null;
    this.retainedPartial = null;
    this.resolvedUnanswered = null;
    this.providerFailure = null;
    this.statusKey = null;
    this.historyReady = false;
    this.busy = false;
    this.changed();
  }

  // ---- history and status ----

  private applyHistory(history: PresenceHistory): void {
    if (this.history && history.revision < this.history.revision) return;
    const before = this.history ? historyChatSession(this.history) : null;
    const next = historyChatSession(history);
    if (this.history && !sameSession(before, next)) {
      this.retainedPartial = null;
      this.providerFailure = null;
      const attempt = this.attempt;
      if (attempt) {
        attempt.end();
        attempt.handle?.interrupt();
        this.attempt = null;
        this.localTurn = null;
        this.busy = false;
        void this.deps.lease.markUncertain(attempt.leaseId, 'reconciliation_required').catch(() => {});
      }
    }
    this.history = history;
    this.historyReady = !!next;
    if (!next) this.statusKey = K.unconfirmed;
    this.changed();
  }

  async loadHistory(force = false): Promise<PresenceHistory> {
    let controller: AbortController;
    if (force) controller = new AbortController();
    else {
      this.normalLoad?.abort();
      controller = new AbortController();
      this.normalLoad = controller;
    }
    try {
      const history = await this.deps.loadHistory(controller.signal);
      if (!this.disposed && this.enabled) this.applyHistory(history);
      return history;
    } catch (error) {
      if (!isAbort(error) && !this.disposed) {
        this.statusKey = K.historyLoadError;
        if (!this.history) this.historyReady = false;
        this.changed();
      }
      throw error;
    } finally {
      if (this.normalLoad === controller) this.normalLoad = null;
    }
  }

  async readStatus(): Promise<NativeTurnStatus> {
    const number = ++this.statusCounter;
    const status = await this.deps.lease.status();
    if (number === this.statusCounter && !this.disposed) this.storeStatus(status);
    return status;
  }

  private storeStatus(status: NativeTurnStatus): void {
    this.nativeStatus = status;
    if (!status.native) this.statusKey = K.nativeUnavailable;
    const attempt = this.attempt;
    if (attempt && !attempt.ended && status.state === 'uncertain' && status.owner === OWNER && status.turnId === attempt.turnId) {
      // The native side gave up on this turn (watchdog, reload): stop locally, the lease already says why.
      attempt.end();
      attempt.handle?.interrupt();
      this.busy = false;
      if (!this.statusKey) this.statusKey = uncertainReasonKey(status.uncertainReason);
    }
    this.changed();
  }

  async refresh(): Promise<void> {
    if (!this.enabled) return;
    const [history, status] = await Promise.allSettled([this.loadHistory(), this.readStatus()]);
    if (history.status === 'fulfilled' && status.status === 'fulfilled' && status.value.native && this.historyReady && !this.attempt) {
      this.statusKey = null;
      this.changed();
    }
  }

  onStatusChanged(): void {
    if (!this.enabled) return;
    void this.readStatus().catch(() => {
      this.statusKey = K.nativeStatusError;
      this.changed();
    });
  }

  onHistoryInvalidated(): void {
    if (this.enabled) void this.refresh();
  }

  // ---- sending ----

  private newTurnId(): string {
    const uuid = this.deps.randomUUID();
    if (uuid) return uuid;
    this.fallbackCounter += 1;
    return `desktop-${Date.now()}-${this.fallbackCounter}`;
  }

  private fail(key: string): false {
    this.statusKey = key;
    this.busy = false;
    this.changed();
    return false;
  }

  async send(draft: string): Promise<boolean> {
    const text = draft.trim();
    if (!text || !this.enabled || this.busy) return false;
    this.busy = true;
    this.statusKey = null;
    this.changed();
    let history: PresenceHistory;
    let status: NativeTurnStatus;
    try {
      [history, status] = await Promise.all([this.loadHistory(true), this.readStatus()]);
    } catch {
      this.busy = false;
      this.changed();
      return false;
    }
    if (!status.native) return this.fail(K.nativeUnavailable);
    if (status.state === 'active') return this.fail(K.otherTurnActive);
    if (status.state === 'uncertain') return this.fail(uncertainReasonKey(status.uncertainReason));
    const session = historyChatSession(history);
    if (!session) return this.fail(K.unconfirmed);
    const turnId = this.newTurnId();
    let lease: NativeTurnStatus;
    try {
      lease = await this.deps.lease.acquire(turnId, history.revision);
    } catch (error) {
      await this.readStatus().catch(() => {});
      this.deps.warn?.('[desktop-companion-chat] Turn reservation failed:', error);
      return this.fail(K.reserveError);
    }
    if (!leaseGranted(lease, OWNER, turnId)) return this.fail(K.leaseError);
    const leaseId = lease.leaseId;
    const current = this.history ? historyChatSession(this.history) : null;
    if (!sameSession(current, session)) {
      void this.deps.lease.markUncertain(leaseId, 'reconciliation_required').catch(() => {});
      return this.fail(K.conflict);
    }
    this.retainedPartial = null;
    this.providerFailure = null;
    this.statusCounter += 1;
    this.nativeStatus = lease;
    this.localTurn = { turnId, userText: text, assistantText: '' };
    const attempt = new ChatTurn({ turnId, leaseId, baseRevision: history.revision, text, chatSession: session }) as Attempt;
    this.attempt = attempt;
    this.startHeartbeat(attempt);
    this.changed();
    try {
      const token = this.deps.sessionToken();
      const request: ChatTurnRequest = {
        chatSession: session,
        message: text,
        history: buildSocketHistory(history.messages.map(toChatMessage)),
        clientTurnId: turnId,
        appearanceVariant: this.deps.appearanceVariant(),
        inputModality: 'text',
      };
      if (token) request.token = token;
      const handle = this.deps.startTurn(request, this.callbacks(attempt));
      attempt.handle = handle;
      if (!handle.started) void this.endUncertain(attempt, 'reconciliation_required', K.alreadyActive);
    } catch {
      void this.endUncertain(attempt, 'transport_error', K.startError);
    }
    return attempt.result;
  }

  private live(attempt: Attempt): boolean {
    return this.attempt === attempt && !attempt.ended && !this.disposed;
  }

  private callbacks(attempt: Attempt): ChatTurnCallbacks {
    return {
      onAccepted: (info) => {
        if (!this.live(attempt) || info.clientTurnId !== attempt.turnId || !isPositiveSafeInteger(info.userDbId)) {
          void this.endUncertain(attempt, 'reconciliation_required', K.acceptanceError);
          return;
        }
        attempt.accepted = true;
        attempt.userDbId = info.userDbId;
        this.deps.clearDraftIf(attempt.text);
        attempt.settle(true);
      },
      onRejectedBeforeAcceptance: (code) => {
        this.deps.warn?.('[desktop-companion-chat] Turn rejected before acceptance:', code);
        void this.rejected(attempt, SESSION_CODES.has(code) ? K.conflict : K.startError);
      },
      onToken: (piece) => {
        if (!this.live(attempt) || !this.localTurn || this.localTurn.turnId !== attempt.turnId) return;
        this.localTurn = { ...this.localTurn, assistantText: this.localTurn.assistantText + piece };
        this.changed();
      },
      onDone: (_text, metadata) => void this.complete(attempt, metadata),
      onInterrupted: (partial) => void this.endUncertain(attempt, 'client_interrupted', K.interruptedNoRetry, partial),
      onBusy: (info) => {
        this.deps.warn?.('[desktop-companion-chat] Turn busy:', info);
        void this.endUncertain(attempt, 'reconciliation_required', K.otherTurnActive);
      },
      onError: (code, failure) => {
        if (!this.live(attempt)) return;
        const sessionCode = SESSION_CODES.has(code);
        const parsed = sessionCode ? null : (failure ?? parseProviderFailure({ code }));
        this.providerFailure = parsed;
        const current = this.history ? historyChatSession(this.history) : null;
        if (parsed && attempt.accepted && sameSession(current, attempt.chatSession)) this.deps.restoreDraft(attempt.text);
        const key = sessionCode ? K.conflict : parsed ? providerFailureKey(parsed) : K.transportError;
        void this.endUncertain(attempt, 'transport_error', key);
      },
    };
  }

  private async endUncertain(attempt: Attempt, reason: OwnUncertainReason, key: string, partial?: string): Promise<void> {
    if (attempt.ended) return;
    attempt.end();
    attempt.handle?.interrupt();
    this.busy = false;
    if (partial !== undefined && this.localTurn?.turnId === attempt.turnId) this.localTurn = { ...this.localTurn, assistantText: partial };
    this.statusKey = key;
    this.changed();
    try {
      const status = await this.deps.lease.markUncertain(attempt.leaseId, reason);
      this.statusCounter += 1;
      this.storeStatus(status);
    } catch {
      await this.readStatus().catch(() => {});
    }
    await this.loadHistory(true).catch(() => {});
  }

  private async rejected(attempt: Attempt, key: string): Promise<void> {
    if (attempt.ended || attempt.accepted) return;
    attempt.end();
    attempt.handle?.interrupt();
    if (this.attempt === attempt) {
      this.attempt = null;
      this.localTurn = null;
    }
    this.busy = false;
    this.statusKey = key;
    this.changed();
    try {
      const status = await releaseRefusedTurn(this.deps.lease, attempt.leaseId, attempt.baseRevision);
      this.statusCounter += 1;
      this.storeStatus(status);
    } catch {
      await this.readStatus().catch(() => {});
    }
  }

  private async complete(attempt: Attempt, metadata: Record<string, unknown>): Promise<void> {
    if (!this.live(attempt)) return;
    const replyId = metadata.db_id;
    if (metadata.client_turn_id !== attempt.turnId || !isPositiveSafeInteger(replyId) || attempt.userDbId === undefined) {
      await this.endUncertain(attempt, 'reconciliation_required', K.persistenceMissing);
      return;
    }
    let history: PresenceHistory;
    try {
      history = await this.loadHistory(true);
    } catch {
      await this.endUncertain(attempt, 'reconciliation_required', K.persistencePending);
      return;
    }
    if (!hasCompletePair(history.messages, attempt.turnId, attempt.userDbId, replyId)) {
      await this.endUncertain(attempt, 'reconciliation_required', K.persistencePending);
      return;
    }
    try {
      const status = await this.deps.lease.complete(attempt.leaseId, history.revision);
      attempt.ended = true;
      attempt.stopHeartbeats();
      this.statusCounter += 1;
      this.nativeStatus = status;
      this.attempt = null;
      this.localTurn = null;
      this.statusKey = null;
      this.busy = false;
      this.changed();
    } catch {
      await this.endUncertain(attempt, 'reconciliation_required', K.reconciliationError);
    }
  }

  private startHeartbeat(attempt: Attempt): void {
    const { setTimer, clearTimer } = this.deps;
    attempt.keepLeaseAlive(this.deps.lease, {
      live: () => this.live(attempt),
      due: () => this.nativeStatus.state === 'active' && this.nativeStatus.leaseId === attempt.leaseId,
      onStatus: (status) => {
        this.statusCounter += 1;
        this.storeStatus(status);
      },
      onFailure: () => void this.readStatus().catch(() => {}),
      timers: setTimer && clearTimer ? { set: setTimer, clear: clearTimer } : undefined,
    });
  }

  // ---- recovery ----

  canRecover(): boolean {
    const s = this.nativeStatus;
    if (s.state === 'uncertain' && s.owner === OWNER) return true;
    if ((s.state === 'idle' || s.state === 'completed') && this.history) {
      const resolved = this.resolvedUnanswered ?? (s.state === 'completed' ? s.turnId : null);
      return unansweredUserMessage(this.history.messages, resolved) !== null;
    }
    return false;
  }

  private retain(turnId: string, session: ChatSession | null): void {
    const local = this.localTurn;
    const accepted = this.attempt?.turnId === turnId ? this.attempt.accepted : local?.turnId === turnId;
    if (session && local && local.turnId === turnId && accepted && local.assistantText) {
      this.retainedPartial = { chatSessionId: session.chatSessionId, localTurn: { ...local } };
    }
  }

  async recover(): Promise<boolean> {
    if (!this.enabled || this.busy || !this.canRecover()) return false;
    this.busy = true;
    this.changed();
    let history: PresenceHistory;
    let status: NativeTurnStatus;
    try {
      [history, status] = await Promise.all([this.loadHistory(true), this.readStatus()]);
    } catch {
      this.busy = false;
      this.changed();
      return false;
    }
    const session = historyChatSession(history);
    if (status.state === 'idle' || status.state === 'completed') {
      const unanswered = unansweredUserMessage(history.messages, this.resolvedUnanswered);
      const turnId = unanswered?.metadata?.clientTurnId;
      if (unanswered && turnId && history.messages.filter((m) => m.metadata?.clientTurnId === turnId).length === 1) {
        this.retain(turnId, session);
        this.attempt = null;
        this.localTurn = null;
        this.resolvedUnanswered = turnId;
        this.statusKey = null;
        this.busy = false;
        this.changed();
        return true;
      }
      return this.fail(K.unansweredAmbiguous);
    }
    if (status.state !== 'uncertain' || status.owner !== OWNER || !status.leaseId || !status.turnId || status.baseRevision === undefined) {
      return this.fail(K.recoverWrongOwner);
    }
    const evidence = turnEvidence({
      messages: history.messages,
      revision: history.revision,
      turnId: status.turnId,
      baseRevision: status.baseRevision,
      reason: status.uncertainReason,
    });
    if (!evidence) return this.fail(K.missingPair);
    try {
      const recovered = await this.deps.lease.recover(status.leaseId, history.revision);
      this.statusCounter += 1;
      this.nativeStatus = recovered;
      if (evidence === 'user_only') {
        this.retain(status.turnId, session);
        this.resolvedUnanswered = status.turnId;
      }
      this.attempt = null;
      this.localTurn = null;
      this.statusKey = null;
      this.busy = false;
      this.changed();
      return true;
    } catch (error) {
      this.deps.warn?.('[desktop-companion-chat] Turn recovery failed:', error);
      return this.fail(K.recoverError);
    }
  }
}
