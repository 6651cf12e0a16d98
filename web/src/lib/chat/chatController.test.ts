import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ChatController, CHAT_STATUS_KEYS as K, HEARTBEAT_MS, type ChatDependencies } from './chatController';
import { validatePresenceHistory } from './history';
import { startChatTurn } from './socket';
import { FakeLease } from './testing/fakeLease';
import { FakeSocket, installFakeSocket } from './testing/fakeSocket';

const SESSION_ID = '4f1c2d3e-5a6b-4c7d-8e9f-0a1b2c3d4e5f';
const NEW_SESSION_ID = '7a1c2d3e-5a6b-4c7d-8e9f-0a1b2c3d4e5f';
const TS = '2026-05-01T10:00:00Z';

interface StoredMessage {
  id: number;
  sender: 'user' | 'qel';
  content: string;
  turn?: string;
  extra?: Record<string, unknown>;
}

// The service's side: a stored history the controller reads, and the HTTP endpoints it calls.
class Service {
  messages: StoredMessage[] = [{ id: 1, sender: 'qel', content: 'Hallo!' }];
  revision = 1;
  boundary = 0;
  chatSessionId = SESSION_ID;
  memoryPolicy = 'standard';
  failLoads = false;
  newSessionStatus = 200;

  answer() {
    return {
      messages: this.messages.map((m) => ({
        id: m.id,
        sender: m.sender,
        timestamp: TS,
        content: m.content,
        context_tag: null,
        source: null,
        reactions: [],
        metadata: m.turn ? { client_turn_id: m.turn, ...m.extra } : (m.extra ?? null),
      })),
      session_boundary_id: this.boundary,
      revision: this.revision,
      chat_session_id: this.chatSessionId,
      memory_policy: this.memoryPolicy,
    };
  }

  store(sender: 'user' | 'qel', content: string, turn?: string): number {
    this.revision += 1;
    this.messages.push({ id: this.revision, sender, content, turn });
    return this.revision;
  }
}

let service: Service;
let lease: FakeLease;
let uuid = 0;
const turnId = (n: number) => `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;

function deps(extra: Partial<ChatDependencies> = {}): ChatDependencies {
  return {
    lease,
    loadHistory: async () => {
      if (service.failLoads) throw new Error('offline');
      return validatePresenceHistory(JSON.parse(JSON.stringify(service.answer())));
    },
    startTurn: startChatTurn,
    randomUUID: () => turnId(++uuid),
    translate: (key, values) => (values?.personaName ? `${key}|${values.personaName}` : key),
    personaName: () => 'Mira',
    sessionToken: () => null,
    appearanceVariant: () => 'day',
    scope: () => ({ userId: 'user', edition: 'alpha', companionId: 'mira' }),
    prepareImage: async (file) => file,
    createObjectUrl: () => 'blob:x',
    revokeObjectUrl: () => {},
    ...extra,
  };
}

async function ready(nativeLeaseEnabled = true, extra: Partial<ChatDependencies> = {}) {
  const controller = new ChatController(deps(extra), { nativeLeaseEnabled });
  await controller.reloadHistory();
  if (nativeLeaseEnabled) await controller.refreshStatus();
  return controller;
}

const flush = async () => {
  for (let i = 0; i < 10; i += 1) await Promise.resolve();
  await new Promise((resolve) => setTimeout(resolve, 0));
};

/** Sends "Wie geht's?" and opens its socket; answers the controller, the send promise and the socket. */
async function begin(controller: ChatController, text = "Wie geht's?") {
  const sent = controller.send(text);
  await vi.waitFor(() => expect(FakeSocket.instances.length).toBeGreaterThan(0));
  const socket = FakeSocket.latest();
  socket.open();
  const id = socket.frames()[0].client_turn_id as string;
  return { sent, socket, id };
}

function accept(socket: FakeSocket, id: string, userDbId: number) {
  socket.receive({ type: 'accepted', client_turn_id: id, user_db_id: userDbId, chat_session_id: SESSION_ID, memory_policy: 'standard' });
}

function done(socket: FakeSocket, id: string, dbId: number) {
  socket.receive({ type: 'done', metadata: { client_turn_id: id, db_id: dbId, chat_session_id: SESSION_ID, memory_policy: 'standard' } });
}

beforeEach(() => {
  installFakeSocket();
  service = new Service();
  lease = new FakeLease();
  uuid = 0;
});

afterEach(() => {
  for (const socket of FakeSocket.instances) socket.closeFromServer(1000);
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('a turn that finishes', () => {
  it('streams, reconciles the stored pair and completes the lease at the history revision', async () => {
    const controller = await ready();
    const { sent, socket, id } = await begin(controller);
    expect(lease.calls[lease.calls.length - 1]).toEqual(['acquire', id, 1]);
    expect(controller.getSnapshot()).toMatchObject({ isThinking: true, pending: true });
    expect(controller.getSnapshot().messages.map((m) => m.id)).toEqual(['db-1', `local-user-${id}`]);
    expect(socket.frames()[0]).toMatchObject({
      message: "Wie geht's?",
      history: [{ role: 'assistant', content: 'Hallo!', timestamp: TS }],
      appearance_variant: 'day',
      chat_session_id: SESSION_ID,
    });

    const userDbId = service.store('user', "Wie geht's?", id);
    accept(socket, id, userDbId);
    expect(await sent).toBe(true);
    socket.receive({ type: 'text', data: 'Gut, ' });
    expect(controller.getSnapshot()).toMatchObject({ isThinking: false, isTyping: true });
    socket.receive({ type: 'text', data: 'danke!' });
    expect(controller.getSnapshot().messages.at(-1)).toMatchObject({ id: '__streaming__', text: 'Gut, danke!', expression: 'thinking' });

    const replyId = service.store('qel', 'Gut, danke!', id);
    done(socket, id, replyId);
    await flush();
    const state = controller.getSnapshot();
    expect(state.messages.map((m) => m.id)).toEqual(['db-1', 'db-2', 'db-3']);
    expect(state).toMatchObject({ uncertain: false, statusKey: null, isTyping: false, pending: false });
    expect(lease.calls.at(-1)).toEqual(['complete', 'lease-1', 3]);
    expect(lease.record.state).toBe('completed');
  });

  it.each([
    ['only the user message stored', (id: string) => service.store('user', 'x', id), 4],
    [
      'the reply stored under another id',
      (id: string) => {
        service.store('user', 'x', id);
        service.store('qel', 'y', id);
      },
      99,
    ],
    [
      'a third message of the turn',
      (id: string) => {
        service.store('user', 'x', id);
        service.store('qel', 'y', id);
        service.store('qel', 'z', id);
      },
      3,
    ],
    // The turn was accepted as message 2; its stored pair names message 3 as the user's.
    [
      'the user message stored under another id than was accepted',
      (id: string) => {
        service.store('qel', 'from elsewhere', 'another-turn');
        service.store('user', 'x', id);
        service.store('qel', 'y', id);
      },
      4,
    ],
  ])('with %s the turn is not completed but uncertain (reconciliation_required)', async (_name, store, dbId) => {
    const controller = await ready();
    const { socket, id } = await begin(controller);
    accept(socket, id, 2);
    socket.receive({ type: 'text', data: 'Antwort' });
    store(id);
    done(socket, id, dbId);
    await flush();
    expect(lease.record).toMatchObject({ state: 'uncertain', reason: 'reconciliation_required' });
    expect(lease.commands()).not.toContain('complete');
    expect(controller.getSnapshot()).toMatchObject({ uncertain: true, canRecover: true, statusKey: K.uncertain });
    expect(controller.getSnapshot().messages.some((m) => m.text === 'Antwort')).toBe(true);
  });

  it('sends as context the history reloaded just before the turn', async () => {
    const controller = await ready(false);
    service.store('user', 'aus dem anderen Fenster', 'other');
    service.store('qel', 'Antwort dort', 'other');
    const { socket } = await begin(controller);
    expect(socket.frames()[0].history).toEqual([
      { role: 'assistant', content: 'Hallo!', timestamp: TS, origin: 'interactive' },
      { role: 'user', content: 'aus dem anderen Fenster', timestamp: TS, origin: 'interactive' },
      { role: 'assistant', content: 'Antwort dort', timestamp: TS, origin: 'interactive' },
    ]);
  });

  it('a done without acceptance is uncertain: persistence missing', async () => {
    const controller = await ready(false);
    const { sent, socket, id } = await begin(controller);
    done(socket, id, 5);
    expect(await sent).toBe(false);
    await flush();
    expect(controller.getSnapshot()).toMatchObject({ uncertain: true, statusKey: K.persistenceMissing });
  });
});

describe('refusals at the gate', () => {
  it('refuses a send while the companion window owns an active turn and names the persona', async () => {
    lease.companionTakes();
    const controller = await ready();
    expect(await controller.send('Hallo')).toBe(false);
    expect(controller.getSnapshot()).toMatchObject({
      foreignTurnActive: true,
      statusKey: K.activeInDesktop,
      statusMessage: `${K.activeInDesktop}|Mira`,
    });
    expect(FakeSocket.instances).toHaveLength(0);
    expect(lease.commands()).not.toContain('acquire');
  });

  const breakages: Array<[string, () => void, string]> = [
    ['the history has no chat session', () => void (service.chatSessionId = 'broken'), K.unconfirmed],
    ['the history failed to load', () => void (service.failLoads = true), K.historyLoadError],
  ];
  it.each(breakages)('refuses a send when %s', async (_name, breakIt, key) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    breakIt();
    const controller = await ready(false);
    expect(controller.getSnapshot()).toMatchObject({ historyReady: false, statusKey: key });
    expect(await controller.send('Hallo')).toBe(false);
    expect(controller.getSnapshot().statusKey).toBe(K.historyRequired);
    expect(FakeSocket.instances).toHaveLength(0);
  });

  it('refuses a second send while the first runs', async () => {
    const controller = await ready(false);
    const { socket, id } = await begin(controller);
    accept(socket, id, 2);
    expect(await controller.send('noch was')).toBe(false);
    expect(controller.getSnapshot().statusKey).toBe(K.alreadyActive);
    expect(FakeSocket.instances).toHaveLength(1);
  });

  it('a refused acquire reads the status and reports another turn', async () => {
    const controller = await ready();
    lease.failing.add('acquire');
    expect(await controller.send('Hallo')).toBe(false);
    expect(controller.getSnapshot().statusKey).toBe(K.otherTurnActive);
    expect(lease.commands().slice(-2)).toEqual(['acquire', 'status']);
  });
});

describe('busy and rejected turns', () => {
  it('a busy answer before acceptance removes the message and leaves the turn uncertain until recovered', async () => {
    const controller = await ready();
    const { sent, socket, id } = await begin(controller);
    socket.receive({ type: 'busy', code: 'presence_turn_busy' });
    expect(await sent).toBe(false);
    await flush();
    expect(controller.getSnapshot().messages.map((m) => m.id)).toEqual(['db-1']);
    expect(controller.getSnapshot()).toMatchObject({ statusKey: K.uncertain, uncertain: true, canRecover: true });
    expect(lease.record).toMatchObject({ state: 'uncertain', reason: 'reconciliation_required', turnId: id });

    expect(await controller.recover()).toBe(true);
    expect(lease.calls.at(-1)).toEqual(['recover', 'lease-1', 1]);
    expect(controller.getSnapshot()).toMatchObject({ uncertain: false, statusKey: null });
  });

  it('without the lease a busy turn is simply refused', async () => {
    const controller = await ready(false);
    const { socket } = await begin(controller);
    socket.receive({ type: 'error', code: 'presence_turn_busy' });
    await flush();
    expect(controller.getSnapshot()).toMatchObject({ statusKey: K.otherTurnActive, uncertain: false });
    expect(controller.getSnapshot().messages.map((m) => m.id)).toEqual(['db-1']);
  });

  it('a session conflict before acceptance marks and recovers the lease at the base revision', async () => {
    const controller = await ready();
    const { socket } = await begin(controller);
    socket.receive({ type: 'error', code: 'chat_session_conflict' });
    await flush();
    expect(lease.commands().slice(-2)).toEqual(['markUncertain', 'recover']);
    expect(lease.calls.at(-1)).toEqual(['recover', 'lease-1', 1]);
    expect(controller.getSnapshot()).toMatchObject({ statusKey: K.conflict, uncertain: false });
  });
});

describe('transport failures', () => {
  it('a heartbeat failure interrupts the socket, keeps the streamed text and marks the lease transport_error', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    const controller = await ready();
    const { socket, id } = await begin(controller);
    accept(socket, id, 2);
    socket.receive({ type: 'text', data: 'Halb fer' });
    await vi.advanceTimersByTimeAsync(HEARTBEAT_MS);
    expect(lease.calls.at(-1)).toEqual(['heartbeat', 'lease-1']);
    lease.failing.add('heartbeat');
    await vi.advanceTimersByTimeAsync(HEARTBEAT_MS);
    await flush();
    expect(socket.frames().at(-1)).toEqual({ type: 'interrupt' });
    expect(lease.record).toMatchObject({ state: 'uncertain', reason: 'transport_error' });
    expect(controller.getSnapshot().messages.at(-1)).toMatchObject({ id: `local-assistant-${id}`, text: 'Halb fer' });
    expect(controller.getSnapshot().statusKey).toBe(K.uncertain);
    const heartbeats = lease.commands().filter((c) => c === 'heartbeat').length;
    await vi.advanceTimersByTimeAsync(HEARTBEAT_MS * 3);
    expect(lease.commands().filter((c) => c === 'heartbeat').length).toBe(heartbeats);
  });

  it('the native expiry of this window turn ends the attempt with the heartbeat text', async () => {
    const controller = await ready();
    const { socket, id } = await begin(controller);
    accept(socket, id, 2);
    socket.receive({ type: 'text', data: 'Teil' });
    lease.expire('heartbeat_timeout');
    await controller.refreshStatus();
    const state = controller.getSnapshot();
    expect(state.messages.at(-1)).toMatchObject({ text: 'Teil' });
    expect(socket.frames().at(-1)).toEqual({ type: 'interrupt' });
    expect(state).toMatchObject({ uncertain: true, canRecover: true });
  });

  it('a provider failure after acceptance offers the text back and shows the provider key', async () => {
    const controller = await ready(false);
    const { socket, id } = await begin(controller, 'Bitte zusammenfassen');
    accept(socket, id, 2);
    socket.receive({ type: 'error', code: 'provider.quota_exhausted', connection_id: 'openai-1' });
    await flush();
    expect(controller.getSnapshot()).toMatchObject({
      statusKey: 'providerErrors.codes.quota_exhausted',
      providerFailure: { code: 'provider.quota_exhausted', connection_id: 'openai-1' },
      draftRestore: { turnId: id, text: 'Bitte zusammenfassen', sessionBoundaryId: 0, source: 'main' },
    });
    controller.consumeDraftRestore(id);
    expect(controller.getSnapshot().draftRestore).toBeNull();
  });

  it('an early close before acceptance removes the message and needs a recovery', async () => {
    const controller = await ready(false);
    const { sent, socket } = await begin(controller);
    socket.closeFromServer(1006);
    expect(await sent).toBe(false);
    expect(controller.getSnapshot()).toMatchObject({ statusKey: K.transportError, uncertain: true });
    expect(controller.getSnapshot().messages.map((m) => m.id)).toEqual(['db-1']);
  });
});

describe('recover', () => {
  async function uncertainTurn(streamed = '') {
    const controller = await ready();
    const { socket, id } = await begin(controller);
    accept(socket, id, 2);
    if (streamed) socket.receive({ type: 'text', data: streamed });
    controller.interrupt();
    await flush();
    return { controller, id };
  }

  // With the lease, the native status speaks first: a refused recovery still reads "uncertain".
  it.each([
    [100, true, null],
    [101, false, K.uncertain],
  ])('with nothing stored and the revision %i above the base: %s', async (gap, ok, key) => {
    const controller = await ready();
    const { socket } = await begin(controller);
    done(socket, 'x', 5);
    await flush();
    expect(lease.record).toMatchObject({ state: 'uncertain', reason: 'reconciliation_required' });
    service.revision += gap;
    expect(await controller.recover()).toBe(ok);
    expect(controller.getSnapshot().statusKey).toBe(key);
    expect(lease.record.state).toBe(ok ? 'completed' : 'uncertain');
  });

  it.each([
    [100, true, null],
    [101, false, K.missingPair],
  ])('without the lease, nothing stored %i above the base: %s', async (gap, ok, key) => {
    const controller = await ready(false);
    const { socket } = await begin(controller);
    done(socket, 'x', 5);
    await flush();
    service.revision += gap;
    expect(await controller.recover()).toBe(ok);
    expect(controller.getSnapshot()).toMatchObject({ statusKey: key, uncertain: !ok });
  });

  it('a complete pair proves the turn', async () => {
    const { controller, id } = await uncertainTurn('Ant');
    service.store('user', "Wie geht's?", id);
    service.store('qel', 'Antwort', id);
    expect(await controller.recover()).toBe(true);
    expect(lease.calls.at(-1)).toEqual(['recover', 'lease-1', 3]);
    expect(controller.getSnapshot().messages.map((m) => m.text)).toEqual(['Hallo!', "Wie geht's?", 'Antwort']);
  });

  it('with only the user message stored the partial reply stays, marked incomplete, after it', async () => {
    const { controller, id } = await uncertainTurn('Halb');
    service.store('user', "Wie geht's?", id);
    service.store('qel', 'später', 'other-turn');
    expect(await controller.recover()).toBe(true);
    expect(controller.getSnapshot().messages.map((m) => [m.text, m.status])).toEqual([
      ['Hallo!', undefined],
      ["Wie geht's?", undefined],
      ['Halb', 'incomplete'],
      ['später', undefined],
    ]);
  });

  it('an interrupted accepted turn with nothing stored is not proven (client_interrupted)', async () => {
    const { controller } = await uncertainTurn('x');
    expect(await controller.recover()).toBe(false);
    expect(lease.record.state).toBe('uncertain');
    expect(lease.commands()).not.toContain('recover');
  });

  it('refuses when the lease says the turn is not this window to release', async () => {
    const { controller } = await uncertainTurn();
    lease.record = { ...lease.record, owner: 'desktop-companion' };
    await controller.refreshStatus();
    expect(controller.getSnapshot().canRecover).toBe(false);
    expect(await controller.recover()).toBe(false);
  });
});

describe('new session', () => {
  function stubNewSession(status = 200, answer?: Record<string, unknown>) {
    const fetchMock = vi.fn(async () => {
      if (status === 200) {
        service.boundary = 7;
        service.revision = 7;
        service.messages = [];
        service.chatSessionId = NEW_SESSION_ID;
      }
      return new Response(JSON.stringify(answer ?? { boundary_id: 7, chat_session_id: NEW_SESSION_ID, memory_policy: 'standard' }), { status });
    });
    vi.stubGlobal('fetch', fetchMock);
    return fetchMock;
  }

  it('is refused while the turn is uncertain', async () => {
    const controller = await ready(false);
    const { sent, socket } = await begin(controller);
    socket.closeFromServer(1000);
    await sent;
    const fetchMock = stubNewSession();
    expect(await controller.newChat()).toBe(false);
    expect(controller.getSnapshot().statusKey).toBe(K.newSessionUncertain);
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it('shows the new session and invalidates the history for the companion window', async () => {
    const controller = await ready();
    const fetchMock = stubNewSession();
    expect(await controller.newChat('standard', SESSION_ID)).toBe(true);
    expect(JSON.parse(String((fetchMock.mock.calls[0] as unknown[])[1] && ((fetchMock.mock.calls[0] as unknown[])[1] as RequestInit).body))).toEqual({
      memory_policy: 'standard',
      continue_from_session_id: SESSION_ID,
    });
    expect(controller.getSnapshot()).toMatchObject({ sessionBoundaryId: 7, chatSession: { chatSessionId: NEW_SESSION_ID }, messages: [] });
    expect(lease.commands()).toContain('invalidateHistory');
  });

  it.each([
    [409, undefined, K.newSessionBusy],
    [200, { boundary_id: 6, chat_session_id: NEW_SESSION_ID, memory_policy: 'standard' }, K.newSessionError],
    [200, { boundary_id: 7, chat_session_id: NEW_SESSION_ID, memory_policy: 'no_learning' }, K.newSessionError],
    [500, undefined, K.newSessionError],
  ])('answer %i %j gives %s', async (status, answer, key) => {
    const controller = await ready(false);
    stubNewSession(status, answer);
    expect(await controller.newChat()).toBe(false);
    expect(controller.getSnapshot().statusKey).toBe(key);
  });
});

describe('reactions', () => {
  it('shows the change at once and then the confirmed set; a failure offers a reload', async () => {
    const toastError = vi.fn();
    const controller = await ready(false, { toastError });
    let release: ((r: Response) => void) | undefined;
    const fetchMock = vi.fn(() => new Promise<Response>((resolve) => (release = resolve)));
    vi.stubGlobal('fetch', fetchMock);
    controller.react('db-1', 1, '❤️');
    expect(controller.getSnapshot().messages[0]).toMatchObject({ reactions: ['❤️'], reactionsPending: true });
    await vi.waitFor(() => expect(release).toBeDefined());
    expect(JSON.parse(String((fetchMock.mock.calls[0] as unknown as [string, RequestInit])[1].body))).toEqual({ emoji: '❤️', active: true });
    release!(new Response(JSON.stringify({ reactions: [{ emoji: '❤️' }, { emoji: '😂' }] })));
    await vi.waitFor(() => expect(controller.getSnapshot().messages[0]).toMatchObject({ reactions: ['❤️', '😂'], reactionsPending: false }));

    vi.stubGlobal(
      'fetch',
      vi.fn(async () => new Response('{}', { status: 500 })),
    );
    controller.react('db-1', 1, '😂');
    await vi.waitFor(() => expect(toastError).toHaveBeenCalledOnce());
    expect(toastError.mock.calls[0][0]).toBe('shell.message.reactions.saveFailed');
    expect(toastError.mock.calls[0][1].action.label).toBe('shell.message.reactions.reload');
  });
});

describe('voice notes', () => {
  it.each([
    [{ detail: { code: 'stt_timeout' } }, 500, K.voiceTimeout],
    [{ detail: { code: 'unsupported_audio' } }, 400, 'shell.presence.composer.audioUnsupported'],
    [{ detail: { code: 'mystery' } }, 500, K.voiceTranscriptionError],
    [{ transcript: '   ', truncated: false }, 200, K.voiceEmpty],
  ])('transcription answer %j gives %s', async (body, status, key) => {
    const controller = await ready(false);
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => new Response(JSON.stringify(body), { status })),
    );
    expect(await controller.sendVoice(new Blob(['a']), 2)).toBe(false);
    expect(controller.getSnapshot().statusKey).toBe(key);
    expect(FakeSocket.instances).toHaveLength(0);
  });

  it('sends the transcript as a voice turn with the local recording', async () => {
    const toastInfo = vi.fn();
    const controller = await ready(false, { toastInfo });
    const fetchMock = vi.fn(async () => new Response(JSON.stringify({ transcript: ' Hallo du ', truncated: true, limit: 120 })));
    vi.stubGlobal('fetch', fetchMock);
    void controller.sendVoice(new Blob(['a']), 3);
    await vi.waitFor(() => expect(FakeSocket.instances.length).toBe(1));
    FakeSocket.latest().open();
    expect(FakeSocket.latest().frames()[0]).toMatchObject({ message: 'Hallo du', input_modality: 'voice', transcript_truncated: true });
    const form = (fetchMock.mock.calls[0] as unknown as [string, RequestInit])[1].body as FormData;
    expect((form.get('file') as File).name).toBe('recording.webm');
    expect(form.get('limit_to_presence')).toBe('true');
    expect(toastInfo).toHaveBeenCalledWith('shell.presence.composer.audioTruncated');
    expect(controller.getSnapshot().messages.at(-1)).toMatchObject({
      inputModality: 'voice',
      voice: { duration: 3, transcript: 'Hallo du', audioUrl: 'blob:x' },
    });

    // Once the turn is stored, the stored message keeps the recording for its player.
    const socket = FakeSocket.latest();
    const id = socket.frames()[0].client_turn_id as string;
    accept(socket, id, service.store('user', 'Hallo du', id));
    done(socket, id, service.store('qel', 'Hallo!', id));
    await flush();
    const mine = controller.getSnapshot().messages.find((m) => m.author === 'user');
    expect(mine).toMatchObject({ id: expect.stringMatching(/^db-/), voice: { audioUrl: 'blob:x', duration: 3 } });
  });
});

describe('leaving the chat', () => {
  it('settles the running send, interrupts the socket and marks the lease transport_error', async () => {
    const controller = await ready();
    const { sent, socket } = await begin(controller);
    controller.dispose();
    expect(await sent).toBe(false);
    await flush();
    expect(socket.frames().at(-1)).toEqual({ type: 'interrupt' });
    expect(lease.record).toMatchObject({ state: 'uncertain', reason: 'transport_error' });
  });
});

describe('event socket messages', () => {
  it('shows a proactive message at once and reloads; boundary and language tags are ignored', async () => {
    const controller = await ready(false);
    service.store('qel', 'Guten Morgen!');
    controller.handleServiceEvent({ type: 'proactive_message', context_tag: 'SESSION_BOUNDARY', content: 'nein' });
    controller.handleServiceEvent({ type: 'proactive_message', content: 'Guten Morgen!' });
    expect(controller.getSnapshot().messages.at(-1)).toMatchObject({ text: 'Guten Morgen!', origin: 'proactive' });
    await flush();
    expect(controller.getSnapshot().messages.map((m) => m.id)).toEqual(['db-1', 'db-2']);
  });

  const RUN = 'a'.repeat(32);
  const delivery = (id: number) => ({
    type: 'automation_delivery',
    receipt_type: 'chat_message',
    run_id: RUN,
    dedupe_key: 'd1',
    receipt_id: id,
    user_id: 'user',
    edition: 'alpha',
    companion_id: 'MIRA',
  });
  function notices(native: { allowed: boolean } | null, browser = false, runAllowed = true) {
    return {
      nativePermission: vi.fn(async () => (native ? { ...native, permission: { state: 'authorized' } } : null)),
      browserGranted: vi.fn(() => browser),
      canNotifyRun: vi.fn(async () => runAllowed),
      notifyNative: vi.fn(async () => ({ delivered: true })),
      notifyBrowser: vi.fn(async () => true),
    };
  }
  async function deliver(port: ReturnType<typeof notices>, routine: string | null, events?: (id: number) => Array<ReturnType<typeof delivery>>) {
    const controller = await ready(false, { automationNotices: port });
    const id = service.store('qel', 'Dein Wochenrückblick');
    if (routine) service.messages.at(-1)!.extra = { routine_title: routine };
    for (const event of events?.(id) ?? [delivery(id)]) controller.handleServiceEvent(event);
    await flush();
    return id;
  }

  it('notifies a delivered automation message once, only for this user, edition and companion', async () => {
    const port = notices({ allowed: true });
    const id = await deliver(port, 'Wochenrückblick', (n) => [
      { ...delivery(n), companion_id: 'other' },
      { ...delivery(n), user_id: 'someone' },
      delivery(n),
      delivery(n),
    ]);
    expect(port.notifyNative).toHaveBeenCalledTimes(1);
    expect(port.notifyNative).toHaveBeenCalledWith(
      'Wochenrückblick',
      'Dein Wochenrückblick',
      { messageId: id, runId: RUN, edition: 'alpha', userId: 'user', companionId: 'mira' },
      { state: 'authorized' },
    );
  });

  it.each([
    ['native, allowed, no routine', { allowed: true }, false, true, null, 'native'],
    ['native, not allowed', { allowed: false }, true, true, 'Routine', 'none'],
    ['no facility, a routine, web permission', null, true, true, 'Routine', 'browser'],
    ['no facility, no routine', null, true, true, null, 'none'],
    ['no facility, a routine, no web permission', null, false, true, 'Routine', 'none'],
    ['the run may not be notified', { allowed: true }, true, false, 'Routine', 'none'],
  ] as const)('%s → %s', async (_name, native, browser, runAllowed, routine, expected) => {
    const port = notices(native, browser, runAllowed);
    await deliver(port, routine);
    expect(port.notifyNative).toHaveBeenCalledTimes(expected === 'native' ? 1 : 0);
    expect(port.notifyBrowser).toHaveBeenCalledTimes(expected === 'browser' ? 1 : 0);
    if (expected === 'native') expect(port.notifyNative.mock.calls[0].slice(0, 2)).toEqual(['Mira', 'presence.proactiveNotice']);
    if (expected === 'browser') expect(port.notifyBrowser).toHaveBeenCalledWith('Routine', 'Dein Wochenrückblick', RUN, 'd1');
  });

  it('does not notify while this window runs a turn', async () => {
    const port = notices({ allowed: true });
    const controller = await ready(false, { automationNotices: port });
    await begin(controller);
    const id = service.store('qel', 'Routine');
    controller.handleServiceEvent(delivery(id));
    await flush();
    expect(port.nativePermission).not.toHaveBeenCalled();
    expect(port.notifyNative).not.toHaveBeenCalled();
  });
});

describe('attachments', () => {
  it('uploads each prepared image as image.jpg and sends images and documents with the turn', async () => {
    const prepared = new Blob(['jpeg'], { type: 'image/jpeg' });
    const prepareImage = vi.fn(async () => prepared);
    const controller = await ready(false, { prepareImage });
    let n = 0;
    const fetchMock = vi.fn(async () => new Response(JSON.stringify({ media_id: `m${++n}`, url: `/api/chat/media/m${n}.jpg` })));
    vi.stubGlobal('fetch', fetchMock);
    void controller.send('Schau mal', [new Blob(['a']), new Blob(['b'])], undefined, [{ name: 'notiz.md', text: '# Notiz', truncated: false }]);
    await vi.waitFor(() => expect(FakeSocket.instances.length).toBe(1));
    FakeSocket.latest().open();
    expect(prepareImage).toHaveBeenCalledTimes(2);
    const form = (fetchMock.mock.calls[0] as unknown as [string, RequestInit])[1].body as FormData;
    expect((form.get('file') as File).name).toBe('image.jpg');
    expect(FakeSocket.latest().frames()[0].attachments).toEqual([
      { type: 'document', name: 'notiz.md', text: '# Notiz', truncated: false },
      { type: 'image', media_id: 'm1' },
      { type: 'image', media_id: 'm2' },
    ]);
    expect(controller.getSnapshot().messages.at(-1)).toMatchObject({ attachmentCount: 2, documents: [{ name: 'notiz.md', truncated: false }] });
  });

  it('a failed upload stops the send before any turn', async () => {
    const controller = await ready(false);
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => new Response('{}', { status: 413 })),
    );
    expect(await controller.send('Bild', [new Blob(['a'])])).toBe(false);
    expect(controller.getSnapshot().statusKey).toBe(K.imageUploadError);
    expect(FakeSocket.instances).toHaveLength(0);
  });
});
