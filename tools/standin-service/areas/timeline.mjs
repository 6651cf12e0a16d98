// The memory timeline (/api/pallu/...): moments anchored on stored chat messages, topics, drafts from a
// local scan, and removal in two steps with a short-lived receipt.
//
// Switches (ORVEL_STANDIN_SCENARIO)
//   pallu-off            the scan status reports mode "off" (the area is read-only)
//   pallu-empty          no moments, drafts or topics at start
// Test controls
//   GET /_standin/pallu  { entries, requests }: every stored entry and the writes received, oldest first

import { randomBytes, randomUUID } from 'node:crypto';

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const RECEIPT_MS = 5 * 60_000;

function seed(sessionId) {
  const topic = (id, label) => ({ id, label });
  const topics = [topic('5b7c2f3e-1a4d-4e8b-9c6f-0d1e2f3a4b5c', 'Home'), topic('6c8d3f4e-2b5e-4f9c-8d7a-1e2f3a4b5c6d', 'Music')];
  const entry = (id, over) => ({
    id,
    kind: 'moment',
    state: 'visible',
    perspective: 'shared',
    proposed_by: 'user',
    title: '',
    shared_summary: null,
    companion_note: null,
    occurred_at: '2026-11-30T18:00:00Z',
    recall_policy: 'never',
    highlighted: false,
    topics: [],
    artifacts: [],
    source: { session_id: sessionId, message_ids: [1], available: true },
    ...over,
  });
  const entries = [
    entry('1f0e4c2a-7b3d-4a5e-8f6a-9b0c1d2e3f4a', {
      title: 'The first walk by the river',
      shared_summary: 'We talked about home while the sun went down.\nIt felt calm.',
      recall_policy: 'presence',
      highlighted: true,
      topics: [topics[0]],
      artifacts: [{ kind: 'link', url: 'https://example.org/river-walk', label: 'River walk map' }],
    }),
    entry('2a1f5d3b-8c4e-4b6f-9a7b-0c1d2e3f4a5b', {
      title: 'A song for rainy days',
      perspective: 'user',
      occurred_at: '2026-11-12T09:30:00Z',
      topics: [topics[1]],
    }),
    entry('3b2a6e4c-9d5f-4c7a-8b8c-1d2e3f4a5b6c', {
      title: 'Lumen noticed the new routine',
      perspective: 'companion',
      proposed_by: 'companion',
      occurred_at: '2026-10-03T20:15:00Z',
      companion_note: 'You sounded lighter after the morning walks.',
      source: { session_id: sessionId, message_ids: [1], available: false },
    }),
    entry('4c3b7f5d-0e6a-4d8b-9c9d-2e3f4a5b6c7d', {
      title: 'An old argument',
      state: 'hidden',
      occurred_at: '2026-09-20T12:00:00Z',
    }),
  ];
  const drafts = [
    entry('7f6e0a8b-3c9d-4f1e-8a2b-5c6d7e8f9a0b', {
      kind: 'artifact',
      state: 'candidate',
      perspective: 'unresolved',
      proposed_by: 'extractor',
      title: 'A shared link about birds',
      occurred_at: '2026-12-01T08:00:00Z',
      artifacts: [{ kind: 'link', url: 'https://example.org/birds', label: null }],
    }),
  ];
  return { topics, entries: [...entries, ...drafts] };
}

export function register(api) {
  const { route, send, readJsonBody, scenario, state } = api;
  const sessionId = state.chat?.currentSessionId && UUID.test(state.chat.currentSessionId) ? state.chat.currentSessionId : randomUUID();
  const start = scenario.has('pallu-empty') ? { topics: [], entries: [] } : seed(sessionId);
  const s = (state.pallu = {
    topics: start.topics,
    entries: new Map(start.entries.map((e) => [e.id, e])),
    receipts: new Map(),
    requests: [],
    live: { initialized: false, through_message_id: 0, extractor_version: 'standin-1' },
    backfill: { state: 'idle', paused: false, through_message_id: 0, target_message_id: null },
    scanned: false,
  });
  const mode = scenario.has('pallu-off') ? 'off' : 'manual';
  const status = () => ({ mode, live: { ...s.live }, backfill: { ...s.backfill } });
  const detail = (req, res, code, text) => send(req, res, code, { detail: text });
  const newest = (a, b) => (a.occurred_at === b.occurred_at ? (a.id < b.id ? 1 : -1) : Date.parse(b.occurred_at) - Date.parse(a.occurred_at));

  function page(url, wanted) {
    const limit = Number(url.searchParams.get('limit') ?? 30);
    if (!Number.isSafeInteger(limit) || limit < 1 || limit > 30) return null;
    const topicId = url.searchParams.get('topic_id');
    const offset = Number((url.searchParams.get('before') ?? 'o:0').slice(2)) || 0;
    const all = [...s.entries.values()].filter((e) => wanted(e) && (!topicId || e.topics.some((t) => t.id === topicId))).sort(newest);
    const entries = all.slice(offset, offset + limit);
    return { entries, next_cursor: offset + limit < all.length ? `o:${offset + limit}` : null };
  }

  route('GET', '/_standin/pallu', (req, res) => send(req, res, 200, { entries: [...s.entries.values()], requests: s.requests }));

  route('GET', '/api/pallu/scan/status', (req, res) => send(req, res, 200, status()));
  route('GET', '/api/pallu/timeline', (req, res, { url }) => {
    const view = url.searchParams.get('state') ?? 'visible';
    const answer = page(url, (e) => e.state === view);
    return answer ? send(req, res, 200, answer) : detail(req, res, 422, 'invalid_limit');
  });
  route('GET', '/api/pallu/candidates', (req, res, { url }) => {
    const answer = page(url, (e) => e.state === 'candidate');
    return answer ? send(req, res, 200, answer) : detail(req, res, 422, 'invalid_limit');
  });
  route('GET', '/api/pallu/topics', (req, res) => send(req, res, 200, { topics: s.topics }));
  route('POST', '/api/pallu/topics', async (req, res) => {
    const body = (await readJsonBody(req)) ?? {};
    const label = typeof body.label === 'string' ? body.label.trim() : '';
    if (!label) return detail(req, res, 422, 'Ein Thema braucht eine Bezeichnung.');
    const existing = s.topics.find((t) => t.label.toLowerCase() === label.toLowerCase());
    const topic = existing ?? { id: randomUUID(), label };
    if (!existing) s.topics.push(topic);
    s.requests.push({ op: 'topic', body });
    send(req, res, 200, { topic });
  });

  const topicsOf = (ids) => (Array.isArray(ids) ? ids.map((id) => s.topics.find((t) => t.id === id)).filter(Boolean) : []);

  route('POST', '/api/pallu/entries', async (req, res) => {
    const body = (await readJsonBody(req)) ?? {};
    s.requests.push({ op: 'create', body });
    if (mode === 'off') return detail(req, res, 409, 'Pallu ist aus.');
    const ids = Array.isArray(body.source_message_ids) ? body.source_message_ids : [];
    const messages = ids.map((id) => state.chat?.messages.find((m) => m.id === id));
    if (!ids.length || messages.some((m) => !m)) return detail(req, res, 404, 'Die Quelle ist nicht gespeichert.');
    const links = messages.flatMap((m) => m.content.match(/https?:\/\/\S+/g) ?? []).slice(0, 24);
    const entry = {
      id: randomUUID(),
      kind: body.kind ?? 'moment',
      state: 'visible',
      perspective: body.perspective,
      proposed_by: 'user',
      title: body.title,
      shared_summary: body.shared_summary ?? null,
      companion_note: null,
      occurred_at: messages[messages.length - 1].timestamp,
      recall_policy: body.recall_policy,
      highlighted: body.highlighted === true,
      topics: topicsOf(body.topic_ids),
      artifacts: links.map((url) => ({ kind: 'link', url, label: null })),
      source: { session_id: messages[0].sessionId, message_ids: ids, available: true },
    };
    s.entries.set(entry.id, entry);
    send(req, res, 200, { entry });
  });

  function withEntry(handler) {
    return async (req, res, ctx) => {
      const entry = s.entries.get(ctx.params.id);
      if (!entry) return detail(req, res, 404, 'Der Pallu-Eintrag wurde nicht gefunden.');
      if (mode === 'off') return detail(req, res, 409, 'Pallu ist aus.');
      return handler(req, res, entry, ctx);
    };
  }

  route(
    'PATCH',
    '/api/pallu/entries/:id',
    withEntry(async (req, res, entry) => {
      const body = (await readJsonBody(req)) ?? {};
      s.requests.push({ op: 'update', id: entry.id, body });
      for (const key of ['title', 'shared_summary', 'perspective', 'recall_policy', 'highlighted']) {
        if (key in body) entry[key] = body[key];
      }
      if ('topic_ids' in body) entry.topics = topicsOf(body.topic_ids);
      if (entry.recall_policy === 'presence' && !entry.shared_summary) return detail(req, res, 422, 'Recall braucht eine Bedeutung.');
      send(req, res, 200, { entry });
    }),
  );

  const moves = { confirm: 'visible', hide: 'hidden', restore: 'visible', later: 'candidate' };
  route(
    'POST',
    /^\/api\/pallu\/entries\/(?<id>[^/]+)\/(?<op>confirm|hide|restore|later)$/,
    withEntry((req, res, entry, { params }) => {
      s.requests.push({ op: params.op, id: entry.id });
      entry.state = moves[params.op];
      if (params.op === 'confirm' && entry.perspective === 'unresolved') entry.perspective = 'shared';
      send(req, res, 200, { entry });
    }),
  );
  route(
    'POST',
    '/api/pallu/entries/:id/dismiss',
    withEntry((req, res, entry) => {
      s.requests.push({ op: 'dismiss', id: entry.id });
      s.entries.delete(entry.id);
      send(req, res, 200, { discarded: true, id: entry.id });
    }),
  );

  route(
    'POST',
    '/api/pallu/entries/:id/forget/preview',
    withEntry((req, res, entry) => {
      const receipt = {
        entry_id: entry.id,
        counts: {
          pallu_entries: 1,
          pallu_entry_topics: entry.topics.length,
          memories: entry.recall_policy === 'presence' ? 1 : 0,
          vectors: 2,
          legacy_index: 1,
        },
        operation_id: randomBytes(16).toString('hex'),
        confirmation_token: randomBytes(24).toString('base64url'),
        expires_at: new Date(Date.now() + RECEIPT_MS).toISOString(),
        retained_source: true,
      };
      s.receipts.set(receipt.operation_id, receipt);
      send(req, res, 200, receipt);
    }),
  );
  route(
    'POST',
    '/api/pallu/entries/:id/forget/confirm',
    withEntry(async (req, res, entry) => {
      const body = (await readJsonBody(req)) ?? {};
      s.requests.push({ op: 'forget', id: entry.id, body });
      const receipt = s.receipts.get(body.operation_id);
      if (!receipt || receipt.entry_id !== entry.id || receipt.confirmation_token !== body.confirmation_token || Date.parse(receipt.expires_at) < Date.now()) {
        return detail(req, res, 409, 'Der Löschbeleg ist ungültig oder abgelaufen.');
      }
      s.receipts.delete(body.operation_id);
      s.entries.delete(entry.id);
      send(req, res, 204);
    }),
  );

  const result = (statusText, scanned, created) => ({ status: statusText, ...status(), scanned, created });

  route('POST', '/api/pallu/scan/artifacts', (req, res) => {
    if (mode === 'off') return detail(req, res, 409, 'Pallu ist aus.');
    if (!s.live.initialized) {
      s.live = { ...s.live, initialized: true, through_message_id: state.chat?.revision ?? 0, last_success_at: new Date().toISOString() };
      return send(req, res, 200, result('initialized', 0, 0));
    }
    let created = 0;
    if (!s.scanned) {
      s.scanned = true;
      const draft = {
        ...[...s.entries.values()][0],
        id: randomUUID(),
        kind: 'artifact',
        state: 'candidate',
        perspective: 'unresolved',
        proposed_by: 'extractor',
        title: 'A photo from the market',
        shared_summary: null,
        companion_note: null,
        highlighted: false,
        topics: [],
        occurred_at: new Date().toISOString(),
        artifacts: [{ kind: 'link', url: 'https://example.org/market', label: 'Market' }],
        source: { session_id: sessionId, message_ids: [1], available: true },
      };
      s.entries.set(draft.id, draft);
      created = 1;
    }
    send(req, res, 200, result('ok', 3, created));
  });
  route('POST', '/api/pallu/scan/backfill', (req, res) => {
    if (mode === 'off') return detail(req, res, 409, 'Pallu ist aus.');
    const b = s.backfill;
    const target = b.target_message_id ?? 40;
    const through = Math.min(target, b.through_message_id + 20);
    const done = through >= target;
    s.backfill = { state: done ? 'done' : 'running', paused: false, through_message_id: through, target_message_id: target };
    send(req, res, 200, result(done ? 'done' : 'ok', 20, 0));
  });
  route('POST', '/api/pallu/scan/pause', (req, res) => {
    if (mode === 'off') return detail(req, res, 409, 'Pallu ist aus.');
    if (s.backfill.state !== 'running') return detail(req, res, 409, 'Es läuft keine Verlaufsprüfung.');
    s.backfill = { ...s.backfill, state: 'paused', paused: true };
    send(req, res, 200, result('paused', 0, 0));
  });
}
