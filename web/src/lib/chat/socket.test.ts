import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { buildSocketHistory, chatTurnRunning, SOCKET_TEXTS, startChatTurn, type ChatTurnCallbacks, type ChatTurnRequest } from './socket';
import { FakeSocket, installFakeSocket } from './testing/fakeSocket';

const SESSION = { chatSessionId: '4f1c2d3e-5a6b-4c7d-8e9f-0a1b2c3d4e5f', memoryPolicy: 'standard' as const };
const OTHER_SESSION_ID = '9f1c2d3e-5a6b-4c7d-8e9f-0a1b2c3d4e5f';
const TURN = 'c0ffee00-0000-4000-8000-000000000001';

function request(extra: Partial<ChatTurnRequest> = {}): ChatTurnRequest {
  return { message: 'Hallo', history: [], clientTurnId: TURN, ...extra };
}

// Records every callback with its arguments, in order.
function recorder() {
  const events: Array<[string, ...unknown[]]> = [];
  const names = [
    'onConnectionChange',
    'onAccepted',
    'onRejectedBeforeAcceptance',
    'onBusy',
    'onConfig',
    'onSearchStatus',
    'onModelFallback',
    'onToken',
    'onThinkingAudio',
    'onAudioChunk',
    'onDone',
    'onFavoritesUpdate',
    'onInterrupted',
    'onError',
  ] as const;
  const callbacks = Object.fromEntries(names.map((name) => [name, (...args: unknown[]) => events.push([name, ...args])])) as ChatTurnCallbacks;
  return { events, callbacks, named: (name: string) => events.filter((e) => e[0] === name) };
}

function start(extra: Partial<ChatTurnRequest> = {}) {
  const rec = recorder();
  const handle = startChatTurn(request(extra), rec.callbacks);
  const socket = FakeSocket.latest();
  socket.open();
  return { ...rec, handle, socket };
}

const accepted = (extra: Record<string, unknown> = {}) => ({ type: 'accepted', client_turn_id: TURN, user_db_id: 41, ...extra });
const sessionKeys = { chat_session_id: SESSION.chatSessionId, memory_policy: 'standard' };

beforeEach(() => {
  installFakeSocket();
  window.__QEL_SIDECAR__ = { port: 4242, token: 'tok en' };
});

afterEach(() => {
  for (const socket of FakeSocket.instances) socket.closeFromServer(1000);
  delete window.__QEL_SIDECAR__;
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('opening a turn', () => {
  it('connects to the chat socket with the token and sends the first frame with its keys in order', () => {
    const { socket, named } = start({
      chatSession: SESSION,
      token: 'session-1',
      history: [{ role: 'user', content: 'vorher' }],
      attachments: [{ type: 'image', media_id: 'm1' }],
      groundingRequest: { kind: 'url' },
      appearanceVariant: 'night',
      inputModality: 'voice',
      transcriptTruncated: true,
    });
    expect(socket.url).toBe('ws://127.0.0.1:4242/ws/chat?token=tok%20en');
    expect(socket.binaryType).toBe('arraybuffer');
    expect(named('onConnectionChange')).toEqual([['onConnectionChange', true]]);
    expect(Object.keys(socket.frames()[0])).toEqual([
      'message',
      'history',
      'client_turn_id',
      'chat_session_id',
      'memory_policy_version',
      'token',
      'attachments',
      'grounding_request',
      'appearance_variant',
      'input_modality',
      'transcript_truncated',
    ]);
    expect(socket.frames()[0]).toMatchObject({ memory_policy_version: 1, token: 'session-1', transcript_truncated: true });
  });

  it('leaves optional keys out and sends an empty token when there is no session token', () => {
    const { socket } = start({ clientTurnId: `  ${TURN} `, attachments: [] });
    expect(socket.frames()[0]).toEqual({ message: 'Hallo', history: [], client_turn_id: TURN, token: '' });
  });

  it('refuses an empty turn identifier', () => {
    expect(() => startChatTurn(request({ clientTurnId: '   ' }))).toThrow('clientTurnId darf nicht leer sein.');
  });

  it('a second turn while the first streams answers local_busy and opens no socket', () => {
    const first = start();
    first.socket.receive({ type: 'text', data: 'Hal' });
    const second = recorder();
    const handle = startChatTurn(request({ clientTurnId: 'other' }), second.callbacks);
    expect(handle.started).toBe(false);
    expect(FakeSocket.instances).toHaveLength(1);
    expect(second.events).toEqual([['onBusy', { code: 'local_busy', clientTurnId: 'other', message: SOCKET_TEXTS.localBusy }]]);
    handle.interrupt();
    expect(first.socket.sent).toHaveLength(1);
  });
});

describe('server messages', () => {
  it('streams pieces and ends with done: full text, metadata, then the favourites update', () => {
    const { socket, events, handle } = start();
    socket.receive(accepted());
    socket.receive({ type: 'ping' });
    socket.receive({ type: 'text', data: 'Hal' });
    socket.receive({ type: 'text', data: 42 });
    socket.receive({ type: 'text', data: 'lo!' });
    const metadata = { client_turn_id: TURN, db_id: 43, favorites_update: { data: 'Gemerkt', detail: { n: 1 } } };
    socket.receive({ type: 'done', metadata });
    socket.receive({ type: 'text', data: 'late' });
    expect(events).toEqual([
      ['onConnectionChange', true],
      ['onAccepted', { clientTurnId: TURN, userDbId: 41 }],
      ['onToken', 'Hal'],
      ['onToken', 'lo!'],
      ['onDone', 'Hallo!', metadata],
      ['onFavoritesUpdate', 'Gemerkt', { n: 1 }],
      ['onConnectionChange', false],
    ]);
    expect(socket.closeCalls).toBe(1);
    expect(chatTurnRunning()).toBe(false);
    handle.interrupt();
    expect(socket.sent).toHaveLength(1);
  });

  it.each([
    ['another turn id', [accepted({ client_turn_id: 'x' })], []],
    ['a second matching one', [accepted(), accepted({ user_db_id: 99 })], [{ clientTurnId: TURN, userDbId: 41 }]],
    ['a db id that is not a positive safe integer', [accepted({ user_db_id: 0 })], [{ clientTurnId: TURN }]],
    ['the camelCase spelling', [{ type: 'accepted', clientTurnId: TURN, userDbId: 7 }], [{ clientTurnId: TURN, userDbId: 7 }]],
  ])('accepted: %s', (_name, messages, expected) => {
    const { socket, named } = start();
    for (const message of messages) socket.receive(message);
    expect(named('onAccepted').map((e) => e[1])).toEqual(expected);
  });

  it.each([
    ['before streaming with only its turn id', [{ type: 'model_fallback', client_turn_id: TURN }], 1],
    [
      'after the first text piece',
      [
        { type: 'text', data: 'a' },
        { type: 'model_fallback', client_turn_id: TURN },
      ],
      0,
    ],
    ['with an extra key', [{ type: 'model_fallback', client_turn_id: TURN, model: 'x' }], 0],
    ['for another turn', [{ type: 'model_fallback', client_turn_id: 'x' }], 0],
  ])('model_fallback %s', (_name, messages, count) => {
    const { socket, named } = start();
    for (const message of messages) socket.receive(message);
    expect(named('onModelFallback')).toHaveLength(count);
  });

  it('maps search statuses, passes config and drops frames that are not JSON', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { socket, named } = start();
    socket.receive({ type: 'search_status', status: 'used' });
    socket.receive({ type: 'search_status', status: 'weird' });
    socket.receive({ type: 'config', tts_streaming: true, sample_rate: 24000, extra: 1 });
    socket.receive('{not json');
    expect(named('onSearchStatus').map((e) => e[1])).toEqual(['used', 'failed']);
    expect(named('onConfig')).toEqual([['onConfig', { tts_streaming: true, sample_rate: 24000 }]]);
    expect(error).toHaveBeenCalledWith('[qel-ws] Failed to parse message:', expect.anything());
    expect(chatTurnRunning()).toBe(true);
  });

  it('routes binary frames by whether a thinking phrase plays', () => {
    const { socket, named } = start();
    const a = new ArrayBuffer(2);
    const b = new ArrayBuffer(3);
    const c = new ArrayBuffer(4);
    socket.receive({ type: 'thinking_phrase_start' });
    socket.receive(a);
    socket.receive({ type: 'thinking_phrase_end' });
    socket.receive(b);
    socket.receive(c);
    expect(named('onThinkingAudio').map((e) => e[1])).toEqual([a]);
    expect(named('onAudioChunk').map((e) => e[1])).toEqual([b, c]);
  });

  it('interrupt and phrase_complete go out only while the turn runs', () => {
    const { socket, handle, named } = start();
    socket.receive({ type: 'text', data: 'Teil' });
    handle.signalPhraseComplete();
    handle.interrupt();
    socket.receive({ type: 'interrupted' });
    handle.interrupt();
    expect(socket.frames().slice(1)).toEqual([{ type: 'phrase_complete' }, { type: 'interrupt' }]);
    expect(named('onInterrupted')).toEqual([['onInterrupted', 'Teil']]);
  });

  it('a callback that throws is logged and the turn carries on', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const done = vi.fn();
    startChatTurn(request(), {
      onToken: () => {
        throw new Error('boom');
      },
      onDone: done,
    });
    const socket = FakeSocket.latest();
    socket.open();
    socket.receive({ type: 'text', data: 'x' });
    socket.receive({ type: 'done', metadata: {} });
    expect(error).toHaveBeenCalledWith('[qel-ws] Chat callback failed:', expect.any(Error));
    expect(done).toHaveBeenCalledWith('x', {});
  });
});

describe('terminal outcomes', () => {
  // Each row: messages or a socket event, whether the turn was accepted first, the one terminal callback.
  const rows: Array<[string, boolean, (s: FakeSocket) => void, [string, ...unknown[]]]> = [
    ['interrupted with its partial reply', true, (s) => s.receive({ type: 'interrupted', partial_reply: 'Teil' }), ['onInterrupted', 'Teil']],
    [
      'busy with a text',
      false,
      (s) => s.receive({ type: 'busy', code: 'presence_turn_busy', data: 'Moment' }),
      ['onBusy', { code: 'presence_turn_busy', clientTurnId: TURN, message: 'Moment' }],
    ],
    [
      'busy with a blank text',
      false,
      (s) => s.receive({ type: 'busy', code: 'presence_turn_busy', data: '  ' }),
      ['onBusy', { code: 'presence_turn_busy', clientTurnId: TURN, message: SOCKET_TEXTS.serviceBusy }],
    ],
    [
      'error presence_turn_busy',
      false,
      (s) => s.receive({ type: 'error', code: 'presence_turn_busy' }),
      ['onBusy', { code: 'presence_turn_busy', clientTurnId: TURN, message: SOCKET_TEXTS.serviceBusy }],
    ],
    [
      'session conflict before acceptance',
      false,
      (s) => s.receive({ type: 'error', code: 'chat_session_conflict' }),
      ['onRejectedBeforeAcceptance', 'chat_session_conflict'],
    ],
    [
      'memory policy unsupported after acceptance',
      true,
      (s) => s.receive({ type: 'error', code: 'chat_memory_policy_unsupported' }),
      ['onError', 'chat_memory_policy_unsupported'],
    ],
    [
      'auth_invalid before acceptance',
      false,
      (s) => s.receive({ type: 'error', code: 'auth_invalid' }),
      ['onRejectedBeforeAcceptance', SOCKET_TEXTS.authInvalid],
    ],
    ['auth_invalid after acceptance', true, (s) => s.receive({ type: 'error', code: 'auth_invalid' }), ['onError', SOCKET_TEXTS.authInvalid]],
    [
      'a provider failure',
      true,
      (s) => s.receive({ type: 'error', code: 'provider.rate_limited', retryable: true, retry_after_seconds: 3601 }),
      [
        'onError',
        'provider.rate_limited',
        { code: 'provider.rate_limited', connection_id: null, role: null, retryable: true, retry_after_seconds: null, request_id: null },
      ],
    ],
    ['another error with a text', true, (s) => s.receive({ type: 'error', code: 'x', data: 'Kaputt' }), ['onError', 'Kaputt']],
    ['another error without text', true, (s) => s.receive({ type: 'error', data: '' }), ['onError', SOCKET_TEXTS.unknownError]],
    ['a socket error', true, (s) => s.fail(), ['onError', SOCKET_TEXTS.socketError]],
    [
      'close 1006 after two pieces',
      true,
      (s) => {
        s.receive({ type: 'text', data: 'a' });
        s.receive({ type: 'text', data: 'b' });
        s.closeFromServer(1006);
      },
      ['onError', SOCKET_TEXTS.abnormalClose],
    ],
    ['close 1000 before a terminal message', false, (s) => s.closeFromServer(1000), ['onError', SOCKET_TEXTS.earlyClose]],
    [
      'close 1008 auth_invalid before acceptance',
      false,
      (s) => s.closeFromServer(1008, 'auth_invalid'),
      ['onRejectedBeforeAcceptance', SOCKET_TEXTS.authInvalid],
    ],
  ];

  it.each(rows)('%s', (_name, acceptFirst, act, expected) => {
    const authInvalid = vi.fn();
    window.addEventListener('auth-invalid', authInvalid);
    const { socket, events } = start();
    if (acceptFirst) socket.receive(accepted());
    act(socket);
    // Anything after the end is ignored.
    socket.receive({ type: 'done', metadata: {} });
    socket.closeFromServer(1006);
    window.removeEventListener('auth-invalid', authInvalid);
    const terminal = events.filter((e) => !['onConnectionChange', 'onAccepted', 'onToken'].includes(e[0]));
    expect(terminal).toEqual([expected]);
    expect(events.filter((e) => e[0] === 'onConnectionChange')).toEqual([
      ['onConnectionChange', true],
      ['onConnectionChange', false],
    ]);
    expect(chatTurnRunning()).toBe(false);
    expect(authInvalid).toHaveBeenCalledTimes(String(_name).includes('auth_invalid') ? 1 : 0);
  });

  it('ignores busy messages with another code', () => {
    const { socket, events } = start();
    socket.receive({ type: 'busy', code: 'other' });
    expect(events.some((e) => e[0] === 'onBusy')).toBe(false);
    expect(chatTurnRunning()).toBe(true);
  });
});

describe('session guard', () => {
  it.each([
    [
      'done naming another session in its metadata',
      true,
      { type: 'done', metadata: { chat_session_id: OTHER_SESSION_ID, memory_policy: 'standard' } },
      'onError',
    ],
    ['done without a session', true, { type: 'done', metadata: {} }, 'onError'],
    ['accepted with another policy', false, accepted({ ...sessionKeys, memory_policy: 'no_learning' }), 'onRejectedBeforeAcceptance'],
    ['config with a malformed id', false, { type: 'config', chat_session_id: 'nope', memory_policy: 'standard' }, 'onRejectedBeforeAcceptance'],
  ])('%s ends the turn with chat_session_conflict', (_name, acceptFirst, message, callback) => {
    const { socket, named } = start({ chatSession: SESSION });
    if (acceptFirst) socket.receive(accepted(sessionKeys));
    socket.receive(message);
    expect(named(callback)).toEqual([[callback, 'chat_session_conflict']]);
    expect(named('onDone')).toEqual([]);
    expect(chatTurnRunning()).toBe(false);
  });

  it('lets messages of the same session through, in either spelling', () => {
    const { socket, named } = start({ chatSession: SESSION });
    socket.receive(accepted({ chatSessionId: SESSION.chatSessionId.toUpperCase(), memoryPolicy: 'standard' }));
    socket.receive({ type: 'config', ...sessionKeys, tts_streaming: false, sample_rate: 0 });
    socket.receive({ type: 'done', metadata: { ...sessionKeys, db_id: 9 } });
    expect(named('onDone')).toHaveLength(1);
  });
});

describe('buildSocketHistory', () => {
  const msg = (author: 'user' | 'qel', text: string, extra = {}) => ({ author, text, ...extra });

  it('drops tagged and blank messages and keeps the last 40 of the rest', () => {
    const messages = Array.from({ length: 60 }, (_, i) => msg(i % 2 ? 'qel' : 'user', `m${i}`));
    messages.splice(10, 0, msg('qel', 'sys', { contextTag: 'system' }), msg('qel', 'b', { tag: 'SESSION_BOUNDARY' }), msg('user', '   '));
    const history = buildSocketHistory(messages);
    expect(history).toHaveLength(40);
    expect(history[0].content).toBe('m20');
    expect(history[39]).toEqual({ role: 'assistant', content: 'm59' });
  });

  it.each([
    ['one image after the text', { text: ' Schau ', attachments: [{}] }, 'Schau\n\n[An image was actually attached'],
    ['three images and blank text: only the plural note', { text: ' ', attachmentCount: 3 }, '[3 images were actually attached'],
    ['the larger of count and list', { text: 'x', attachmentCount: 1, attachments: [{}, {}] }, 'x\n\n[2 images'],
    ['a count above 8 adds nothing', { text: 'x', attachmentCount: 9 }, 'x'],
  ])('user attachments: %s', (_name, extra, prefix) => {
    const [entry] = buildSocketHistory([{ author: 'user', ...extra } as never]);
    expect(entry.content.startsWith(prefix)).toBe(true);
    if (prefix === 'x') expect(entry.content).toBe('x');
  });

  it('keeps only metadata that passes its check', () => {
    const [user, reply] = buildSocketHistory([
      msg('user', 'a', {
        timestamp: ' 2026-05-01T10:00:00.123456+02:00 ',
        origin: 'interactive',
        source: 'chat',
        contextTag: ' voice_note ',
        inputModality: 'voice',
        expression: 'joyful',
        reactions: ['❤️'],
      }),
      msg('qel', 'b', {
        timestamp: '2026-05-01T10:00:00.1234567Z',
        origin: 'other',
        source: '-bad',
        contextTag: 'with space',
        expression: 'Skeptical',
        reactions: ['❤️', '❤️', '🎉', '😐'],
        inputModality: 'voice',
      }),
    ]);
    expect(user).toEqual({
      role: 'user',
      content: 'a',
      timestamp: '2026-05-01T10:00:00.123456+02:00',
      origin: 'interactive',
      source: 'chat',
      contextTag: 'VOICE_NOTE',
      inputModality: 'voice',
    });
    expect(reply).toEqual({ role: 'assistant', content: 'b', expression: 'sceptical', reactions: ['❤️', '😐'] });
  });
});
