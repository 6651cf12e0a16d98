// What the Presence home view and the send dialog call: the greeting, the open thread, openers, task,
// note and journal creation, task completion and the chat's document reading.
//
// Switches (ORVEL_STANDIN_SCENARIO)
//   presence-resting        the stored greeting is a day old, so the chat opens on its home view (also
//                           for a page whose clock a test has set to another hour of the day)
//   presence-reply=markdown the companion answers with Markdown: a heading, a list, a table and a diagram
//   presence-reply=formula  the companion answers with an inline and a displayed formula, and a price
//   presence-opener-claimed every opener claim answers 409
//   presence-task-status    POST /tasks answers {status: "ok"} instead of {}
//   presence-task-error     POST /tasks answers {error: "vault_unavailable"} and stores nothing
//   voice-hard-end-s=N      a voice session ends N seconds after it starts (default 1500)
//
// POST /api/bookmarks/capture keeps a message in the bookmarks. POST /api/chat/document reads a plain-text document. Voice sessions: POST /api/presence/voice/session, .../<id>/heartbeat, .../<id>/turn (stores the
// transcripts in the chat history), .../<id>/end. The token is a placeholder: the live service itself
// is not reachable from here.
//
// GET /_standin/presence-views lists what was created (tasks, notes, journal entries, claims).

const MARKDOWN_REPLY = [
  '## Plan für heute',
  '',
  'Hier ist **das Wichtigste** mit `Code` und *Betonung*:',
  '',
  '- Einkaufen gehen',
  '- Den Klempner anrufen',
  '',
  '| Zeit | Was |',
  '| --- | --- |',
  '| 09:00 | Team |',
  '',
  '```mermaid',
  'graph TD',
  '  A[Start] --> B[Ziel]',
  '```',
].join('\n');

const FORMULA_REPLY = [
  'Die Fläche eines Kreises ist $A = \\pi r^2$, das kostet dich $5 und $6 nicht.',
  '',
  '$$',
  '\\int_0^1 x^2\\,dx = \\frac{1}{3}',
  '$$',
].join('\n');

const OPENERS = [
  { id: 'o1', text: 'Was hat dich heute überrascht?' },
  { id: 'o2', text: 'Worauf freust du dich diese Woche?' },
];

export function register(api) {
  const { route, send, readJsonBody, scenario, state } = api;
  const made = { tasks: [], notes: [], journal: [], claims: [] };
  state.presenceViews = made;

  if (scenario.has('presence-resting') && state.chat) {
    const old = new Date(Date.now() - 24 * 60 * 60 * 1000).toISOString();
    for (const message of state.chat.messages) message.timestamp = old;
  }
  if (scenario.get('presence-reply') === 'markdown' && state.chat) state.chat.scriptedReply = MARKDOWN_REPLY;
  if (scenario.get('presence-reply') === 'formula' && state.chat) state.chat.scriptedReply = FORMULA_REPLY;

  route('GET', '/dashboard/greeting', (req, res) => send(req, res, 200, { greeting: 'Schön, dass du wieder da bist.' }));
  route('GET', '/dashboard/open-thread', (req, res) => send(req, res, 200, { thread: { topic: 'Der Umzug im Frühling' } }));
  let openerIndex = 0;
  route('GET', '/openers/random', (req, res) => send(req, res, 200, OPENERS[openerIndex++ % OPENERS.length]));
  route('POST', '/openers/claim', async (req, res) => {
    const body = await readJsonBody(req);
    if (scenario.has('presence-opener-claimed')) return send(req, res, 409, { detail: { code: 'opener_claimed' } });
    made.claims.push(body?.id);
    send(req, res, 200, { ok: true });
  });

  route('POST', '/tasks', async (req, res) => {
    const body = await readJsonBody(req);
    const content = typeof body?.content === 'string' ? body.content.trim() : '';
    if (!content) return send(req, res, 422, { error: 'content_required' });
    if (scenario.has('presence-task-error')) return send(req, res, 200, { error: 'vault_unavailable' });
    const existing = body.task_id ? made.tasks.find((task) => task.task_id === body.task_id) : null;
    if (!existing) made.tasks.push({ ...body, id: `t${made.tasks.length + 100}` });
    send(req, res, 200, scenario.has('presence-task-status') ? { status: 'ok' } : {});
  });
  route('POST', '/tasks/complete', async (req, res) => {
    const body = await readJsonBody(req);
    send(req, res, 200, { status: body?.id === 'gone' ? 'not_found' : 'ok' });
  });
  route('POST', '/tasks/uncomplete', async (req, res) => {
    await readJsonBody(req);
    send(req, res, 200, { status: 'ok' });
  });
  route('POST', '/api/notes', async (req, res) => {
    const body = await readJsonBody(req);
    const existing = made.notes.find((note) => note.note_id && note.note_id === body?.note_id);
    if (existing) return send(req, res, 200, { id: existing.id, title: existing.title, existed: true });
    const note = { ...body, id: `n${made.notes.length + 100}` };
    made.notes.push(note);
    send(req, res, 200, { id: note.id, title: note.title, existed: false });
  });
  route('POST', '/api/journal/entries', async (req, res) => {
    const body = await readJsonBody(req);
    const key = req.headers['idempotency-key'];
    const existing = key && made.journal.find((entry) => entry.key === key);
    if (existing) return send(req, res, 200, { id: existing.id, existed: true });
    const entry = { ...body, key, id: `j${made.journal.length + 100}` };
    made.journal.push(entry);
    send(req, res, 200, { id: entry.id, existed: false });
  });
  const voices = new Map();
  made.voice = [];
  route('POST', '/api/presence/voice/session', async (req, res) => {
    const body = await readJsonBody(req);
    const chat = state.chat;
    const id = typeof body?.voice_session_id === 'string' ? body.voice_session_id : '';
    if (!/^pv-[0-9a-f-]{36}$/i.test(id)) return send(req, res, 422, { detail: { code: 'voice_session_invalid' } });
    if (!chat || body.chat_session_id !== chat.currentSessionId) return send(req, res, 409, { detail: { code: 'chat_session_conflict' } });
    const session = chat.sessions.get(chat.currentSessionId);
    const hardEndS = api.numberSwitch(scenario, 'voice-hard-end-s') ?? 1500;
    voices.set(id, { turns: [], ended: null });
    send(req, res, 200, {
      voice_session_id: id,
      model: 'gemini-3.1-flash-live-preview',
      ephemeral_token: 'auth_tokens/standin-not-a-real-token',
      voice: 'Kore',
      hard_end_at: new Date(Date.now() + hardEndS * 1000).toISOString(),
      initial_history: chat.messages
        .filter((m) => m.sessionId === chat.currentSessionId)
        .slice(-10)
        .map((m) => ({ role: m.sender === 'user' ? 'user' : 'model', parts: [{ text: m.content }] })),
      chat_session_id: session.id,
      memory_policy: session.memory_policy,
    });
  });
  route('POST', '/api/presence/voice/session/:id/heartbeat', async (req, res, { params }) => {
    await readJsonBody(req);
    if (!voices.has(params.id)) return send(req, res, 404, { detail: { code: 'voice_session_not_found' } });
    send(req, res, 200, { ok: true });
  });
  route('POST', '/api/presence/voice/session/:id/turn', async (req, res, { params }) => {
    const body = await readJsonBody(req);
    const voice = voices.get(params.id);
    if (!voice || voice.ended) return send(req, res, 404, { detail: { code: 'voice_session_not_found' } });
    const chat = state.chat;
    const meta = { voice_transport: 'realtime', voice_session_id: params.id, voice_turn_status: body?.voice_turn_status };
    const push = (sender, content) => {
      chat.revision += 1;
      chat.messages.push({
        id: chat.revision,
        sessionId: chat.currentSessionId,
        sender,
        timestamp: new Date().toISOString(),
        content,
        metadata: meta,
        reactions: [],
      });
    };
    if (!voice.turns.includes(body?.turn_index)) {
      voice.turns.push(body?.turn_index);
      push('user', String(body?.user_transcript ?? ''));
      if (body?.qel_transcript) push('qel', String(body.qel_transcript));
    }
    made.voice.push({ id: params.id, ...body });
    send(req, res, 200, { proposal_receipts: [], proposal_errors: [] });
  });
  route('POST', '/api/presence/voice/session/:id/end', async (req, res, { params }) => {
    const body = await readJsonBody(req);
    const voice = voices.get(params.id);
    if (!voice) return send(req, res, 404, { detail: { code: 'voice_session_not_found' } });
    voice.ended = body?.reason ?? 'user_ended';
    send(req, res, 200, { ok: true });
  });

  // The chat's document reading: the first file part's bytes as text (plain-text documents only here).
  route('POST', '/api/chat/document', async (req, res) => {
    const chunks = [];
    let size = 0;
    for await (const chunk of req) {
      size += chunk.length;
      if (size > 11 << 20) return send(req, res, 413, { detail: { code: 'document_too_large' } });
      chunks.push(chunk);
    }
    const body = Buffer.concat(chunks).toString('utf8');
    const boundary = /boundary=(.+)$/.exec(req.headers['content-type'] ?? '')?.[1];
    const part = boundary ? body.split(`--${boundary}`).find((p) => /name="file"/.test(p)) : null;
    if (!part) return send(req, res, 422, { detail: { code: 'document_failed' } });
    const name = /filename="([^"]*)"/.exec(part)?.[1] ?? 'document.txt';
    const text = part.slice(part.indexOf('\r\n\r\n') + 4).replace(/\r\n$/, '');
    if (!text.trim()) return send(req, res, 422, { code: 'document_text_empty' });
    made.documents = [...(made.documents ?? []), name];
    send(req, res, 200, { name, text: text.slice(0, 20000), truncated: text.length > 20000 });
  });

  // The bookmarks' message capture: each web address becomes a bookmark, a message without one is kept whole.
  made.bookmarks = [];
  route('POST', '/api/bookmarks/capture', async (req, res) => {
    const body = await readJsonBody(req);
    const text = typeof body?.text === 'string' ? body.text : '';
    if (!text.trim()) return send(req, res, 422, { detail: { code: 'capture_empty' } });
    const urls = text.match(/https?:\/\/\S+/g) ?? [];
    const items = (urls.length ? urls : [text.slice(0, 80)]).map((title, i) => ({ id: `b${made.bookmarks.length + i + 100}`, title }));
    made.bookmarks.push(...items);
    send(req, res, 200, { items, failed: [] });
  });

  route('GET', '/_standin/presence-views', (req, res) => send(req, res, 200, made));
}
