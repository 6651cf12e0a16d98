// The palette's full-text search, the memory import and the push targets of automation runs. Task
// reminders go out through POST /_standin/emit.
//
// Switches (ORVEL_STANDIN_SCENARIO)
//   search-fail                POST /api/search answers 503
//   search-delay-ms=T          POST /api/search answers after T milliseconds
//   memory-import-no-model     the memory import has no checking model
//   memory-import-stage-lost   the first stage is carried out but answered 502
//
// GET /_standin/search-requests lists the search bodies received; GET /_standin/memory-import lists
// the check and stage bodies.

const NOTES = [
  { id: 'n1', title: 'Ideas for the garden', snippet: 'Plant tomatoes and basil by the fence' },
  { id: 'n2', title: 'Reading list', snippet: 'Novels for the winter holidays' },
];
const TASKS = [{ id: 't1', list: 'active', title: 'Call the plumber' }];
// A journal entry without a title: the palette names it by its date.
const JOURNAL = [{ id: 'j1', date: '2026-03-12', snippet: 'Basil seedlings came up' }];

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
    const journal = JOURNAL.filter((j) => match(j.snippet)).map((j) => ({
      target: { kind: 'journal', view: 'journal', entryId: j.id, entryDate: j.date, templateId: '' },
      title: '',
      title_parts: [],
      snippet_parts: parts(j.snippet, q),
      date: j.date,
      flags: [],
    }));
    for (const [key, hits] of [
      ['notes', notes],
      ['tasks', tasks],
      ['journal', journal],
    ]) {
      if (hits.length === 0 || (wanted && !wanted.includes(key))) continue;
      groups.push({ key, hits: hits.slice(0, limit), has_more: hits.length > limit });
    }
    const answer = { groups, chat_index_state: 'ready', degraded: [] };
    if (!wanted && groups.length > 0) answer.top = { group: groups[0].key, index: 0 };
    return send(req, res, 200, answer);
  });
  route('GET', '/_standin/search-requests', (req, res) => send(req, res, 200, own.searches));

  // Memory import: one companion, a known memory to collide with, receipts by request id.
  const imports = { scope: 'scope-1', revision: 3, checks: [], stages: [], receipts: new Map(), lostOnce: scenario.has('memory-import-stage-lost') };
  const known = ['I enjoy green tea.'];
  route('GET', '/api/memory-import/context', (req, res) =>
    send(req, res, 200, {
      scope_token: imports.scope,
      provider: { revision: imports.revision, available: !scenario.has('memory-import-no-model'), external: false },
      companion_name: 'Dorune',
    }),
  );
  const validRequest = (body) =>
    body &&
    body.scope_token === imports.scope &&
    body.provider_revision === imports.revision &&
    Array.isArray(body.items) &&
    typeof body.source_label === 'string';
  route('POST', '/api/memory-import/check', async (req, res) => {
    const body = await readJsonBody(req);
    if (!validRequest(body)) return send(req, res, 409, { detail: { code: 'scope_changed' } });
    imports.checks.push(body);
    const items = body.items.map((item) => {
      if (known.includes(item.content)) return { client_id: item.client_id, status: 'duplicate' };
      if (/coffee/i.test(item.content)) return { client_id: item.client_id, status: 'conflict', conflict: { content: known[0] } };
      return { client_id: item.client_id, status: 'clear' };
    });
    return send(req, res, 200, { handle: `h-${imports.checks.length}`, expires_at: new Date(Date.now() + 10 * 60_000).toISOString(), items });
  });
  route('POST', '/api/memory-import/stage', async (req, res) => {
    const body = await readJsonBody(req);
    if (!validRequest(body) || typeof body.handle !== 'string' || typeof body.request_id !== 'string')
      return send(req, res, 422, { detail: { code: 'invalid_input' } });
    imports.stages.push(body);
    let receipt = imports.receipts.get(body.request_id);
    if (!receipt) {
      const fresh = body.items.filter((item) => !known.includes(item.content));
      receipt = {
        staged: fresh.length,
        duplicates: body.items.length - fresh.length,
        not_imported: 0,
        candidate_ids: fresh.map((item) => `cand-${item.client_id}`),
      };
      imports.receipts.set(body.request_id, receipt);
      // Staged facts wait in the approvals like every other memory proposal.
      const pending = state.inboxMemory?.candidates;
      if (pending) {
        for (const item of fresh) {
          pending.push({
            id: `cand-${item.client_id}`,
            content: item.content,
            category: item.category,
            importance: 'medium',
            source_kind: 'import',
            source_label: body.source_label,
            import_check_stale: false,
            gate_reason: `Kategorie ${item.category}`,
            created_at: new Date().toISOString(),
            confidence: 1,
          });
        }
      }
    }
    if (imports.lostOnce) {
      imports.lostOnce = false;
      return send(req, res, 502, { detail: 'gateway' });
    }
    return send(req, res, 200, receipt);
  });
  route('GET', '/api/memory-import/receipts/:id', (req, res, { params, url }) => {
    if (url.searchParams.get('scope_token') !== imports.scope) return send(req, res, 409, { detail: { code: 'scope_changed' } });
    const receipt = imports.receipts.get(params.id);
    return receipt ? send(req, res, 200, receipt) : send(req, res, 404, { detail: { code: 'unavailable' } });
  });
  route('GET', '/_standin/memory-import', (req, res) => send(req, res, 200, { checks: imports.checks, stages: imports.stages }));

  // Push targets of automation runs: the run of this id delivered message 1 of this session.
  route('GET', '/api/push/targets/:run', (req, res, { params }) =>
    /^[0-9a-f]{32}$/.test(params.run)
      ? send(req, res, 200, { kind: 'presence', sessionId: '3f2b8c1e-5d4a-4b6c-9e7f-1a2b3c4d5e6f', messageId: 1 })
      : send(req, res, 404, { detail: 'unknown run' }),
  );
  route('GET', '/api/push/targets/:run/notify-authorization', (req, res, { params }) => {
    if (!/^[0-9a-f]{32}$/.test(params.run)) return send(req, res, 404, { detail: 'unknown run' });
    return send(req, res, 204, undefined);
  });
}
