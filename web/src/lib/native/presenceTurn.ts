// The Presence turn lease that the main window and the companion window share through the desktop shell.
// In a plain browser the status reads idle and the lease calls fail: there is no other window to share with.
import { nativeBridge } from './bridge';
import { invoke } from './invoke';
import { listen } from './event';

export type TurnState = 'idle' | 'active' | 'completed' | 'uncertain';
export type TurnOwner = 'main' | 'desktop-companion';
export const UNCERTAIN_REASONS = [
  'client_interrupted',
  'transport_error',
  'reconciliation_required',
  'heartbeat_timeout',
  'page_reload',
  'window_destroyed',
] as const;
export type UncertainReason = (typeof UNCERTAIN_REASONS)[number];
/** The reasons a window may set itself. */
export type OwnUncertainReason = 'client_interrupted' | 'transport_error' | 'reconciliation_required';

export interface NativeTurnStatus {
  native: boolean;
  state: TurnState;
  owner?: TurnOwner;
  generation: number;
  turnId?: string;
  baseRevision?: number;
  reconciledRevision?: number;
  uncertainReason?: UncertainReason;
  leaseId?: string;
}

export const DEFAULT_TURN_STATUS: NativeTurnStatus = Object.freeze({ native: false, state: 'idle', generation: 0 }) as NativeTurnStatus;

const INVALID_STATUS = 'Invalid native Presence turn status.';
const TURN_UNAVAILABLE = 'Native Presence turn coordination is unavailable.';
const HISTORY_UNAVAILABLE = 'Native Presence history sync is unavailable.';

function field(answer: Record<string, unknown>, camel: string, snake: string): unknown {
  const value = camel in answer ? answer[camel] : answer[snake];
  return value === null ? undefined : value;
}

function isRevision(value: unknown): value is number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= 0;
}

export function normalizeTurnStatus(answer: unknown): NativeTurnStatus {
  if (!answer || typeof answer !== 'object' || Array.isArray(answer)) throw new Error(INVALID_STATUS);
  const raw = answer as Record<string, unknown>;
  const state = raw.state;
  if (state !== 'idle' && state !== 'active' && state !== 'completed' && state !== 'uncertain') throw new Error(INVALID_STATUS);
  const generation = raw.generation;
  if (!isRevision(generation)) throw new Error(INVALID_STATUS);
  const owner = field(raw, 'owner', 'owner');
  const turnId = field(raw, 'turnId', 'turn_id');
  const baseRevision = field(raw, 'baseRevision', 'base_revision');
  const reconciledRevision = field(raw, 'reconciledRevision', 'reconciled_revision');
  const uncertainReason = field(raw, 'uncertainReason', 'uncertain_reason');
  const leaseId = field(raw, 'leaseId', 'lease_id');
  const status: NativeTurnStatus = { native: true, state, generation };
  if (state === 'idle') {
    if ([owner, turnId, baseRevision, reconciledRevision, uncertainReason, leaseId].some((v) => v !== undefined)) throw new Error(INVALID_STATUS);
    return status;
  }
  if (owner !== 'main' && owner !== 'desktop-companion') throw new Error(INVALID_STATUS);
  if (typeof turnId !== 'string' || !turnId.trim()) throw new Error(INVALID_STATUS);
  if (!isRevision(baseRevision)) throw new Error(INVALID_STATUS);
  status.owner = owner;
  status.turnId = turnId;
  status.baseRevision = baseRevision;
  if (state === 'uncertain' && !(UNCERTAIN_REASONS as readonly unknown[]).includes(uncertainReason)) throw new Error(INVALID_STATUS);
  if (state === 'completed' && !isRevision(reconciledRevision)) throw new Error(INVALID_STATUS);
  if (uncertainReason !== undefined) {
    if (!(UNCERTAIN_REASONS as readonly unknown[]).includes(uncertainReason)) throw new Error(INVALID_STATUS);
    status.uncertainReason = uncertainReason as UncertainReason;
  }
  if (reconciledRevision !== undefined) {
    if (!isRevision(reconciledRevision)) throw new Error(INVALID_STATUS);
    status.reconciledRevision = reconciledRevision;
  }
  if (leaseId !== undefined) {
    if (typeof leaseId !== 'string' || !leaseId) throw new Error(INVALID_STATUS);
    status.leaseId = leaseId;
  }
  return status;
}

async function leaseCommand(command: string, args: Record<string, unknown>): Promise<NativeTurnStatus> {
  if (!nativeBridge()) throw new Error(TURN_UNAVAILABLE);
  return normalizeTurnStatus(await invoke(command, args));
}

export async function presenceTurnStatus(): Promise<NativeTurnStatus> {
  if (!nativeBridge()) return { ...DEFAULT_TURN_STATUS };
  return normalizeTurnStatus(await invoke('presence_turn_status', {}));
}

export function acquirePresenceTurn(turnId: string, baseRevision: number): Promise<NativeTurnStatus> {
  return leaseCommand('presence_turn_acquire', { turnId, baseRevision });
}

export function heartbeatPresenceTurn(leaseId: string): Promise<NativeTurnStatus> {
  return leaseCommand('presence_turn_heartbeat', { leaseId });
}

export function completePresenceTurn(leaseId: string, reconciledRevision: number): Promise<NativeTurnStatus> {
  return leaseCommand('presence_turn_complete', { leaseId, reconciledRevision });
}

export function markPresenceTurnUncertain(leaseId: string, reason: OwnUncertainReason): Promise<NativeTurnStatus> {
  return leaseCommand('presence_turn_mark_uncertain', { leaseId, reason });
}

export function recoverPresenceTurn(leaseId: string, observedRevision: number): Promise<NativeTurnStatus> {
  return leaseCommand('presence_turn_recover', { leaseId, observedRevision });
}

export async function invalidatePresenceHistory(): Promise<void> {
  if (!nativeBridge()) throw new Error(HISTORY_UNAVAILABLE);
  await invoke('presence_history_invalidate', {});
}

function listenWithoutPayload(event: string, callback: () => void): Promise<() => void> {
  return listen(event, () => callback());
}

export function onPresenceTurnStatusChanged(callback: () => void): Promise<() => void> {
  return listenWithoutPayload('presence://turn-status-changed', callback);
}

export function onPresenceHistoryInvalidated(callback: () => void): Promise<() => void> {
  return listenWithoutPayload('presence://history-invalidated', callback);
}
