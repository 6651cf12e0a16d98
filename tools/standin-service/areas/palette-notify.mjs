// The palette's full-text search. Task reminders go out through POST /_standin/emit.
//
// Switches (ORVEL_STANDIN_SCENARIO)
//   search-fail                POST /api/search answers 503
//   search-delay-ms=T          POST /api/search answers after T milliseconds
//
// GET /_standin/search-requests lists the search bodies received.

const NOTES = [
  { id: 'n1', title: 'Ideas for the garden', snippet: 'Plant tomatoes and basil by the fence' },
  { id: 'n2', title: 'Reading list', snippet: 'Novels for the winter holidays' },
];
const TASKS = [{ id: 't1', list: 'active', title: 'Call the plumber' }];

function parts(text, query) {
  const at = text.toLowerCase().indexOf(query.toLowerCase());
  if (!query || at < 0) return [{ text, mark: false }];
  return [
    { text: text.slice(0, at), mark: false },
    { text: text.slice(at, at + query.length), mark: true },
    { text: text.slice(at + query.length), mark: false },
  ].filter((p) => p.text !== '');
}

export function register(api) {
  const { route, send, readJsonBody, scenario, numberSwitch, state, sleep } = api;
  state.paletteNotify = { searches: [] };
  const own = state.paletteNotify;

  route('POST', '/api/search', async (req, res) => {
    const body = await readJsonBody(req);
    if (!body || typeof body.q !== 'string') return send(req, res, 422, { detail: 'q required' });
    own.searches.push(body);
    const delay = numberSwitch(scenario, 'search-delay-ms');
    if (delay) await sleep(delay);
    if (scenario.has('search-fail')) return send(req, res, 503, { detail: 'search_unavailable' });
    const q = body.q.trim();
    const limit = Number.isInteger(body.limit) ? body.limit : 5;
    const wanted = Array.isArray(body.groups) ? body.groups : null;
    const match = (text) => text.toLowerCase().includes(q.toLowerCase());
    const groups = [];
    const notes = NOTES.filter((n) => match(n.title) || match(n.snippet)).map((n) => ({
      target: { kind: 'note', view: 'notes', noteId: n.id },
      title: n.title,
      title_parts: parts(n.title, q),
      snippet_parts: parts(n.snippet, q),
      date: '2026-03-14T10:00:00Z',
      flags: [],
    }));
    const tasks = TASKS.filter((t) => match(t.title)).map((t) => ({
      target: { kind: 'task', view: 'notes', taskId: t.id, list: t.list },
      title: t.title,
      title_parts: parts(t.title, q),
      snippet_parts: [],
      flags: [],
    }));
    for (const [key, hits] of [['notes', notes], ['tasks', tasks]]) {
      if (hits.length === 0 || (wanted && !wanted.includes(key))) continue;
      groups.push({ key, hits: hits.slice(0, limit), has_more: hits.length > limit });
    }
    const answer = { groups, chat_index_state: 'ready', degraded: [] };
    if (!wanted && groups.length > 0) answer.top = { group: groups[0].key, index: 0 };
    return send(req, res, 200, answer);
  });
  route('GET', '/_standin/search-requests', (req, res) => send(req, res, 200, own.searches));
}
