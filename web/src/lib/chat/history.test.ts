import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  ChatSessionsError,
  listChatSessions,
  loadPresenceHistory,
  loadWholeSession,
  PresenceHistoryError,
  searchChatHistory,
  sourceLinkHref,
  toChatMessage,
  updateChatSession,
  validatePresenceHistory,
  validateSessionList,
  validateSessionPage,
} from './history';

const SESSION_ID = '4f1c2d3e-5a6b-4c7d-8e9f-0a1b2c3d4e5f';
const TS = '2026-05-01T10:00:00Z';

function message(id: number, extra: Record<string, unknown> = {}) {
  return { id, sender: id % 2 ? 'user' : 'qel', timestamp: TS, content: `m${id}`, context_tag: null, source: null, metadata: null, reactions: [], ...extra };
}

function history(extra: Record<string, unknown> = {}, messages: unknown[] = [message(1), message(2)]) {
  return { messages, session_boundary_id: 0, revision: 2, chat_session_id: SESSION_ID, memory_policy: 'standard', ...extra };
}

function summary(id = SESSION_ID, extra: Record<string, unknown> = {}) {
  return { id, title: 'Ein  Chat', created_at: TS, pinned: false, is_current: false, ...extra };
}

describe('validatePresenceHistory', () => {
  it('reads a valid history with its chat session', () => {
    const result = validatePresenceHistory(history());
    expect(result).toMatchObject({ sessionBoundaryId: 0, revision: 2, chatSessionId: SESSION_ID, memoryPolicy: 'standard' });
    expect(result.messages.map((m) => m.id)).toEqual([1, 2]);
  });

  it('is valid but has no chat session when the session fields are missing or malformed', () => {
    expect(validatePresenceHistory(history({ chat_session_id: undefined })).chatSessionId).toBeUndefined();
    expect(validatePresenceHistory(history({ memory_policy: 'forever' })).chatSessionId).toBeUndefined();
  });

  const bad: Array<[string, unknown, string]> = [
    ['not an object', [], 'history'],
    ['no messages array', { ...history(), messages: {} }, 'messages'],
    ['a negative boundary', history({ session_boundary_id: -1 }), 'session_boundary_id'],
    ['a fractional revision', history({ revision: 2.5 }), 'revision'],
    ['a bad sender of the fourth message', history({ revision: 4 }, [message(1), message(2), message(3), message(4, { sender: 'bot' })]), 'messages[3].sender'],
    ['an id of 0', history({}, [message(0)]), 'messages[0].id'],
    ['a timestamp without seconds', history({}, [message(1, { timestamp: '2026-05-01T10:00Z' })]), 'messages[0].timestamp'],
    ['a timestamp with seven decimals', history({}, [message(1, { timestamp: '2026-05-01T10:00:00.1234567Z' })]), 'messages[0].timestamp'],
    ['an impossible date', history({}, [message(1, { timestamp: '2026-13-01T10:00:00Z' })]), 'messages[0].timestamp'],
    ['content that is not text', history({}, [message(1, { content: null })]), 'messages[0].content'],
    ['a numeric context tag', history({}, [message(1, { context_tag: 3 })]), 'messages[0].context_tag'],
    ['a blank reaction', history({}, [message(1, { reactions: [{ emoji: ' ' }] })]), 'messages[0].reactions[0]'],
    ['realtime voice without a session id', history({}, [message(1, { metadata: { voice_transport: 'realtime' } })]), 'messages[0].metadata.voiceSessionId'],
    ['a voice session id without the prefix', history({}, [message(1, { metadata: { voice_session_id: SESSION_ID } })]), 'messages[0].metadata.voiceSessionId'],
    ['nine attachments', history({}, [message(1, { metadata: { attachments: Array(9).fill({ type: 'image' }) } })]), 'messages[0].metadata.attachments'],
    ['an empty attachment', history({}, [message(1, { metadata: { attachments: [{}] } })]), 'messages[0].metadata.attachments[0]'],
    ['a blank mode', history({}, [message(1, { metadata: { mode: '  ' } })]), 'messages[0].metadata.mode'],
    ['a web search kind', history({}, [message(1, { metadata: { web_search: { kind: 'news', sources: [] } } })]), 'messages[0].metadata.webSearch.kind'],
    ['a routine time without a title', history({}, [message(1, { metadata: { routine_scheduled_for: TS } })]), 'messages[0].metadata.routineScheduledFor'],
  ];
  it.each(bad)('rejects %s', (_name, body, path) => {
    expect(() => validatePresenceHistory(body)).toThrow(new PresenceHistoryError(`Ungültige Presence-History: ${path}.`));
  });

  it.each([
    ['below the largest message id', history({ revision: 1 })],
    ['below the session boundary', history({ session_boundary_id: 5, revision: 4 })],
  ])('rejects a revision %s as not canonical', (_name, body) => {
    expect(() => validatePresenceHistory(body)).toThrow('Ungültige Presence-History: revision ist nicht kanonisch.');
  });

  it('reads metadata in either spelling, trims texts and cuts long names', () => {
    const [m] = validatePresenceHistory(
      history({ revision: 1 }, [
        message(1, {
          metadata: {
            clientTurnId: ' t1 ',
            input_modality: 'voice',
            documents: [{ name: 'x'.repeat(250), truncated: true }],
            voiceTransport: 'realtime',
            voice_session_id: `pv-${SESSION_ID}`,
            routine_title: `  ${'r'.repeat(130)}`,
            routine_late: true,
          },
        }),
      ]),
    ).messages;
    expect(m.metadata).toEqual({
      clientTurnId: 't1',
      inputModality: 'voice',
      documents: [{ name: 'x'.repeat(200), truncated: true }],
      voiceTransport: 'realtime',
      voiceSessionId: `pv-${SESSION_ID}`,
      routineTitle: 'r'.repeat(120),
      routineLate: true,
    });
  });
});

describe('toChatMessage', () => {
  it('maps a companion reply with its mood, turn and origin', () => {
    const [m] = validatePresenceHistory(
      history({ revision: 2 }, [
        message(2, { source: 'automation', metadata: { mood: 'playful', client_turn_id: 't', model_fallback: true }, reactions: [{ emoji: '❤️' }] }),
      ]),
    ).messages;
    expect(toChatMessage(m)).toMatchObject({
      id: 'db-2',
      author: 'qel',
      dbId: 2,
      clientTurnId: 't',
      origin: 'proactive',
      expression: 'playful',
      tag: 'playful',
      tagColor: 'hsl(326 72% 62%)',
      reactions: ['❤️'],
      modelFallback: true,
      text: 'm2',
    });
  });

  it('tags by context tag when the mood is unknown and resolves attachment urls against the service', () => {
    window.__QEL_SIDECAR__ = { port: 5555, token: 't' };
    const [m] = validatePresenceHistory(
      history({ revision: 1 }, [
        message(1, {
          context_tag: 'FAVORITES',
          metadata: {
            mood: 'grumpy',
            attachments: [
              { type: 'image', url: '/api/chat/media/a.jpg' },
              { type: 'image', url: 'javascript:alert(1)' },
            ],
          },
        }),
      ]),
    ).messages;
    const chat = toChatMessage(m);
    delete window.__QEL_SIDECAR__;
    expect(chat).toMatchObject({ origin: 'interactive', tag: 'FAVORITES', tagColor: 'pink', attachmentCount: 2 });
    expect(chat.attachments?.map((a) => a.url)).toEqual(['http://127.0.0.1:5555/api/chat/media/a.jpg', undefined]);
  });
});

describe('sourceLinkHref', () => {
  it.each([
    ['https://example.com/a b', 'https://example.com/a%20b'],
    [' http://example.com ', 'http://example.com/'],
    ['javascript:alert(1)', null],
    ['JavaScript:alert(1)', null],
    ['data:text/html,x', null],
    ['file:///etc/passwd', null],
    ['/relative', null],
    [42, null],
  ])('%s -> %s', (url, expected) => {
    expect(sourceLinkHref(url)).toBe(expected);
  });
});

describe('session answers', () => {
  it('accepts a consistent page of sessions', () => {
    const list = validateSessionList({ sessions: [summary()], limit: 1, offset: 0, total: 2, has_more: true });
    expect(list.sessions[0]).toMatchObject({ id: SESSION_ID, title: 'Ein Chat', isCurrent: false });
    expect(list.hasMore).toBe(true);
  });

  it.each([
    [
      'has_more while offset plus count equals total',
      { sessions: [summary()], limit: 10, offset: 0, total: 1, has_more: true },
      'Ungültiger Chat-Verlauf: Paginierung.',
    ],
    ['no has_more while more remain', { sessions: [summary()], limit: 10, offset: 0, total: 3, has_more: false }, 'Ungültiger Chat-Verlauf: Paginierung.'],
    [
      'more sessions than the limit',
      { sessions: [summary(), summary('5f1c2d3e-5a6b-4c7d-8e9f-0a1b2c3d4e5f')], limit: 1, offset: 0, total: 2, has_more: false },
      'Ungültiger Chat-Verlauf: Paginierung.',
    ],
    ['a duplicate id', { sessions: [summary(), summary()], limit: 10, offset: 0, total: 2, has_more: false }, 'Ungültiger Chat-Verlauf: doppelte Session-ID.'],
    ['a limit of 101', { sessions: [], limit: 101, offset: 0, total: 0, has_more: false }, 'Ungültiger Chat-Verlauf: limit.'],
    [
      'a version 1 session id',
      { sessions: [summary('4f1c2d3e-5a6b-1c7d-8e9f-0a1b2c3d4e5f')], limit: 10, offset: 0, total: 1, has_more: false },
      'Ungültiger Chat-Verlauf: sessions[0].id.',
    ],
    [
      'a title of 81 characters',
      { sessions: [summary(SESSION_ID, { title: 'a'.repeat(81) })], limit: 10, offset: 0, total: 1, has_more: false },
      'Ungültiger Chat-Verlauf: sessions[0].title.',
    ],
  ])('rejects a list with %s', (_name, body, text) => {
    expect(() => validateSessionList(body)).toThrow(new ChatSessionsError(text));
  });

  const page = (extra: Record<string, unknown> = {}) => ({
    session: summary(),
    messages: [message(3), message(4)],
    revision: 9,
    has_more: true,
    next_before_id: 3,
    ...extra,
  });

  it.each([
    [
      'messages not strictly ascending',
      page({ messages: [message(4), message(3)], next_before_id: 4 }),
      'Ungültiger Chat-Verlauf: Nachrichten sind nicht eindeutig chronologisch.',
    ],
    ['has_more without a cursor', page({ next_before_id: null }), 'Ungültiger Chat-Verlauf: next_before_id.'],
    ['a cursor that is not the first id', page({ next_before_id: 4 }), 'Ungültiger Chat-Verlauf: next_before_id.'],
    ['a cursor without has_more', page({ has_more: false }), 'Ungültiger Chat-Verlauf: next_before_id.'],
  ])('rejects a session page with %s', (_name, body, text) => {
    expect(() => validateSessionPage(body)).toThrow(text);
  });
});

describe('requests', () => {
  let fetchMock: ReturnType<typeof vi.fn>;
  const answers: Array<{ status?: number; body: unknown }> = [];

  beforeEach(() => {
    answers.length = 0;
    fetchMock = vi.fn(async () => {
      const next = answers.shift() ?? { status: 500, body: {} };
      const text = typeof next.body === 'string' ? next.body : JSON.stringify(next.body);
      return new Response(text, { status: next.status ?? 200 });
    });
    vi.stubGlobal('fetch', fetchMock);
    window.__QEL_SIDECAR__ = { port: 7000, token: 'svc' };
  });

  afterEach(() => {
    vi.unstubAllGlobals();
    delete window.__QEL_SIDECAR__;
  });

  const calledUrl = (i = 0) => new URL(String(fetchMock.mock.calls[i][0]));

  it('loads the history with the service token and the strict scope when asked', async () => {
    answers.push({ body: history() });
    await loadPresenceHistory(undefined, { strictScope: true });
    expect(calledUrl().pathname + calledUrl().search).toBe('/api/history?limit=100&strict_scope=true');
    expect(new Headers(fetchMock.mock.calls[0][1].headers).get('X-Qel-Token')).toBe('svc');
    expect(fetchMock.mock.calls[0][1].credentials).toBe('include');
  });

  it.each([
    [{ status: 503, body: {} }, 'Presence-History konnte nicht geladen werden (503).'],
    [{ body: 'not json' }, 'Presence-History enthält keine gültige JSON-Antwort.'],
  ])('reports a failed load: %#', async (answer, text) => {
    answers.push(answer);
    await expect(loadPresenceHistory()).rejects.toMatchObject({ name: 'PresenceHistoryError', message: text });
  });

  it('refuses bad title queries and limits before any request', async () => {
    await expect(listChatSessions({ query: 'x'.repeat(81) })).rejects.toThrow('Die Titelsuche ist zu lang.');
    await expect(listChatSessions({ limit: 0 })).rejects.toBeInstanceOf(ChatSessionsError);
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it('lists sessions with the collapsed query', async () => {
    answers.push({ body: { sessions: [], limit: 100, offset: 0, total: 0, has_more: false } });
    await listChatSessions({ query: '  Urlaub   Plan ' });
    expect(calledUrl().search).toBe('?query=Urlaub+Plan&limit=100&offset=0');
  });

  it.each([['x'], [' y '], ['z'.repeat(201)]])('a search of %j fails with 422 before any request', async (query) => {
    await expect(searchChatHistory({ query })).rejects.toMatchObject({ message: 'Ungültige Suchlänge.', status: 422 });
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it('validates search answers', async () => {
    answers.push({
      body: {
        items: [{ match_kind: 'content', matches: [{ message_id: 3, timestamp: TS, parts: [{ text: 'a'.repeat(241), mark: false }] }], session: summary() }],
        index_state: 'ready',
      },
    });
    await expect(searchChatHistory({ query: 'ab' })).rejects.toThrow('Ausschnitt zu lang.');
    answers.push({ body: { items: [], index_state: 'stale' } });
    await expect(searchChatHistory({ query: 'ab' })).rejects.toThrow('Ungültiges Suchergebnis.');
    answers.push({ body: { items: [{ match_kind: 'title', matches: [], session: summary() }], index_state: 'building', has_more: true } });
    await expect(searchChatHistory({ query: 'ab' })).resolves.toMatchObject({ indexState: 'building', hasMore: true });
  });

  it('sends only title and pinned when a session changes', async () => {
    await expect(updateChatSession(SESSION_ID, { title: 'x', color: 'red' })).rejects.toThrow('Chat-Änderung enthält kein erlaubtes Feld.');
    answers.push({ body: { session: summary(SESSION_ID, { title: 'Neu', pinned: true }) } });
    const updated = await updateChatSession(SESSION_ID, { title: '  Neu ', pinned: true });
    expect(updated).toMatchObject({ title: 'Neu', pinned: true });
    expect(fetchMock.mock.calls[0][1].method).toBe('PATCH');
    expect(JSON.parse(fetchMock.mock.calls[0][1].body)).toEqual({ title: 'Neu', pinned: true });
  });

  describe('loadWholeSession', () => {
    const pageOf = (ids: number[], next: number | null, extra: Record<string, unknown> = {}) => ({
      body: {
        session: summary(),
        messages: ids.map((id) => message(id)),
        revision: ids[ids.length - 1] ?? 0,
        has_more: next !== null,
        next_before_id: next,
        ...extra,
      },
    });

    it('walks back through the pages and joins them in order', async () => {
      answers.push(pageOf([5, 6], 5), pageOf([3, 4], 3), pageOf([1, 2], null));
      const whole = await loadWholeSession(SESSION_ID);
      expect(whole.messages.map((m) => m.id)).toEqual([1, 2, 3, 4, 5, 6]);
      expect(whole.revision).toBe(6);
      expect(calledUrl(1).searchParams.get('before_id')).toBe('5');
    });

    it('stops once the wanted message is in, and answers 404 when it never comes', async () => {
      answers.push(pageOf([5, 6], 5), pageOf([3, 4], 3));
      expect((await loadWholeSession(SESSION_ID, undefined, 4)).messages.map((m) => m.id)).toEqual([3, 4, 5, 6]);
      expect(fetchMock).toHaveBeenCalledTimes(2);
      answers.push(pageOf([5, 6], null));
      await expect(loadWholeSession(SESSION_ID, undefined, 2)).rejects.toMatchObject({ message: 'Chat-Nachricht nicht verfügbar.', status: 404 });
    });

    it.each([
      [
        'another session id',
        [pageOf([5, 6], null, { session: summary('5f1c2d3e-5a6b-4c7d-8e9f-0a1b2c3d4e5f') })],
        'Ungültiger Chat-Verlauf: Session-ID stimmt nicht überein.',
      ],
      [
        'a later page with another createdAt',
        [pageOf([5, 6], 5), pageOf([3, 4], null, { session: summary(SESSION_ID, { created_at: '2026-05-02T10:00:00Z' }) })],
        'Ungültiger Chat-Verlauf: Session wechselte während des Ladens.',
      ],
      ['overlapping pages', [pageOf([5, 6], 5), pageOf([4, 5], null)], 'Ungültiger Chat-Verlauf: überlappende Nachrichten-Seiten.'],
    ])('fails on %s', async (_name, pages, text) => {
      answers.push(...pages);
      await expect(loadWholeSession(SESSION_ID)).rejects.toThrow(text);
    });
  });
});
