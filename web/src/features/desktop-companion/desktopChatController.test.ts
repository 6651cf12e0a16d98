import type { NativeTurnStatus, OwnUncertainReason, UncertainReason } from '../../lib/native/presenceTurn';
import type { LeaseApi } from '../../lib/chat/lease';
import type { HistoryMessage, PresenceHistory } from '../../lib/chat/history';
import type { ChatTurnCallbacks, ChatTurnRequest } from '../../lib/chat/socket';
import { DesktopChatController, DESKTOP_HEARTBEAT_MS } from './desktopChatController';

const SESSION = '3f1c2b4a-1d2e-4f3a-8b9c-0a1b2c3d4e5f';

// The shared lease as the shell keeps it, from the companion window's side.
class Lease implements LeaseApi {
  s: NativeTurnStatus = { native: true, state: 'idle', generation: 0 };
  calls: string[] = [];
  private n = 0;
  private set(next: Partial<NativeTurnStatus>): NativeTurnStatus {
    this.s = { native: true, generation: this.s.generation + 1, ...next } as NativeTurnStatus;
    return { ...this.s };
  }
  status = async () => ({ ...this.s });
  acquire = async (turnId: string, baseRevision: number) => {
    this.calls.push(`acquire ${turnId}`);
    if (this.s.state === 'active' || this.s.state === 'uncertain') throw new Error('busy');
    return this.set({ state: 'active', owner: 'desktop-companion', turnId, baseRevision, leaseId: `lease-${++this.n}` });
  };
  heartbeat = async (leaseId: string) => {
    this.calls.push(`heartbeat ${leaseId}`);
    return { ...this.s };
  };
  complete = async (leaseId: string, revision: number) => {
    this.calls.push(`complete ${leaseId} ${revision}`);
    return this.set({ state: 'completed', owner: this.s.owner, turnId: this.s.turnId, baseRevision: this.s.baseRevision, reconciledRevision: revision });
  };
  markUncertain = async (leaseId: string, reason: OwnUncertainReason) => {
    this.calls.push(`uncertain ${leaseId} ${reason}`);
    return this.set({ ...this.s, state: 'uncertain', uncertainReason: reason });
  };
  recover = async (leaseId: string, revision: number) => {
    this.calls.push(`recover ${leaseId} ${revision}`);
    return this.set({ state: 'completed', owner: this.s.owner, turnId: this.s.turnId, baseRevision: this.s.baseRevision, reconciledRevision: revision });
  };
  invalidateHistory = async () => {};
  onStatusChanged = async () => () => {};
  onHistoryInvalidated = async () => () => {};
  nativeUncertain(reason: UncertainReason) {
    this.set({ ...this.s, state: 'uncertain', uncertainReason: reason, leaseId: this.s.leaseId });
  }
}

function message(id: number, sender: 'user' | 'qel', content: string, turn?: string): HistoryMessage {
  return {
    id,
    sender,
    timestamp: '2026-01-01T10:00:00Z',
    content,
    contextTag: null,
    source: null,
    metadata: turn ? { clientTurnId: turn } : {},
    reactions: [],
  };
}

function setup() {
  const lease = new Lease();
  const history: PresenceHistory = { messages: [], sessionBoundaryId: 0, revision: 10, chatSessionId: SESSION, memoryPolicy: 'standard' };
  const turns: Array<{ request: ChatTurnRequest; callbacks: ChatTurnCallbacks }> = [];
  const timers: Array<() => void> = [];
  const drafts: string[] = [];
  const controller = new DesktopChatController({
    lease,
    loadHistory: async () => ({ ...history, messages: [...history.messages] }),
    startTurn: (request, callbacks) => {
      turns.push({ request, callbacks });
      return { started: true, clientTurnId: request.clientTurnId, interrupt: () => {}, signalPhraseComplete: () => {} };
    },
    randomUUID: () => `turn-${turns.length + 1}`,
    sessionToken: () => null,
    appearanceVariant: () => 'standard',
    clearDraftIf: (text) => drafts.push(`clear ${text}`),
    restoreDraft: (text) => drafts.push(`restore ${text}`),
    setTimer: (cb) => (timers.push(cb), timers.length),
    clearTimer: () => timers.splice(0),
  });
  controller.setEnabled(true);
  return { lease, history, turns, timers, drafts, controller };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

async function accepted(env: ReturnType<typeof setup>, text = 'hello') {
  const sent = env.controller.send(text);
  await vi.waitFor(() => expect(env.turns).toHaveLength(1));
  const turn = env.turns[0];
  turn.callbacks.onAccepted?.({ clientTurnId: turn.request.clientTurnId, userDbId: 41 });
  expect(await sent).toBe(true);
  return turn;
}

it('completes a turn only after the history shows the stored pair', async () => {
  const env = setup();
  const turn = await accepted(env);
  expect(env.lease.calls).toEqual(['acquire turn-1']);
  expect(env.drafts).toEqual(['clear hello']);
  turn.callbacks.onToken?.('Hi ');
  turn.callbacks.onToken?.('you');
  expect(env.controller.getSnapshot().localTurn).toEqual({ turnId: 'turn-1', userText: 'hello', assistantText: 'Hi you' });
  env.history.messages.push(message(41, 'user', 'hello', 'turn-1'), message(42, 'qel', 'Hi you', 'turn-1'));
  env.history.revision = 12;
  turn.callbacks.onDone?.('Hi you', { client_turn_id: 'turn-1', db_id: 42 });
  await vi.waitFor(() => expect(env.lease.calls).toContain('complete lease-1 12'));
  const snapshot = env.controller.getSnapshot();
  expect(snapshot.localTurn).toBeNull();
  expect(snapshot.nativeStatus.state).toBe('completed');
  expect(snapshot.busy).toBe(false);
});

it.each([
  ['a done record without db_id', { client_turn_id: 'turn-1' }, false, 'shell.desktopChat.persistenceMissing'],
  ['a done record of another turn', { client_turn_id: 'other', db_id: 42 }, true, 'shell.desktopChat.persistenceMissing'],
  ['a reply the history does not hold', { client_turn_id: 'turn-1', db_id: 42 }, false, 'shell.desktopChat.persistencePending'],
  ['a reply whose id differs from the stored one', { client_turn_id: 'turn-1', db_id: 77 }, true, 'shell.desktopChat.persistencePending'],
])('%s ends the turn uncertain and resends nothing', async (_name, metadata, stored, key) => {
  const env = setup();
  const turn = await accepted(env);
  if (stored) env.history.messages.push(message(41, 'user', 'hello', 'turn-1'), message(42, 'qel', 'Hi', 'turn-1'));
  turn.callbacks.onDone?.('Hi', metadata);
  await vi.waitFor(() => expect(env.lease.calls).toContain('uncertain lease-1 reconciliation_required'));
  expect(env.controller.getSnapshot().statusKey).toBe(key);
  expect(env.lease.calls.some((c) => c.startsWith('complete'))).toBe(false);
  expect(env.turns).toHaveLength(1);
});

it.each([
  [{ state: 'active', owner: 'main', turnId: 'm', baseRevision: 3, leaseId: 'x' }, 'shell.desktopChat.otherTurnActive'],
  [{ state: 'uncertain', owner: 'main', turnId: 'm', baseRevision: 3, uncertainReason: 'page_reload' }, 'shell.desktopChat.windowClosed'],
  [{ native: false, state: 'idle' }, 'shell.desktopChat.nativeUnavailable'],
] as const)('a send while the lease reads %j is refused before reserving', async (status, key) => {
  const env = setup();
  env.lease.s = { native: true, generation: 1, ...status } as NativeTurnStatus;
  expect(await env.controller.send('hello')).toBe(false);
  expect(env.lease.calls).toEqual([]);
  expect(env.turns).toHaveLength(0);
  expect(env.controller.getSnapshot().statusKey).toBe(key);
});

it('a history without chat session refuses the send', async () => {
  const env = setup();
  delete env.history.chatSessionId;
  delete env.history.memoryPolicy;
  expect(await env.controller.send('hello')).toBe(false);
  expect(env.controller.getSnapshot().statusKey).toBe('shell.presence.memoryPolicy.unconfirmed');
});

it('heartbeats the lease while the turn runs and stops with the native side giving up', async () => {
  const env = setup();
  await accepted(env);
  expect(env.timers).toHaveLength(1);
  env.timers[0]();
  await flush();
  expect(env.lease.calls).toContain('heartbeat lease-1');
  env.lease.nativeUncertain('window_destroyed');
  await env.controller.readStatus();
  expect(env.controller.getSnapshot().statusKey).toBe('shell.desktopChat.windowClosed');
  expect(env.timers).toHaveLength(0);
  expect(DESKTOP_HEARTBEAT_MS).toBe(10_000);
});

describe('recover', () => {
  it('releases a turn whose user message alone was stored and keeps the streamed text as incomplete', async () => {
    const env = setup();
    const turn = await accepted(env);
    turn.callbacks.onToken?.('partial');
    env.history.messages.push(message(41, 'user', 'hello', 'turn-1'));
    env.history.revision = 11;
    turn.callbacks.onInterrupted?.('partial');
    await vi.waitFor(() => expect(env.lease.s.state).toBe('uncertain'));
    await flush();
    expect(env.controller.canRecover()).toBe(true);
    expect(await env.controller.recover()).toBe(true);
    expect(env.lease.calls).toContain('recover lease-1 11');
    const snapshot = env.controller.getSnapshot();
    expect(snapshot.retainedPartial?.localTurn).toEqual({ turnId: 'turn-1', userText: 'hello', assistantText: 'partial' });
    expect(snapshot.resolvedUnansweredTurnId).toBe('turn-1');
  });

  it.each([
    ['101 revisions past the base with nothing of the turn', 111, 'shell.desktopChat.missingPair'],
    ['the base revision itself', 10, null],
  ])('%s', async (_name, revision, key) => {
    const env = setup();
    const sent = env.controller.send('hello');
    await vi.waitFor(() => expect(env.turns).toHaveLength(1));
    env.turns[0].callbacks.onError?.('socket closed');
    expect(await sent).toBe(false);
    await vi.waitFor(() => expect(env.lease.s.state).toBe('uncertain'));
    await flush();
    env.history.revision = revision;
    const recovered = await env.controller.recover();
    expect(recovered).toBe(key === null);
    expect(env.controller.getSnapshot().statusKey).toBe(key);
    expect(env.lease.calls.some((c) => c.startsWith('recover'))).toBe(key === null);
  });

  it('refuses a turn owned by the main window', async () => {
    const env = setup();
    env.lease.s = { native: true, generation: 1, state: 'uncertain', owner: 'main', turnId: 'm', baseRevision: 3, uncertainReason: 'transport_error' };
    await env.controller.readStatus();
    expect(env.controller.canRecover()).toBe(false);
    expect(await env.controller.recover()).toBe(false);
  });
});
