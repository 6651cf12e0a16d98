// One chat turn under the shared lease, as both windows run it: the attempt and its heartbeats, the
// release of a turn the service refused before storing anything, and what the history proves about a
// turn whose outcome is unclear. Each window decides what its screen shows; the steps are the same.
import type { NativeTurnStatus, TurnOwner } from '../native/presenceTurn';
import type { HistoryMessage } from './history';
import type { LeaseApi } from './lease';
import type { ChatSessionRef, ChatTurnHandle } from './socket';

export const HEARTBEAT_MS = 10_000;
/** How many revisions a recovery accepts between a turn's start and the history that proves it stored nothing. */
export const RECOVER_REVISION_WINDOW = 100;

export interface Timers {
  set: (callback: () => void, ms: number) => unknown;
  clear: (handle: unknown) => void;
}

const intervals: Timers = {
  set: (callback, ms) => setInterval(callback, ms),
  clear: (handle) => clearInterval(handle as ReturnType<typeof setInterval>),
};

export function sameSession(a: ChatSessionRef | null, b: ChatSessionRef | null): boolean {
  if (!a || !b) return a === b;
  return a.chatSessionId.toLowerCase() === b.chatSessionId.toLowerCase() && a.memoryPolicy === b.memoryPolicy;
}

export function isPositiveSafeInteger(value: unknown): value is number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value > 0;
}

export function isAbort(error: unknown): boolean {
  return !!error && typeof error === 'object' && (error as { name?: unknown }).name === 'AbortError';
}

/** Whether an acquire answer hands this window the lease for exactly this turn. */
export function leaseGranted(status: NativeTurnStatus, owner: TurnOwner, turnId: string): status is NativeTurnStatus & { leaseId: string } {
  return status.state === 'active' && status.owner === owner && status.turnId === turnId && !!status.leaseId;
}

/** A turn the service turned away before storing anything: its lease goes back at the revision it started from. */
export async function releaseRefusedTurn(lease: LeaseApi, leaseId: string, baseRevision: number): Promise<NativeTurnStatus> {
  await lease.markUncertain(leaseId, 'reconciliation_required');
  return lease.recover(leaseId, baseRevision);
}

/** One send: from the lease to the stored pair, or to an outcome only the history can settle. */
export class ChatTurn {
  readonly turnId: string;
  readonly baseRevision: number;
  readonly chatSession: ChatSessionRef;
  readonly text: string;
  readonly leaseId?: string;
  /** The service stored the user message (its id, when the service named one). */
  accepted = false;
  userDbId?: number;
  ended = false;
  /** Turned away before anything was stored. */
  refused = false;
  handle?: ChatTurnHandle;
  streamed = '';
  /** Answers once whether the service accepted the turn. */
  readonly result: Promise<boolean>;
  private resolve: (accepted: boolean) => void = () => {};
  private settledOnce = false;
  private stopBeats: (() => void) | null = null;

  constructor(init: { turnId: string; baseRevision: number; chatSession: ChatSessionRef; text: string; leaseId?: string }) {
    this.turnId = init.turnId;
    this.baseRevision = init.baseRevision;
    this.chatSession = init.chatSession;
    this.text = init.text;
    this.leaseId = init.leaseId;
    this.result = new Promise<boolean>((resolve) => (this.resolve = resolve));
  }

  settle(accepted: boolean): void {
    if (this.settledOnce) return;
    this.settledOnce = true;
    this.resolve(accepted);
  }

  /** Ends the attempt here: no more heartbeats, and a sender still waiting learns it was not accepted. */
  end(): void {
    this.ended = true;
    this.stopHeartbeats();
    this.settle(false);
  }

  /**
   * Beats the lease while `live` holds; `due` can skip a beat. The answers go to the caller, which
   * knows whether they still matter.
   */
  keepLeaseAlive(
    lease: LeaseApi,
    options: {
      live: () => boolean;
      due?: () => boolean;
      onStatus: (status: NativeTurnStatus) => void;
      onFailure: (error: unknown) => void;
      timers?: Timers;
    },
  ): void {
    const leaseId = this.leaseId;
    if (!leaseId) return;
    this.stopHeartbeats();
    const timers = options.timers ?? intervals;
    const handle = timers.set(() => {
      if (!options.live()) {
        this.stopHeartbeats();
        return;
      }
      if (options.due && !options.due()) return;
      lease.heartbeat(leaseId).then(options.onStatus, options.onFailure);
    }, HEARTBEAT_MS);
    this.stopBeats = () => timers.clear(handle);
  }

  stopHeartbeats(): void {
    const stop = this.stopBeats;
    this.stopBeats = null;
    stop?.();
  }
}

function turnOf(message: HistoryMessage): string | undefined {
  return message.metadata?.clientTurnId || undefined;
}

/** True when the history holds this turn's user message followed by its plain reply (and, if asked, nothing else of the turn). */
export function hasCompletePair(messages: readonly HistoryMessage[], turnId: string, userDbId?: number, replyDbId?: number, onlyThePair = false): boolean {
  const ofTurn = messages.filter((m) => turnOf(m) === turnId);
  if (onlyThePair && ofTurn.length !== 2) return false;
  const userIndex = messages.findIndex((m) => m.sender === 'user' && turnOf(m) === turnId && (userDbId === undefined || m.id === userDbId));
  const replyIndex = messages.findIndex(
    (m) => m.sender === 'qel' && turnOf(m) === turnId && (replyDbId === undefined || m.id === replyDbId) && m.metadata?.proactive !== true && !m.source,
  );
  return ofTurn.length >= 2 && userIndex >= 0 && replyIndex > userIndex;
}

export type TurnEvidence = 'pair' | 'user_only' | 'none_stored';

/** What the history proves about an uncertain turn; null when it proves nothing. */
export function turnEvidence(input: {
  messages: readonly HistoryMessage[];
  revision: number;
  turnId: string;
  baseRevision: number;
  reason?: string | null;
  /** The id the service gave the user message, when this window saw it accepted. */
  userDbId?: number;
  /** The service turned the turn away before storing anything. */
  refused?: boolean;
  /** Whether an unchanged revision alone proves that nothing was stored. */
  unchangedProvesNothing?: boolean;
}): TurnEvidence | null {
  const ofTurn = input.messages.filter((m) => turnOf(m) === input.turnId);
  if (hasCompletePair(input.messages, input.turnId)) return 'pair';
  if (ofTurn.length === 1 && ofTurn[0].sender === 'user' && (input.userDbId === undefined || ofTurn[0].id === input.userDbId)) return 'user_only';
  if (ofTurn.length !== 0) return null;
  if (input.refused) return 'none_stored';
  if (input.revision < input.baseRevision || input.revision > input.baseRevision + RECOVER_REVISION_WINDOW) return null;
  if (input.reason === 'reconciliation_required' || (input.unchangedProvesNothing !== false && input.revision === input.baseRevision)) return 'none_stored';
  return null;
}
