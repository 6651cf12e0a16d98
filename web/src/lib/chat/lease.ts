// The native turn lease as the chat sees it: one window at a time holds a Presence turn, and every
// window can read who does. Replaceable in tests.
import * as nativeLease from '../native/presenceTurn';
import type { NativeTurnStatus, OwnUncertainReason } from '../native/presenceTurn';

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
