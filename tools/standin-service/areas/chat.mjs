// Presence chat: the chat socket with a scripted reply, the stored history with its sessions, reactions,
// image uploads, speech-to-text and new sessions. One turn runs at a time across all sockets, as the
// local service keeps it; a second one is answered busy.
//
// Switches (ORVEL_STANDIN_SCENARIO)
//   chat-busy               every turn is answered busy before acceptance
//   chat-error[=CODE]       after acceptance and one text piece the turn fails with an error of CODE
//                           (default "provider.unavailable"; a provider code names the connection
//                           "openai" and the role "chat"); nothing of the reply is stored
//   chat-retry-after=N      the failure above asks to wait N seconds before a retry
//   chat-interrupted        after two text pieces the service interrupts the turn (user message stored)
//   chat-close-early        after two text pieces the socket is dropped without a close frame
//   chat-unpaired           the reply is streamed and "done" is sent, but the reply is not stored
//   chat-piece-ms=T         milliseconds between text pieces (default 120)
//   chat-web-sources        the reply carries web-search sources, one of them a "javascript:" address
//   chat-new-session-busy   POST /api/history/new-session answers 409
//   chat-transcript=TEXT    the transcript /stt/transcribe answers (default "Hallo aus der Sprachnachricht")
//   chat-local-model        the presence role runs on the built-in local model, which takes no images
//                           (GET /api/providers/presets says so; POST /api/builtin-model/server/warm counts)
//
// Endpoints: WS /ws/chat; GET /api/history; GET /api/history/sessions; GET and PATCH
// /api/history/sessions/:id; GET /api/history/search; POST /api/history/new-session; POST /reactions/:id;
// POST /api/chat/upload; GET /api/chat/media/:name (the uploaded image; the token may come as ?token=, as
// an <img> sends no header); POST /stt/transcribe.
// Control: GET /_standin/chat lists the warm-ups received; POST /_standin/chat/deliver {text,
// routine_title?, run_id?} stores a companion message as an automation run would and sends its
// automation_delivery event.
import { randomUUID } from 'node:crypto';

const REACTIONS = new Set(['❤️', '😂', '🤔', '😢', '👎', '🤖', '😐']);
const MAX_UPLOAD_BYTES = 20 << 20;
const MAX_KEPT_MEDIA = 16;

function newSession(chat, memoryPolicy = 'standard', continuedFrom = null) {
  const session = {
    id: randomUUID(),
    title: 'Neuer Chat',
    created_at: new Date().toISOString(),
    pinned: false,
    memory_policy: memoryPolicy,
    continued_from_session_id: continuedFrom,
  };
  chat.sessions.set(session.id, session);
  chat.currentSessionId = session.id;
  chat.revision += 1;
  chat.boundary = chat.revision;
  return session;
}

function summary(chat, session) {
  return {
    id: session.id,
    title: session.title,
    created_at: session.created_at,
    pinned: session.pinned,
    is_current: session.id === chat.currentSessionId,
    memory_policy: session.memory_policy,
    continued_from_session_id: session.continued_from_session_id,
  };
}

function wireMessage(message) {
  return {
    id: message.id,
    sender: message.sender,
    timestamp: message.timestamp,
    content: message.content,
    context_tag: null,
    source: null,
    metadata: message.metadata,
    reactions: message.reactions.map((emoji) => ({ emoji })),
  };
}

function store(chat, sender, content, metadata) {
  chat.revision += 1;
  const message = {
    id: chat.revision,
    sessionId: chat.currentSessionId,
    sender,
    timestamp: new Date().toISOString(),
    content,
    metadata,
    reactions: [],
  };
  chat.messages.push(message);
  const session = chat.sessions.get(chat.currentSessionId);
  if (sender === 'user' && session && session.title === 'Neuer Chat') {
    session.title = content.replace(/\s+/g, ' ').trim().slice(0, 60) || 'Neuer Chat';
  }
  return message;
}

function readMultipart(req, limit) {
  return new Promise((resolve) => {
    let size = 0;
    const chunks = [];
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > limit) {
        req.destroy();
        resolve(null);
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', () => resolve(null));
  });
}

/** The bytes and type of the first file part of a multipart body, or null. */
function filePart(body, contentType) {
  const boundary = /boundary=(?:"([^"]+)"|([^;]+))/.exec(contentType ?? '');
  if (!boundary) return null;
  const marker = Buffer.from(`--${boundary[1] ?? boundary[2]}`);
  const start = body.indexOf(marker);
  const headerEnd = start < 0 ? -1 : body.indexOf('\r\n\r\n', start);
  if (headerEnd < 0) return null;
  const end = body.indexOf(Buffer.concat([Buffer.from('\r\n'), marker]), headerEnd);
  if (end < 0) return null;
  const headers = body.subarray(start, headerEnd).toString('utf8');
  const type = /content-type:\s*([^\r\n]+)/i.exec(headers)?.[1]?.trim() ?? 'application/octet-stream';
  return { bytes: body.subarray(headerEnd + 4, end), type };
}

function intParam(url, name, fallback) {
  const raw = url.searchParams.get(name);
  if (raw === null) return fallback;
  const n = Number(raw);
  return Number.isSafeInteger(n) ? n : NaN;
}

function replyPieces(text, scripted) {
  // Another module may script the reply (chat.scriptedReply); line breaks stay inside the pieces.
  if (typeof scripted === 'string') return scripted.match(/\S+\s*/g) ?? [scripted];
  const reply = `Du hast geschrieben: „${text.trim().slice(0, 200)}“. Schön, dass du da bist!`;
  return reply.match(/\S+\s*/g) ?? [reply];
}

export function register(api) {
  const { route, socket, send, readJsonBody, scenario, numberSwitch, state, sleep } = api;
  const chat = { sessions: new Map(), currentSessionId: '', revision: 0, boundary: 0, messages: [], activeTurn: null, media: new Map(), warmups: 0 };
  state.chat = chat;
  newSession(chat);
  store(chat, 'qel', 'Hallo! Schön, dich zu sehen.', { mood: 'warm' });

  const pieceMs = numberSwitch(scenario, 'chat-piece-ms') ?? 120;
  const errorSwitch = scenario.get('chat-error');

  function currentMessages() {
    return chat.messages.filter((m) => m.sessionId === chat.currentSessionId);
  }

  route('GET', '/api/history', (req, res, { url }) => {
    // The settings page's system log asks for tagged entries of every session.
    const tag = url.searchParams.get('tag');
    if (tag !== null) {
      send(req, res, 200, { messages: api.state.taggedHistory?.[tag] ?? [] });
      return;
    }
    const limit = Math.min(Math.max(intParam(url, 'limit', 100) || 100, 1), 200);
    const session = chat.sessions.get(chat.currentSessionId);
    send(req, res, 200, {
      messages: currentMessages().slice(-limit).map(wireMessage),
      session_boundary_id: chat.boundary,
      revision: chat.revision,
      chat_session_id: session.id,
      memory_policy: session.memory_policy,
      continued_from_session_id: session.continued_from_session_id,
    });
  });

  route('GET', '/api/history/sessions', (req, res, { url }) => {
    const limit = intParam(url, 'limit', 100);
    const offset = intParam(url, 'offset', 0);
    if (!(limit >= 1 && limit <= 100) || !(offset >= 0)) {
      send(req, res, 422, { detail: 'invalid_paging' });
      return;
    }
    const query = (url.searchParams.get('query') ?? '').toLowerCase();
    const all = [...chat.sessions.values()]
      .filter((s) => !query || s.title.toLowerCase().includes(query))
      .sort((a, b) => b.created_at.localeCompare(a.created_at));
    const page = all.slice(offset, offset + limit);
    send(req, res, 200, {
      sessions: page.map((s) => summary(chat, s)),
      limit,
      offset,
      total: all.length,
      has_more: offset + page.length < all.length,
    });
  });

  route('GET', '/api/history/search', (req, res, { url }) => {
    const query = (url.searchParams.get('query') ?? '').trim();
    const limit = intParam(url, 'limit', 20);
    const offset = intParam(url, 'offset', 0);
    if (query.length < 2 || query.length > 200) {
      send(req, res, 422, { detail: 'invalid_query_length' });
      return;
    }
    const needle = query.toLowerCase();
    const items = [];
    for (const session of chat.sessions.values()) {
      const titleHit = session.title.toLowerCase().includes(needle);
      const matches = chat.messages
        .filter((m) => m.sessionId === session.id && m.content.toLowerCase().includes(needle))
        .slice(0, 2)
        .map((m) => {
          const at = m.content.toLowerCase().indexOf(needle);
          const start = Math.max(0, at - 40);
          return {
            message_id: m.id,
            timestamp: m.timestamp,
            parts: [
              { text: m.content.slice(start, at), mark: false },
              { text: m.content.slice(at, at + query.length), mark: true },
              { text: m.content.slice(at + query.length, at + query.length + 80), mark: false },
            ].filter((p) => p.text),
          };
        });
      if (!titleHit && matches.length === 0) continue;
      items.push({ match_kind: titleHit && matches.length ? 'both' : titleHit ? 'title' : 'content', matches, session: summary(chat, session) });
    }
    const page = items.slice(offset, offset + limit);
    send(req, res, 200, { items: page, index_state: 'ready', has_more: offset + page.length < items.length });
  });

  route('GET', '/api/history/sessions/:id', (req, res, { params, url }) => {
    const session = chat.sessions.get(params.id);
    if (!session) {
      send(req, res, 404, { detail: 'session_not_found' });
      return;
    }
    const limit = Math.min(Math.max(intParam(url, 'limit', 100) || 100, 1), 100);
    const beforeId = intParam(url, 'before_id', Infinity);
    const all = chat.messages.filter((m) => m.sessionId === session.id && m.id < beforeId);
    const page = all.slice(-limit);
    const hasMore = all.length > page.length;
    send(req, res, 200, {
      session: summary(chat, session),
      messages: page.map(wireMessage),
      revision: chat.revision,
      has_more: hasMore,
      next_before_id: hasMore ? page[0].id : null,
    });
  });

  route('PATCH', '/api/history/sessions/:id', async (req, res, { params }) => {
    const session = chat.sessions.get(params.id);
    const body = await readJsonBody(req);
    if (!session || !body || typeof body !== 'object') {
      send(req, res, session ? 400 : 404, { detail: 'invalid_request' });
      return;
    }
    if (typeof body.title === 'string' && body.title.trim()) session.title = body.title.trim().slice(0, 80);
    if (typeof body.pinned === 'boolean') session.pinned = body.pinned;
    send(req, res, 200, { session: summary(chat, session) });
  });

  route('POST', '/api/history/new-session', async (req, res) => {
    const body = await readJsonBody(req);
    if (scenario.has('chat-new-session-busy') || chat.activeTurn) {
      send(req, res, 409, { detail: { code: 'presence_turn_busy' } });
      return;
    }
    const policy = body?.memory_policy === 'no_learning' ? 'no_learning' : 'standard';
    const continued =
      typeof body?.continue_from_session_id === 'string' && chat.sessions.has(body.continue_from_session_id) ? body.continue_from_session_id : null;
    const session = newSession(chat, policy, continued);
    send(req, res, 200, { boundary_id: chat.boundary, chat_session_id: session.id, memory_policy: policy });
  });

  route('POST', '/reactions/:id', async (req, res, { params }) => {
    const message = chat.messages.find((m) => m.id === Number(params.id));
    const body = await readJsonBody(req);
    if (!message || !body || !REACTIONS.has(body.emoji) || typeof body.active !== 'boolean') {
      send(req, res, message ? 400 : 404, { detail: 'invalid_reaction' });
      return;
    }
    message.reactions = message.reactions.filter((e) => e !== body.emoji);
    if (body.active) message.reactions.push(body.emoji);
    send(req, res, 200, { reactions: message.reactions.map((emoji) => ({ emoji })) });
  });

  route('POST', '/api/chat/upload', async (req, res) => {
    const body = await readMultipart(req, MAX_UPLOAD_BYTES);
    if (!body) {
      send(req, res, 413, { detail: 'too_large' });
      return;
    }
    const mediaId = randomUUID();
    const part = filePart(body, req.headers['content-type']);
    if (part) {
      chat.media.set(mediaId, part);
      // Only the newest images are kept.
      if (chat.media.size > MAX_KEPT_MEDIA) chat.media.delete(chat.media.keys().next().value);
    }
    send(req, res, 200, { media_id: mediaId, url: `/api/chat/media/${mediaId}.jpg` });
  });

  route(
    'GET',
    '/api/chat/media/:name',
    (req, res, { params, url }) => {
      if (!api.tokenAdmitted(url.searchParams.get('token') ?? req.headers['x-qel-token'])) return send(req, res, 401, { detail: 'auth_invalid' });
      const media = chat.media.get(params.name.replace(/\.jpg$/, ''));
      if (!media) return send(req, res, 404, { detail: 'Not Found' });
      res.writeHead(200, { 'Content-Type': media.type, 'Content-Length': media.bytes.length, 'Cache-Control': 'no-store' });
      res.end(media.bytes);
    },
    { auth: false },
  );

  if (scenario.has('chat-local-model')) {
    route('GET', '/api/providers/presets', (req, res) =>
      send(req, res, 200, {
        status: { presence: 'ready', chat: 'ready' },
        role_provider: { presence: 'builtin_local', chat: 'builtin_local' },
        apple: null,
        area_status: { chat: { state: 'ready', features: { 'chat.image_input': { state: 'locked' } } } },
        local_context: {},
      }),
    );
  }
  route('POST', '/api/builtin-model/server/warm', (req, res) => {
    chat.warmups += 1;
    send(req, res, 200, { status: 'warming' });
  });
  route('GET', '/_standin/chat', (req, res) => send(req, res, 200, { warmups: chat.warmups }));

  // An automation run's message in the chat and the event that tells the page about it.
  route('POST', '/_standin/chat/deliver', async (req, res) => {
    const body = await readJsonBody(req);
    const text = typeof body?.text === 'string' && body.text.trim() ? body.text : 'Eine Nachricht aus einer Routine.';
    const metadata = { mood: 'warm', proactive: true };
    if (typeof body?.routine_title === 'string') metadata.routine_title = body.routine_title;
    const message = store(chat, 'qel', text, metadata);
    const runId = typeof body?.run_id === 'string' ? body.run_id : randomUUID().replace(/-/g, '');
    const sent = api.emit({
      type: 'automation_delivery',
      receipt_type: 'chat_message',
      run_id: runId,
      dedupe_key: `delivery-${message.id}`,
      receipt_id: message.id,
      user_id: api.user.id,
      edition: api.user.edition,
      companion_id: api.user.companion_id ?? null,
    });
    send(req, res, 200, { message_id: message.id, run_id: runId, sent });
  });

  route('POST', '/stt/transcribe', async (req, res) => {
    await readMultipart(req, MAX_UPLOAD_BYTES);
    const text = scenario.get('chat-transcript') ?? scenario.get('stt');
    const transcript = typeof text === 'string' ? text : 'Hallo aus der Sprachnachricht';
    if (!transcript.trim()) {
      send(req, res, 422, { error: 'empty', detail: { code: 'stt_empty' } });
      return;
    }
    send(req, res, 200, { transcript, truncated: false, limit: 120 });
  });

  socket('/ws/chat', (ws) => {
    let turn = null;
    let started = false;
    const sendJson = (message) => {
      if (ws.readyState === ws.OPEN) ws.send(JSON.stringify(message));
    };
    const finish = () => {
      if (turn && chat.activeTurn === turn) chat.activeTurn = null;
    };
    ws.on('close', finish);

    ws.on('message', async (data, isBinary) => {
      if (isBinary) return;
      let frame;
      try {
        frame = JSON.parse(data.toString('utf8'));
      } catch {
        return;
      }
      if (started) {
        if (frame?.type === 'interrupt' && turn) turn.interrupted = true;
        return;
      }
      started = true;
      const session = chat.sessions.get(chat.currentSessionId);
      const clientTurnId = typeof frame?.client_turn_id === 'string' ? frame.client_turn_id.trim() : '';
      const message = typeof frame?.message === 'string' ? frame.message : '';
      if (!clientTurnId || !message.trim()) {
        sendJson({ type: 'error', code: 'invalid_request', data: 'message and client_turn_id are required' });
        ws.close(1000);
        return;
      }
      if (frame.chat_session_id !== undefined && frame.chat_session_id !== session.id) {
        sendJson({ type: 'error', code: 'chat_session_conflict' });
        ws.close(1000);
        return;
      }
      if (scenario.has('chat-busy') || chat.activeTurn) {
        sendJson({ type: 'busy', code: 'presence_turn_busy', data: 'Presence beantwortet gerade einen anderen Turn.' });
        ws.close(1000);
        return;
      }
      turn = { clientTurnId, interrupted: false };
      chat.activeTurn = turn;
      const sessionKeys = { chat_session_id: session.id, memory_policy: session.memory_policy };
      const userMetadata = { client_turn_id: clientTurnId };
      if (frame.input_modality === 'voice') userMetadata.input_modality = 'voice';
      if (Array.isArray(frame.attachments) && frame.attachments.length) {
        const images = frame.attachments.filter((a) => a?.type === 'image').slice(0, 8);
        if (images.length)
          userMetadata.attachments = images.map((a) => ({ type: 'image', media_id: String(a.media_id), url: `/api/chat/media/${String(a.media_id)}.jpg` }));
      }
      const user = store(chat, 'user', message, userMetadata);
      sendJson({ type: 'accepted', client_turn_id: clientTurnId, user_db_id: user.id, ...sessionKeys });
      sendJson({ type: 'config', tts_streaming: false, sample_rate: 24000, ...sessionKeys });
      if (scenario.has('chat-web-sources')) sendJson({ type: 'search_status', status: 'used' });

      const pieces = replyPieces(message, chat.scriptedReply);
      let streamed = '';
      for (let i = 0; i < pieces.length; i += 1) {
        await sleep(pieceMs);
        if (ws.readyState !== ws.OPEN) return finish();
        if (turn.interrupted) {
          sendJson({ type: 'interrupted', partial_reply: streamed });
          finish();
          return;
        }
        if (i === 1 && errorSwitch !== undefined) {
          const code = typeof errorSwitch === 'string' && errorSwitch ? errorSwitch : 'provider.unavailable';
          const retryAfter = api.numberSwitch(scenario, 'chat-retry-after');
          sendJson({
            type: 'error',
            code,
            data: 'Der Anbieter ist gerade nicht erreichbar.',
            retryable: true,
            ...(code.startsWith('provider.') ? { connection_id: 'openai', role: 'chat' } : {}),
            ...(retryAfter !== undefined ? { retry_after_seconds: retryAfter } : {}),
          });
          finish();
          return;
        }
        if (i === 2 && scenario.has('chat-interrupted')) {
          sendJson({ type: 'interrupted', partial_reply: streamed });
          finish();
          return;
        }
        if (i === 2 && scenario.has('chat-close-early')) {
          finish();
          ws.terminate();
          return;
        }
        streamed += pieces[i];
        sendJson({ type: 'text', data: pieces[i] });
      }
      const replyMetadata = { client_turn_id: clientTurnId, mood: 'warm' };
      if (scenario.has('chat-web-sources')) {
        replyMetadata.web_search = {
          status: 'used',
          kind: 'search',
          sources: [
            { title: 'Beispielquelle', url: 'https://example.com/quelle' },
            { title: 'Verdächtige Quelle', url: 'javascript:alert(document.cookie)' },
          ],
        };
      }
      const reply = scenario.has('chat-unpaired') ? { id: chat.revision + 1000 } : store(chat, 'qel', streamed, replyMetadata);
      finish();
      sendJson({ type: 'done', metadata: { client_turn_id: clientTurnId, db_id: reply.id, ...sessionKeys } });
    });
  });
}
