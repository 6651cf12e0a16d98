import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPresenceVoiceEngine, type LiveCallbacks, type LiveMessage, type VoiceAudio, type VoiceStatus } from './engine';
import { VOICE_MODEL, VoiceError, isVoiceSessionId, makeVoiceSessionId, parseStartAnswer, type VoiceApi, type VoiceTurnUpload } from './voiceApi';

const CHAT = { chatSessionId: 'chat-1', memoryPolicy: 'standard' as const };
const ID = 'pv-1b4e28ba-2fa1-41d2-883f-0016d3cca427';

/** A live connection that records what the engine sends and lets the test speak for the service. */
class FakeLive {
  sent: unknown[] = [];
  content: unknown[] = [];
  tools: unknown[] = [];
  closed = false;
  constructor(
    readonly config: Record<string, unknown>,
    readonly callbacks: LiveCallbacks,
  ) {}
  sendRealtimeInput(input: unknown) {
    this.sent.push(input);
  }
  sendClientContent(content: unknown) {
    this.content.push(content);
  }
  sendToolResponse(response: unknown) {
    this.tools.push(response);
  }
  close() {
    this.closed = true;
  }
  say(message: LiveMessage) {
    this.callbacks.onmessage(message);
  }
}

/** The microphone worklet and the speakers: the test pushes frames, output is counted. */
class FakeAudio implements VoiceAudio {
  onFrame: ((samples: Float32Array, rate: number) => void) | null = null;
  played: string[] = [];
  cleared = 0;
  stopped = false;
  playbackUnderruns = 0;
  playbackOverflows = 0;
  async start(onFrame: (samples: Float32Array, rate: number) => void) {
    this.onFrame = onFrame;
  }
  enqueueOutput(data: string) {
    this.played.push(data);
  }
  clearOutput() {
    this.cleared += 1;
  }
  stop() {
    this.stopped = true;
  }
  frame() {
    this.onFrame?.(new Float32Array(480).fill(0.1), 16_000);
  }
}

function setup(options: { hardEndInMs?: number; turn?: VoiceApi['turn'] } = {}) {
  const lives: FakeLive[] = [];
  const audio = new FakeAudio();
  const uploads: VoiceTurnUpload[] = [];
  const api = {
    start: vi.fn(async () => ({
      voiceSessionId: ID,
      chatSession: CHAT,
      ephemeralToken: 'auth_tokens/abc',
      model: VOICE_MODEL,
      voice: 'Kore',
      hardEndAt: new Date(Date.now() + (options.hardEndInMs ?? 30 * 60_000)).toISOString(),
      initialHistory: [{ role: 'user' as const, parts: [{ text: 'Hallo' }] }],
    })),
    heartbeat: vi.fn(async () => {}),
    turn: vi.fn(
      options.turn ??
        (async (_id: string, body: VoiceTurnUpload) => {
          uploads.push(body);
          return { receipts: [], errors: [] };
        }),
    ),
    end: vi.fn(async () => {}),
  };
  const statuses: VoiceStatus[] = [];
  const errors: string[] = [];
  const warnings: number[] = [];
  const engine = createPresenceVoiceEngine({
    callbacks: { onStatus: (s) => statuses.push(s), onError: (c) => errors.push(c), onTimeWarning: () => warnings.push(Date.now()) },
    deps: {
      api,
      audio: () => audio,
      connect: async ({ config, callbacks, apiKey, model }) => {
        expect(apiKey).toBe('auth_tokens/abc');
        expect(model).toBe(VOICE_MODEL);
        const live = new FakeLive(config, callbacks);
        lives.push(live);
        return live;
      },
    },
  });
  const start = () => engine.start({ chatSession: CHAT, baseRevision: 7, voiceSessionId: ID });
  return { engine, start, lives, audio, api, uploads, statuses, errors, warnings };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2026-03-01T10:00:00Z'));
});
afterEach(() => vi.useRealTimers());

describe('a call', () => {
  it('streams the microphone, stores each finished turn and ends cleanly', async () => {
    const t = setup();
    await t.start();
    expect(t.engine.getStatus()).toBe('listening');
    const live = t.lives[0]!;
    expect(live.config).toEqual({});
    expect(live.content).toEqual([{ turns: [{ role: 'user', parts: [{ text: 'Hallo' }] }], turnComplete: false }]);

    t.audio.frame();
    expect(live.sent).toHaveLength(1);
    expect(live.sent[0]).toMatchObject({ audio: { mimeType: 'audio/pcm;rate=16000' } });

    live.say({ serverContent: { inputTranscription: { text: 'Wie spät' } } });
    live.say({ serverContent: { inputTranscription: { text: 'Wie spät ist es?' } } });
    expect(t.engine.getStatus()).toBe('thinking');
    live.say({
      serverContent: { modelTurn: { parts: [{ inlineData: { data: 'AAAA', mimeType: 'audio/pcm;rate=24000' } }] }, outputTranscription: { text: 'Zehn Uhr.' } },
    });
    expect(t.engine.getStatus()).toBe('speaking');
    live.say({ serverContent: { turnComplete: true } });
    await vi.advanceTimersByTimeAsync(0);
    expect(t.uploads).toEqual([{ turn_index: 1, user_transcript: 'Wie spät ist es?', qel_transcript: 'Zehn Uhr.', voice_turn_status: 'completed' }]);
    expect(t.engine.getTelemetry().firstAudioLatency.count).toBe(1);

    // Muting stops the frames and says so once; unmuting resumes them.
    t.engine.setMuted(true);
    t.audio.frame();
    t.engine.setMuted(true);
    expect(live.sent.slice(1)).toEqual([{ audioStreamEnd: true }]);
    t.engine.setMuted(false);
    t.audio.frame();
    expect(live.sent).toHaveLength(3);

    await t.engine.stop();
    expect(t.api.end).toHaveBeenCalledWith(ID, 'user_ended', expect.any(Object));
    expect(t.engine.getStatus()).toBe('idle');
    expect(t.errors).toEqual([]);
    expect(live.closed).toBe(true);
    expect(t.audio.stopped).toBe(true);
  });

  it('discards the rest of a reply the user spoke over and stores the turn as interrupted', async () => {
    const t = setup();
    await t.start();
    const live = t.lives[0]!;
    live.say({ serverContent: { inputTranscription: { text: 'Erzähl' } } });
    live.say({ serverContent: { modelTurn: { parts: [{ inlineData: { data: 'AAAA' } }] }, outputTranscription: { text: 'Es war' } } });
    live.say({ serverContent: { interrupted: true } });
    live.say({ serverContent: { modelTurn: { parts: [{ inlineData: { data: 'BBBB' } }] }, outputTranscription: { text: 'einmal' } } });
    live.say({ serverContent: { turnComplete: true } });
    await vi.advanceTimersByTimeAsync(0);
    expect(t.audio.played).toEqual(['AAAA']);
    expect(t.audio.cleared).toBe(1);
    expect(t.uploads).toEqual([{ turn_index: 1, user_transcript: 'Erzähl', qel_transcript: 'Es war', voice_turn_status: 'interrupted' }]);
    expect(t.engine.getTelemetry().bargeIns).toBe(1);
    expect(t.engine.getStatus()).toBe('listening');
  });
});

describe('reconnection', () => {
  it('resumes with the latest handle and ignores the old connection', async () => {
    const t = setup();
    await t.start();
    const first = t.lives[0]!;
    first.say({ sessionResumptionUpdate: { newHandle: 'h1', resumable: true } });
    first.say({ sessionResumptionUpdate: { newHandle: 'h2', resumable: true } });
    first.say({ goAway: {} });
    await vi.advanceTimersByTimeAsync(0);
    expect(t.lives).toHaveLength(2);
    const second = t.lives[1]!;
    expect(first.closed).toBe(true);
    expect(second.config).toEqual({ sessionResumption: { handle: 'h2' } });
    // The history goes once per call only.
    expect(second.content).toEqual([]);
    expect(t.engine.getStatus()).toBe('listening');
    expect(t.engine.getTelemetry()).toMatchObject({ reconnectAttempts: 1, reconnectSuccesses: 1 });
    expect(t.statuses).toContain('reconnecting');

    // The old connection's late words and close change nothing.
    first.say({ serverContent: { inputTranscription: { text: 'alt' }, turnComplete: true } });
    first.callbacks.onclose({});
    t.audio.frame();
    expect(second.sent).toHaveLength(1);
    expect(first.sent).toHaveLength(0);
    expect(t.engine.getStatus()).toBe('listening');
  });

  it.each([
    ['without a handle', [{ goAway: {} }]],
    [
      'when the handle is no longer resumable',
      [{ sessionResumptionUpdate: { newHandle: 'h1', resumable: true } }, { sessionResumptionUpdate: { resumable: false } }, { goAway: {} }],
    ],
  ])('fails with connection_lost %s', async (_name, messages) => {
    const t = setup();
    await t.start();
    for (const message of messages as LiveMessage[]) t.lives[0]!.say(message);
    await vi.advanceTimersByTimeAsync(0);
    expect(t.lives).toHaveLength(1);
    expect(t.errors).toEqual(['connection_lost']);
    expect(t.engine.getStatus()).toBe('error');
  });

  it('fails with connection_lost when the connection closes on its own', async () => {
    const t = setup();
    await t.start();
    t.lives[0]!.callbacks.onclose({});
    await vi.advanceTimersByTimeAsync(0);
    expect(t.errors).toEqual(['connection_lost']);
    expect(t.api.end).toHaveBeenCalledWith(ID, 'provider_error', expect.any(Object));
  });
});

describe('the time limit', () => {
  it('warns at once when less than two minutes remain and ends at the hard end', async () => {
    const t = setup({ hardEndInMs: 90_000 });
    await t.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.warnings).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(89_000);
    expect(t.engine.getStatus()).toBe('listening');
    await vi.advanceTimersByTimeAsync(1_000);
    expect(t.engine.getStatus()).toBe('idle');
    expect(t.api.end).toHaveBeenCalledWith(ID, 'time_limit', expect.any(Object));
    expect(t.errors).toEqual([]);
  });

  it('ends after 25 minutes when the service allows longer, warning two minutes before', async () => {
    const t = setup({ hardEndInMs: 60 * 60_000 });
    await t.start();
    await vi.advanceTimersByTimeAsync(23 * 60_000 - 1);
    expect(t.warnings).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.warnings).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(2 * 60_000);
    expect(t.api.end).toHaveBeenCalledWith(ID, 'time_limit', expect.any(Object));
  });

  it('refuses a session whose hard end has passed before opening the microphone or the connection', async () => {
    const t = setup({ hardEndInMs: -1 });
    await expect(t.start()).rejects.toMatchObject({ code: 'session_expired' });
    expect(t.engine.getStatus()).toBe('error');
    expect(t.lives).toHaveLength(0);
    expect(t.audio.onFrame).toBeNull();
    expect(t.api.end).toHaveBeenCalledWith(ID, 'time_limit', expect.any(Object));
  });
});

describe('turns the service did not take', () => {
  it('retries at the heartbeat and ends in transcript_unconfirmed when still unsent', async () => {
    let failing = true;
    const uploads: VoiceTurnUpload[] = [];
    const t = setup({
      turn: async (_id, body) => {
        if (failing) throw new VoiceError('server_unreachable');
        uploads.push(body);
        return { receipts: [], errors: [] };
      },
    });
    await t.start();
    const live = t.lives[0]!;
    live.say({ serverContent: { inputTranscription: { text: 'Eins' }, outputTranscription: { text: 'Ja' }, turnComplete: true } });
    await vi.advanceTimersByTimeAsync(0);
    expect(t.api.turn).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(t.api.turn).toHaveBeenCalledTimes(2);
    expect(t.api.heartbeat).toHaveBeenCalledTimes(1);
    expect(t.engine.getStatus()).toBe('listening');

    // A second turn is still being spoken when the call ends: it goes as incomplete, after the first.
    live.say({ serverContent: { inputTranscription: { text: 'Zwei' } } });
    await t.engine.stop();
    expect(t.engine.getStatus()).toBe('error');
    expect(t.errors).toEqual(['transcript_unconfirmed']);
    expect(uploads).toEqual([]);

    // The same call order when the service comes back before the end.
    failing = false;
    const u = setup();
    await u.start();
    u.lives[0]!.say({ serverContent: { inputTranscription: { text: 'Zwei' } } });
    await u.engine.stop();
    expect(u.uploads).toEqual([{ turn_index: 1, user_transcript: 'Zwei', voice_turn_status: 'incomplete' }]);
    expect(u.engine.getStatus()).toBe('idle');
  });
});

describe('the start answer', () => {
  const asked = { voiceSessionId: ID, chatSession: CHAT };
  const good = {
    voice_session_id: ID,
    model: VOICE_MODEL,
    ephemeral_token: 'auth_tokens/xyz',
    voice: ' Kore ',
    hard_end_at: '2026-03-01T10:25:00Z',
    initial_history: [{ role: 'model', parts: [{ text: 'Hi' }] }],
    chat_session_id: 'chat-1',
    memory_policy: 'standard',
  };
  it.each([
    ['another model', { model: 'gemini-2.0-flash-live' }, 'invalid_response'],
    ['another voice session', { voice_session_id: 'pv-other' }, 'invalid_response'],
    ['a token of another form', { ephemeral_token: 'AIza-key' }, 'invalid_response'],
    ['a long token without the prefix', { ephemeral_token: `ya29.${'x'.repeat(40)}` }, 'invalid_response'],
    ['the prefix alone', { ephemeral_token: 'auth_tokens/' }, 'invalid_response'],
    ['a blank voice', { voice: '  ' }, 'invalid_response'],
    ['an unreadable hard end', { hard_end_at: 'soon' }, 'invalid_response'],
    ['a history with another role', { initial_history: [{ role: 'system', parts: [] }] }, 'invalid_response'],
    ['another chat session', { chat_session_id: 'chat-2' }, 'chat_session_conflict'],
  ])('refuses %s', (_name, change, code) => {
    expect(() => parseStartAnswer({ ...good, ...change }, asked)).toThrow(expect.objectContaining({ code }));
  });
  it('accepts a valid answer with the voice trimmed', () => {
    expect(parseStartAnswer(good, asked)).toMatchObject({ voice: 'Kore', model: VOICE_MODEL });
  });
});

describe('voice session ids', () => {
  it.each([
    [ID, true],
    [ID.toUpperCase().replace('PV-', 'pv-'), true],
    [ID.slice(3), false],
    [`xv-${ID.slice(3)}`, false],
    [`${ID} `, false],
    [42, false],
  ])('%j is a voice session id: %s', (value, valid) => {
    expect(isVoiceSessionId(value)).toBe(valid);
  });

  it('a new id carries the prefix and passes the check; without a secure random source there is none', () => {
    const id = makeVoiceSessionId();
    expect(id?.startsWith('pv-')).toBe(true);
    expect(isVoiceSessionId(id)).toBe(true);
    expect(makeVoiceSessionId({} as Crypto)).toBeNull();
  });
});
