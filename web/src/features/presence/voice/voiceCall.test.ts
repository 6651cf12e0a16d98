import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeLease } from '../../../lib/chat/testing/fakeLease';
import type { PresenceVoiceEngine, VoiceCallbacks, VoiceStatus } from './engine';
import { METRICS_KEY } from '../../../lib/media/voiceMetrics';
import { VoiceCall, estimatedCostUsd } from './voiceCall';

const SESSION = { chatSessionId: 'chat-1', memoryPolicy: 'standard' as const };
const ID = 'pv-1b4e28ba-2fa1-41d2-883f-0016d3cca427';

function fakeEngine(behaviour: { stopStatus?: VoiceStatus; startFails?: boolean } = {}) {
  let callbacks: VoiceCallbacks = {};
  let status: VoiceStatus = 'idle';
  const engine: PresenceVoiceEngine = {
    start: vi.fn(async () => {
      if (behaviour.startFails) {
        callbacks.onError?.('provider_connect_failed');
        throw Object.assign(new Error('x'), { code: 'provider_connect_failed' });
      }
      status = 'listening';
      return { voiceSessionId: ID, chatSession: SESSION, model: 'm', voice: 'Kore', hardEndAt: '' };
    }),
    stop: vi.fn(async () => {
      status = behaviour.stopStatus ?? 'idle';
    }),
    setMuted: vi.fn(),
    getStatus: () => status,
    getTelemetry: () => ({
      playbackUnderruns: 0,
      playbackOverflows: 0,
      bargeIns: 0,
      reconnectAttempts: 0,
      reconnectSuccesses: 0,
      completedTurns: 1,
      interruptedTurns: 0,
      incompleteTurns: 0,
      firstAudioLatency: { count: 0, p50_ms: null, p95_ms: null },
      usage: { text_input_tokens: 1000, audio_input_tokens: 2000, text_output_tokens: 0, audio_output_tokens: 1000 },
    }),
  };
  return { engine, fire: () => callbacks, set: (c: VoiceCallbacks) => (callbacks = c) };
}

function setup(options: { applied?: number | null; stopStatus?: VoiceStatus; startFails?: boolean; strictRevision?: number } = {}) {
  const lease = new FakeLease();
  const errors: string[] = [];
  const statuses: string[] = [];
  const store = new Map<string, string>();
  const fake = fakeEngine(options);
  const call = new VoiceCall({
    lease,
    chatSession: () => SESSION,
    peekRevision: async () => 5,
    loadStrict: async () => ({ messages: [], sessionBoundaryId: 1, revision: options.strictRevision ?? 5, chatSessionId: 'chat-1' }),
    applyHistory: async () => (options.applied === undefined ? 9 : options.applied),
    loadEngine: async (callbacks) => {
      fake.set(callbacks);
      return fake.engine;
    },
    makeId: () => ID,
    storage: { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => void store.set(k, v) },
    onError: (code) => errors.push(code),
    onStatus: (s) => statuses.push(s),
  });
  return { call, lease, errors, statuses, store, fake };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('a voice call', () => {
  it('holds the lease for the whole call and completes it with the new revision', async () => {
    const t = setup();
    expect(await t.call.start()).toEqual({ model: 'm', voice: 'Kore' });
    expect(t.lease.record).toMatchObject({ state: 'active', owner: 'main', turnId: ID, baseRevision: 5 });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(t.lease.calls.filter(([c]) => c === 'heartbeat')).toHaveLength(1);
    await t.call.end();
    expect(t.lease.record.state).toBe('completed');
    expect(t.lease.calls.find(([c]) => c === 'complete')).toEqual(['complete', 'lease-1', 9]);
    expect(t.statuses.at(-1)).toBe('idle');
    const metrics = JSON.parse(t.store.get(METRICS_KEY)!);
    expect(metrics).toHaveLength(1);
    expect(metrics[0]).toMatchObject({ schemaVersion: 1, voiceSessionId: ID, endReason: 'user_ended', model: 'm', voice: 'Kore' });
    expect(metrics[0].estimatedCostUsd).toBeCloseTo(
      estimatedCostUsd({ text_input_tokens: 1000, audio_input_tokens: 2000, text_output_tokens: 0, audio_output_tokens: 1000 }),
    );
    expect(metrics[0].estimatedCostUsd).toBeCloseTo(0.01875);
  });

  it('ends with the time limit when the engine goes idle by itself', async () => {
    const t = setup();
    await t.call.start();
    t.fake.fire().onStatus?.('idle');
    await vi.advanceTimersByTimeAsync(0);
    expect(t.fake.engine.stop).toHaveBeenCalledWith('time_limit');
    expect(t.lease.record.state).toBe('completed');
  });

  it('leaves the lease uncertain without recovery when the history cannot be read at the end', async () => {
    const t = setup({ applied: null });
    await t.call.start();
    await t.call.end();
    expect(t.lease.record).toMatchObject({ state: 'uncertain', reason: 'reconciliation_required' });
    expect(t.lease.calls.some(([c]) => c === 'recover')).toBe(false);
    expect(t.statuses.at(-1)).toBe('error');
  });

  it('marks a call whose engine ended in error and recovers the lease with the read revision', async () => {
    const t = setup({ stopStatus: 'error' });
    await t.call.start();
    await t.call.end();
    expect(t.lease.calls.find(([c]) => c === 'markUncertain')).toEqual(['markUncertain', 'lease-1', 'transport_error']);
    expect(t.lease.calls.find(([c]) => c === 'recover')).toEqual(['recover', 'lease-1', 9]);
    expect(t.lease.record.state).not.toBe('active');
  });

  it.each([
    ['a history that moved meanwhile', { strictRevision: 6 }, 'chat_session_conflict', false],
    ['an engine that cannot connect', { startFails: true }, 'provider_connect_failed', true],
  ])('does not keep the lease after %s', async (_name, options, code, acquired) => {
    const t = setup(options);
    expect(await t.call.start()).toBeNull();
    expect(t.errors[0]).toBe(code);
    expect(t.lease.calls.some(([c]) => c === 'acquire')).toBe(acquired);
    expect(t.lease.record.state).not.toBe('active');
    expect(t.statuses.at(-1)).toBe('error');
  });

  it('ends the call when the native heartbeat fails', async () => {
    const t = setup();
    await t.call.start();
    t.lease.failing.add('heartbeat');
    await vi.advanceTimersByTimeAsync(10_000);
    expect(t.errors).toEqual(['native']);
    expect(t.fake.engine.stop).toHaveBeenCalledWith('backend_error');
  });
});
