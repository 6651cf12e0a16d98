import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  acquirePresenceTurn,
  completePresenceTurn,
  heartbeatPresenceTurn,
  invalidatePresenceHistory,
  markPresenceTurnUncertain,
  normalizeTurnStatus,
  onPresenceTurnStatusChanged,
  presenceTurnStatus,
  recoverPresenceTurn,
} from './presenceTurn';
import { installFakeBridge } from './testing';

const LEASE = '0d8e7c6b-5a49-4382-9f10-abcdefabcdef';
const NULLS = { owner: null, turnId: null, baseRevision: null, reconciledRevision: null, uncertainReason: null, leaseId: null };

afterEach(() => {
  delete window.__ORVEL__;
});

describe('normalizeTurnStatus', () => {
  it.each([
    ['idle with seven nulls', { state: 'idle', generation: 0, ...NULLS }, { native: true, state: 'idle', generation: 0 }],
    [
      'active with a lease',
      { ...NULLS, state: 'active', generation: 3, owner: 'main', turnId: 't', baseRevision: 7, leaseId: LEASE },
      { native: true, state: 'active', generation: 3, owner: 'main', turnId: 't', baseRevision: 7, leaseId: LEASE },
    ],
    [
      'uncertain in snake case',
      { state: 'uncertain', generation: 4, owner: 'desktop-companion', turn_id: 't', base_revision: 7, uncertain_reason: 'page_reload' },
      { native: true, state: 'uncertain', generation: 4, owner: 'desktop-companion', turnId: 't', baseRevision: 7, uncertainReason: 'page_reload' },
    ],
    [
      'completed',
      { ...NULLS, state: 'completed', generation: 5, owner: 'main', turnId: 't', baseRevision: 7, reconciledRevision: 9 },
      { native: true, state: 'completed', generation: 5, owner: 'main', turnId: 't', baseRevision: 7, reconciledRevision: 9 },
    ],
  ])('reads %s', (_name, answer, expected) => expect(normalizeTurnStatus(answer)).toEqual(expected));

  it.each([
    ['no object', 'idle'],
    ['an unknown state', { state: 'busy', generation: 0 }],
    ['a negative generation', { state: 'idle', generation: -1 }],
    ['idle with an owner', { state: 'idle', generation: 1, owner: 'main' }],
    ['active without an owner', { state: 'active', generation: 1, turnId: 't', baseRevision: 1 }],
    ['active with a foreign owner', { state: 'active', generation: 1, owner: 'popup', turnId: 't', baseRevision: 1 }],
    ['active with a blank turn', { state: 'active', generation: 1, owner: 'main', turnId: ' ', baseRevision: 1 }],
    ['active without a base revision', { state: 'active', generation: 1, owner: 'main', turnId: 't' }],
    ['uncertain with an unknown reason', { state: 'uncertain', generation: 1, owner: 'main', turnId: 't', baseRevision: 1, uncertainReason: 'oops' }],
    ['completed without a reconciled revision', { state: 'completed', generation: 1, owner: 'main', turnId: 't', baseRevision: 1 }],
  ])('refuses %s', (_name, answer) => expect(() => normalizeTurnStatus(answer)).toThrow('Invalid native Presence turn status.'));
});

describe('in a plain browser', () => {
  it('reads idle and refuses the lease and history calls', async () => {
    expect(await presenceTurnStatus()).toEqual({ native: false, state: 'idle', generation: 0 });
    await expect(acquirePresenceTurn('t', 1)).rejects.toThrow('Native Presence turn coordination is unavailable.');
    await expect(invalidatePresenceHistory()).rejects.toThrow('Native Presence history sync is unavailable.');
    const unlisten = await onPresenceTurnStatusChanged(() => {});
    expect(() => unlisten()).not.toThrow();
  });
});

describe('inside the desktop shell', () => {
  it('calls each command with its camelCase arguments and normalises the answer', async () => {
    const calls: Array<[string, Record<string, unknown>]> = [];
    installFakeBridge({
      invoke: async (command, args) => {
        calls.push([command, args]);
        return { ...NULLS, state: 'active', generation: 1, owner: 'main', turnId: 't', baseRevision: 2, leaseId: LEASE };
      },
    });
    await acquirePresenceTurn('t', 2);
    await heartbeatPresenceTurn(LEASE);
    await completePresenceTurn(LEASE, 3);
    await markPresenceTurnUncertain(LEASE, 'transport_error');
    await recoverPresenceTurn(LEASE, 4);
    expect(calls).toEqual([
      ['presence_turn_acquire', { turnId: 't', baseRevision: 2 }],
      ['presence_turn_heartbeat', { leaseId: LEASE }],
      ['presence_turn_complete', { leaseId: LEASE, reconciledRevision: 3 }],
      ['presence_turn_mark_uncertain', { leaseId: LEASE, reason: 'transport_error' }],
      ['presence_turn_recover', { leaseId: LEASE, observedRevision: 4 }],
    ]);
  });

  it('passes the native error text on and calls listeners without their payload', async () => {
    const handlers: Array<(event: { event: string; payload: unknown }) => void> = [];
    installFakeBridge({
      invoke: async () => {
        throw 'Ein Presence-Turn ist bereits aktiv.';
      },
      listen: (_event, handler) => {
        handlers.push(handler);
        return () => {};
      },
    });
    await expect(acquirePresenceTurn('t', 1)).rejects.toBe('Ein Presence-Turn ist bereits aktiv.');
    const callback = vi.fn();
    await onPresenceTurnStatusChanged(callback);
    handlers[0]({ event: 'presence://turn-status-changed', payload: { state: 'active', generation: 2 } });
    expect(callback).toHaveBeenCalledWith();
  });
});
