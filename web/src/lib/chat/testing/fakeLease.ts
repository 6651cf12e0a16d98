// Test helper: the native turn lease as the desktop shell keeps it, in memory, with failure switches.
import type { NativeTurnStatus, OwnUncertainReason, TurnOwner, UncertainReason } from '../../native/presenceTurn';
import type { LeaseApi } from '../lease';

type Command = 'status' | 'acquire' | 'heartbeat' | 'complete' | 'markUncertain' | 'recover' | 'invalidateHistory';

interface Record {
  state: 'idle' | 'active' | 'completed' | 'uncertain';
  owner?: TurnOwner;
  turnId?: string;
  leaseId?: string;
  baseRevision?: number;
  reconciledRevision?: number;
  reason?: UncertainReason;
}

export class FakeLease implements LeaseApi {
  record: Record = { state: 'idle' };
  generation = 0;
  calls: Array<[Command, ...unknown[]]> = [];
  failing = new Set<Command>();
  private leaseCounter = 0;
  private statusListeners = new Set<() => void>();
  private historyListeners = new Set<() => void>();

  private view(): NativeTurnStatus {
    const r = this.record;
    const status: NativeTurnStatus = { native: true, state: r.state, generation: this.generation };
    if (r.state === 'idle') return status;
    Object.assign(status, { owner: r.owner, turnId: r.turnId, baseRevision: r.baseRevision });
    if (r.state === 'completed') status.reconciledRevision = r.reconciledRevision;
    if (r.state === 'uncertain') status.uncertainReason = r.reason;
    if ((r.state === 'active' || r.state === 'uncertain') && r.owner === 'main') status.leaseId = r.leaseId;
    return status;
  }

  private change(next: Record): NativeTurnStatus {
    this.record = next;
    this.generation += 1;
    return this.view();
  }

  private enter(command: Command, ...args: unknown[]): void {
    this.calls.push([command, ...args]);
    if (this.failing.has(command)) throw new Error(`${command} failed`);
  }

  private owned(leaseId: string): void {
    if (this.record.owner !== 'main' || this.record.leaseId !== leaseId) throw new Error('Der Presence-Turn-Lease ist für diesen Aufruf nicht gültig.');
  }

  /** The other window takes a turn. */
  companionTakes(turnId = 'companion-turn'): void {
    this.change({ state: 'active', owner: 'desktop-companion', turnId, leaseId: 'companion-lease', baseRevision: 0 });
    this.statusListeners.forEach((listener) => listener());
  }

  /** The native side marks this window's turn (heartbeat expiry, page reload) and tells the windows. */
  expire(reason: UncertainReason = 'heartbeat_timeout'): void {
    this.change({ ...this.record, state: 'uncertain', reason });
    this.statusListeners.forEach((listener) => listener());
  }

  commands(): Command[] {
    return this.calls.map((c) => c[0]);
  }

  status = async () => {
    this.enter('status');
    return this.view();
  };

  acquire = async (turnId: string, baseRevision: number) => {
    this.enter('acquire', turnId, baseRevision);
    if (this.record.state === 'active') throw new Error('Ein Presence-Turn ist bereits aktiv.');
    if (this.record.state === 'uncertain') throw new Error('Der Presence-Turn ist unsicher und muss vom Besitzer abgeglichen werden.');
    this.leaseCounter += 1;
    return this.change({ state: 'active', owner: 'main', turnId, leaseId: `lease-${this.leaseCounter}`, baseRevision });
  };

  heartbeat = async (leaseId: string) => {
    this.enter('heartbeat', leaseId);
    if (this.record.state !== 'active') throw new Error('Es gibt keinen aktiven Presence-Turn.');
    this.owned(leaseId);
    return this.view();
  };

  complete = async (leaseId: string, reconciledRevision: number) => {
    this.enter('complete', leaseId, reconciledRevision);
    if (this.record.state !== 'active') throw new Error('Es gibt keinen aktiven Presence-Turn.');
    this.owned(leaseId);
    if (reconciledRevision < (this.record.baseRevision ?? 0)) throw new Error('revision below base');
    return this.change({ ...this.record, state: 'completed', leaseId: undefined, reconciledRevision });
  };

  markUncertain = async (leaseId: string, reason: OwnUncertainReason) => {
    this.enter('markUncertain', leaseId, reason);
    if (this.record.state !== 'active') throw new Error('Es gibt keinen aktiven Presence-Turn.');
    this.owned(leaseId);
    return this.change({ ...this.record, state: 'uncertain', reason });
  };

  recover = async (leaseId: string, observedRevision: number) => {
    this.enter('recover', leaseId, observedRevision);
    if (this.record.state !== 'uncertain') throw new Error('Es gibt keinen unsicheren Presence-Turn.');
    this.owned(leaseId);
    if (observedRevision < (this.record.baseRevision ?? 0)) throw new Error('revision below base');
    return this.change({ ...this.record, state: 'completed', leaseId: undefined, reason: undefined, reconciledRevision: observedRevision });
  };

  invalidateHistory = async () => {
    this.enter('invalidateHistory');
    this.historyListeners.forEach((listener) => listener());
  };

  onStatusChanged = async (callback: () => void) => {
    this.statusListeners.add(callback);
    return () => this.statusListeners.delete(callback);
  };

  onHistoryInvalidated = async (callback: () => void) => {
    this.historyListeners.add(callback);
    return () => this.historyListeners.delete(callback);
  };
}
