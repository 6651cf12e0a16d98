import { describe, expect, it, vi } from 'vitest';
import type { HistoryMessage } from './history';
import type { LeaseApi } from './lease';
import { ChatTurn, HEARTBEAT_MS, turnEvidence } from './turn';

let nextId = 1;
function msg(sender: 'user' | 'qel', turn: string): HistoryMessage {
  return {
    id: nextId++,
    sender,
    timestamp: '2026-01-01T10:00:00Z',
    content: sender,
    contextTag: null,
    source: null,
    metadata: { clientTurnId: turn },
    reactions: [],
  };
}

const u1 = msg('user', 't1');
const r1 = msg('qel', 't1');
const u2 = msg('user', 't2');

describe('what the history proves about an uncertain turn', () => {
  const pair = [u1, r1];
  it.each([
    ['the complete pair', pair, 't1', 5, 5, 'transport_error', {}, 'pair'],
    ['only the user message', [u1, r1, u2], 't2', 9, 5, 'client_interrupted', {}, 'user_only'],
    ['only a user message under another id than was accepted', [u1, r1, u2], 't2', 9, 5, 'client_interrupted', { userDbId: u2.id + 100 }, null],
    ['nothing stored, same revision', pair, 'tx', 5, 5, 'transport_error', {}, 'none_stored'],
    ['nothing stored, same revision, but the turn may have been accepted', pair, 'tx', 5, 5, 'transport_error', { unchangedProvesNothing: false }, null],
    ['nothing stored, later revision after a reconciliation', pair, 'tx', 105, 5, 'reconciliation_required', {}, 'none_stored'],
    ['nothing stored, later revision, other reason', pair, 'tx', 6, 5, 'transport_error', {}, null],
    ['nothing stored, later revision, turned away before storing', pair, 'tx', 6, 5, 'transport_error', { refused: true }, 'none_stored'],
    ['nothing stored, 101 past the base', pair, 'tx', 106, 5, 'reconciliation_required', {}, null],
    ['nothing stored, revision before the base', pair, 'tx', 4, 5, 'reconciliation_required', {}, null],
    ['a reply without its user message', [r1], 't1', 5, 5, 'reconciliation_required', {}, null],
    ['a reply stored before the user message', [r1, u1], 't1', 5, 5, 'reconciliation_required', {}, null],
  ] as const)('%s', (_name, messages, turnId, revision, baseRevision, reason, known, expected) => {
    expect(turnEvidence({ messages, turnId, revision, baseRevision, reason, ...known })).toBe(expected);
  });
});

describe('a turn attempt', () => {
  it('answers its sender once, and beats its lease until it ends', async () => {
    const beats: string[] = [];
    const lease = { heartbeat: async (id: string) => (beats.push(id), { native: true, state: 'active', generation: 1 }) } as unknown as LeaseApi;
    const timers: Array<() => void> = [];
    const turn = new ChatTurn({ turnId: 't', baseRevision: 1, chatSession: { chatSessionId: 's', memoryPolicy: 'standard' }, text: 'x', leaseId: 'lease-1' });
    const onStatus = vi.fn();
    turn.keepLeaseAlive(lease, {
      live: () => !turn.ended,
      onStatus,
      onFailure: () => {},
      timers: { set: (cb, ms) => (expect(ms).toBe(HEARTBEAT_MS), timers.push(cb)), clear: () => timers.splice(0) },
    });
    timers[0]();
    await Promise.resolve();
    expect(beats).toEqual(['lease-1']);
    expect(onStatus).toHaveBeenCalledTimes(1);
    turn.settle(true);
    turn.end();
    expect(await turn.result).toBe(true);
    expect(timers).toHaveLength(0);
  });
});
