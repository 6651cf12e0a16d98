// What the Presence home view and the send dialog call: the greeting, the open thread, openers, task,
// note and journal creation, task completion and the chat's document reading.
//
// Switches (ORVEL_STANDIN_SCENARIO)
//   presence-resting        the stored greeting is five hours old, so the chat opens on its home view
//   presence-reply=markdown the companion answers with Markdown: a heading, a list, a table and a diagram
//   presence-opener-claimed every opener claim answers 409
//   presence-task-status    POST /tasks answers {status: "ok"} instead of {}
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

const OPENERS = [
  { id: 'o1', text: 'Was hat dich heute überrascht?' },
  { id: 'o2', text: 'Worauf freust du dich diese Woche?' },
];

export function register(api) {
  const { route, send, readJsonBody, scenario, state } = api;
  const made = { tasks: [], notes: [], journal: [], claims: [] };
  state.presenceViews = made;

  if (scenario.has('presence-resting') && state.chat) {
    const old = new Date(Date.now() - 5 * 60 * 60 * 1000).toISOString();
    for (const message of state.chat.messages) message.timestamp = old;
  }
  if (scenario.get('presence-reply') === 'markdown' && state.chat) state.chat.scriptedReply = MARKDOWN_REPLY;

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
  route('GET', '/_standin/presence-views', (req, res) => send(req, res, 200, made));
}
