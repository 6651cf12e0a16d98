// The inbox of drafts and the memory facts, with state: every draft carries a revision and a digest
// that go stale when a second writer changes it; facts can be forgotten in two steps and restored.
//
// Switches (ORVEL_STANDIN_SCENARIO)
//   inbox-count=N              the summary answers N instead of the number of open drafts
//   inbox-fail=OP              OP ("confirm", "reject", "retry", "save") fails with "target_write_failed"
//   memory-fail                GET /memory/summary answers 500
//   balance-limit=N            the model router balance has that limit (default 20; remaining 12.34)
//   approvals-more             the approvals also hold task suggestions, handoff ideas, automatic
//                              corrections, style suggestions and an imported candidate that needs a check
//   learnings-limit            accepting a style suggestion answers 409 "limit_reached"
// Test controls
//   POST /_standin/inbox/touch/{id}      a second writer edits the draft (revision + 1, new digest)
//   GET  /_standin/inbox/requests        the mutations received, oldest first
//   POST /_standin/inbox/add-routine     adds a pending routine draft
//   POST /_standin/inbox/add-odd         adds drafts of a type (and a status) the screen does not know
//   POST /_standin/memory/facts/{id}     {content}: the stored fact changes; a proposal that contradicts
//                                        it answers its next decision with "conflict_target_stale"

import { createHash, randomUUID } from 'node:crypto';

const digestOf = (p) => createHash('sha256').update(JSON.stringify(p.payload)).digest('hex').slice(0, 16);

function seedProposals() {
  const at = '2026-12-01T10:00:00Z';
  const list = [
    {
      id: 'task-1',
      proposal_type: 'task',
      status: 'pending',
      source_kind: 'presence_text',
      source_target: { session_id: 's1', message_id: 4 },
      payload: {
        content: 'Call the dentist',
        description: 'Ask about the new date',
        due_date: '2026-12-20',
        due_time: '09:30',
        priority: 'high',
        list: 'active',
      },
    },
    {
      id: 'note-1',
      proposal_type: 'note',
      status: 'pending',
      source_kind: 'presence_voice',
      payload: { title: 'Gift ideas', content: 'A book on birds', note_type: 'note', labels: ['family'] },
    },
    {
      id: 'mail-1',
      proposal_type: 'mail.compose.create_draft',
      status: 'executing',
      source_kind: 'presence_text',
      payload: { account: 'home', to: 'anna@example.org', subject: 'Saturday', body: 'See you at ten.' },
    },
    {
      id: 'cal-1',
      proposal_type: 'calendar.event.create_draft',
      status: 'done',
      source_kind: 'presence_text',
      result_kind: 'calendar',
      result_ref: 'Team dinner',
      payload: {
        title: 'Team dinner',
        all_day: false,
        start_local: '2026-12-18T19:00',
        end_local: '2026-12-18T21:00',
        timezone: 'Europe/Berlin',
        location: 'Harbour',
      },
    },
    {
      id: 'doc-1',
      proposal_type: 'documents.file.create_draft',
      status: 'rejected',
      source_kind: 'presence_text',
      error_code: 'target_conflict',
      payload: { filename: 'plan.md', folder: '', content: '# Plan' },
    },
  ];
  return new Map(list.map((p) => [p.id, { revision: 1, updated_at: at, ...p, digest: digestOf(p) }]));
}

function seedMemory() {
  const m = (id, content, category, importance, extra = {}) => ({
    id,
    content,
    category,
    importance,
    source: 'manual',
    created_at: '2026-11-02T08:00:00Z',
    status: 'active',
    ...extra,
  });
  return {
    active: [
      m('m-name', 'Prefers to be called Sam', 'identity', 'critical'),
      m('m-coffee', 'Drinks coffee without sugar', 'preferences', 'medium', {
        source: 'import',
        provenance: { source_kind: 'import', revision: 2, logical_id: 'imp-7', recorded_at: '2026-10-12T09:00:00Z' },
      }),
      m('m-hike', 'Went hiking in the Alps in September', 'moments', 'high', { source: 'dreamed' }),
    ],
    history: [
      m('h-city', 'Lives in Hamburg', 'identity', 'medium', { status: 'expired', valid_until: '2026-06-30' }),
      m('h-tea', 'Likes green tea', 'preferences', 'low', { status: 'superseded' }),
    ],
  };
}

export function register(api) {
  const { route, send, readJsonBody, scenario, numberSwitch, state } = api;
  const s = (state.inboxMemory = { proposals: seedProposals(), requests: [], memory: seedMemory(), forget: new Map() });
  const failOp = typeof scenario.get('inbox-fail') === 'string' ? scenario.get('inbox-fail') : null;
  const fixedCount = numberSwitch(scenario, 'inbox-count');
  const fail = (req, res, status, code) => send(req, res, status, { detail: { code } });
  const open = (p) => p.status === 'pending' || p.status === 'failed';

  route('GET', '/api/runek/inbox/summary', (req, res) => send(req, res, 200, { attention_count: fixedCount ?? [...s.proposals.values()].filter(open).length }));
  route('GET', '/api/runek/inbox', (req, res, { url }) => {
    const history = url.searchParams.get('bucket') === 'history';
    const items = [...s.proposals.values()].filter((p) =>
      history ? p.status === 'done' || p.status === 'rejected' : p.status !== 'done' && p.status !== 'rejected',
    );
    send(req, res, 200, { items, timezone: 'Europe/Berlin' });
  });
  route('GET', '/api/runek/inbox/proposal/:id', (req, res, { params }) => {
    const p = s.proposals.get(params.id);
    return p ? send(req, res, 200, p) : fail(req, res, 404, 'proposal_not_found');
  });

  // Every write names the revision and digest it saw; anything else is a stale write.
  async function mutate(req, res, id, op, apply) {
    const p = s.proposals.get(id);
    if (!p) return fail(req, res, 404, 'proposal_not_found');
    const body = (await readJsonBody(req)) ?? {};
    s.requests.push({ op, id, body });
    if (body.revision !== p.revision || body.digest !== p.digest) return fail(req, res, 409, 'proposal_stale');
    if (failOp === op) return fail(req, res, 422, 'target_write_failed');
    const error = apply(p, body);
    if (error) return fail(req, res, 422, error);
    p.revision += 1;
    p.digest = digestOf(p);
    p.updated_at = new Date().toISOString();
    send(req, res, 200, p);
  }
  const RESULT = {
    task: 'task',
    note: 'note',
    'calendar.event.create_draft': 'calendar',
    'journal.entry.create_draft': 'journal',
    'documents.file.create_draft': 'document',
    'media.library.feedback': 'media',
    'routine.create_draft': 'routine',
  };
  const carryOut = (p) => {
    if (p.proposal_type === 'mail.compose.create_draft') return 'target_unavailable';
    if (p.proposal_type === 'routine.create_draft') {
      const made = state.runek?.createRoutine?.(p.payload, 'Europe/Berlin');
      if (!made) return 'target_unavailable';
      if (made.error) return made.error;
    }
    p.status = 'done';
    p.result_kind = RESULT[p.proposal_type] ?? null;
    p.result_ref = p.payload.title || p.payload.content || p.payload.filename || p.id;
    return null;
  };
  route('POST', '/api/runek/proposals/:id/confirm', (req, res, { params }) =>
    mutate(req, res, params.id, 'confirm', (p) => (p.status === 'pending' ? carryOut(p) : 'payload_invalid')),
  );
  route('POST', '/api/runek/proposals/:id/retry', (req, res, { params }) =>
    mutate(req, res, params.id, 'retry', (p) => (p.status === 'failed' ? carryOut(p) : 'payload_invalid')),
  );
  route('POST', '/api/runek/proposals/:id/reject', (req, res, { params }) =>
    mutate(req, res, params.id, 'reject', (p) => {
      if (p.status !== 'pending' && p.status !== 'failed') return 'payload_invalid';
      p.status = 'rejected';
      return null;
    }),
  );
  route('PATCH', '/api/runek/proposals/:id', (req, res, { params }) =>
    mutate(req, res, params.id, 'save', (p, body) => {
      if (p.status !== 'pending') return 'payload_invalid';
      if (!body.payload || typeof body.payload !== 'object' || Array.isArray(body.payload)) return 'payload_invalid';
      p.payload = body.payload;
      return null;
    }),
  );
  route('GET', '/api/runek/proposals/:id/calendar.ics', (req, res, { params }) => {
    const p = s.proposals.get(params.id);
    if (!p || p.proposal_type !== 'calendar.event.create_draft' || p.status !== 'done') return fail(req, res, 404, 'proposal_not_found');
    const stamp = (v) => String(v ?? '').replace(/[-:]/g, '');
    const ics = [
      'BEGIN:VCALENDAR',
      'VERSION:2.0',
      'PRODID:-//orvel//standin//EN',
      'BEGIN:VEVENT',
      `UID:${p.id}@orvel`,
      `SUMMARY:${p.payload.title ?? ''}`,
      `DTSTART:${stamp(p.payload.start_local)}`,
      `DTEND:${stamp(p.payload.end_local)}`,
      'END:VEVENT',
      'END:VCALENDAR',
      '',
    ].join('\r\n');
    send(req, res, 200, ics, { 'Content-Type': 'text/calendar;charset=utf-8' });
  });
  route('POST', '/_standin/inbox/touch/:id', (req, res, { params }) => {
    const p = s.proposals.get(params.id);
    if (!p) return fail(req, res, 404, 'proposal_not_found');
    const field = p.proposal_type === 'task' ? 'content' : 'title';
    p.payload = { ...p.payload, [field]: `${p.payload[field] ?? ''} (changed elsewhere)` };
    p.revision += 1;
    p.digest = digestOf(p);
    send(req, res, 200, { revision: p.revision, digest: p.digest });
  });
  route('POST', '/_standin/inbox/add-routine', (req, res) => {
    const p = {
      id: 'routine-1',
      proposal_type: 'routine.create_draft',
      status: 'pending',
      source_kind: 'presence_text',
      revision: 1,
      updated_at: new Date().toISOString(),
      payload: { title: 'Morning news', prompt: 'Summarise the news', schedule: { kind: 'daily', local_time: '07:00', weekdays: [], date: null }, sources: [] },
    };
    p.digest = digestOf(p);
    s.proposals.set(p.id, p);
    send(req, res, 200, { id: p.id });
  });
  // Drafts from a newer service: a type this screen does not know, once with a status it does not know.
  route('POST', '/_standin/inbox/add-odd', (req, res) => {
    for (const [id, status] of [
      ['odd-1', 'queued'],
      ['odd-2', 'pending'],
    ]) {
      const p = {
        id,
        proposal_type: 'contact.create_draft',
        status,
        source_kind: 'presence_text',
        revision: 1,
        updated_at: new Date().toISOString(),
        payload: { title: `Contact ${id}` },
      };
      p.digest = digestOf(p);
      s.proposals.set(id, p);
    }
    send(req, res, 200, { ok: true });
  });
  route('GET', '/_standin/inbox/requests', (req, res) => send(req, res, 200, { requests: s.requests }));

  // Memory facts.
  const memoryFail = scenario.has('memory-fail');
  const groups = () => {
    const by = new Map();
    for (const m of s.memory.active) by.set(m.category, [...(by.get(m.category) ?? []), m]);
    return [...by].map(([category, memories]) => ({ category, memories }));
  };
  route('GET', '/memory/summary', (req, res) =>
    memoryFail
      ? send(req, res, 500, { detail: 'memory store unavailable' })
      : send(req, res, 200, { active: groups(), history: s.memory.history, counts: { active: s.memory.active.length } }),
  );
  // Style suggestions: every change names the revision it saw.
  const more = scenario.has('approvals-more');
  const learning = (id, status, statement, applies_when, extra = {}) => ({
    id,
    revision: 1,
    dimension: 'depth',
    status,
    statement,
    applies_when,
    created_at: '2026-11-20T07:00:00Z',
    updated_at: '2026-11-21T07:00:00Z',
    source_message_ids: [],
    ...extra,
  });
  s.learnings = {
    accepted: [learning('rl-1', 'accepted', 'Shorter answers in the morning', 'before nine')],
    proposed: more
      ? [learning('rl-p1', 'proposed', 'Fewer jokes about work', 'when talking about the office', { dimension: 'humor', source_message_ids: [41] })]
      : [],
  };
  const learnings = () => ({
    enabled: true,
    analysis_status: 'ready',
    proposed: s.learnings.proposed,
    accepted: s.learnings.accepted,
    unexplained_negative_count: more ? 2 : 0,
  });
  route('GET', '/api/reaction-learnings', (req, res) => send(req, res, 200, learnings()));
  route('GET', '/api/reaction-learnings/:id/sources', (req, res) =>
    send(req, res, 200, {
      sources: [{ message_id: 41, timestamp: '2026-11-19T18:00:00Z', reactions: ['👎'], user_turn: 'Tell me about my week', reply: 'Work, work, work – ha!' }],
    }),
  );
  const findLearning = (id) => [...s.learnings.accepted, ...s.learnings.proposed].find((e) => e.id === id);
  const learningChange =
    (op, change) =>
    async (req, res, { params }) => {
      const entry = findLearning(params.id);
      const body = (await readJsonBody(req)) ?? {};
      s.decisions.push({ id: params.id, op, body });
      if (!entry) return send(req, res, 404, { detail: { code: 'not_found' } });
      if (body.expected_revision !== entry.revision) return send(req, res, 409, { detail: { code: 'revision_conflict' } });
      if (op === 'accept' && scenario.has('learnings-limit')) return send(req, res, 409, { detail: { code: 'limit_reached' } });
      change(entry, body);
      send(req, res, 200, { ok: true, entry });
    };
  const edit = (entry, body) => {
    if (typeof body.statement === 'string') entry.statement = body.statement;
    if (typeof body.applies_when === 'string') entry.applies_when = body.applies_when;
    entry.revision += 1;
    entry.updated_at = new Date().toISOString();
  };
  route(
    'POST',
    '/api/reaction-learnings/:id/accept',
    learningChange('accept', (entry, body) => {
      edit(entry, body);
      entry.status = 'accepted';
      s.learnings.proposed = s.learnings.proposed.filter((e) => e !== entry);
      s.learnings.accepted.push(entry);
    }),
  );
  route('PATCH', '/api/reaction-learnings/:id', learningChange('edit', edit));
  route('POST', /^\/api\/reaction-learnings\/(?<id>[^/]+)\/(?<op>reject|delete)$/, async (req, res, context) =>
    learningChange(context.params.op, (entry) => {
      s.learnings.proposed = s.learnings.proposed.filter((e) => e !== entry);
      s.learnings.accepted = s.learnings.accepted.filter((e) => e !== entry);
    })(req, res, context),
  );
  route('POST', '/memory', async (req, res) => {
    const body = (await readJsonBody(req)) ?? {};
    if (typeof body.content !== 'string' || !body.content.trim() || typeof body.category !== 'string')
      return send(req, res, 422, { detail: 'content and category are required' });
    const entry = {
      id: `m-${randomUUID().slice(0, 8)}`,
      content: body.content,
      category: body.category,
      importance: body.importance ?? 'medium',
      source: 'manual',
      status: 'active',
      created_at: new Date().toISOString(),
      provenance: { source_kind: 'manual', revision: 1, logical_id: randomUUID(), recorded_at: new Date().toISOString() },
    };
    s.memory.active.push(entry);
    send(req, res, 200, entry);
  });
  route('PATCH', '/memory/:id', async (req, res, { params }) => {
    const entry = s.memory.active.find((m) => m.id === params.id);
    if (!entry) return send(req, res, 404, { detail: 'not found' });
    const body = (await readJsonBody(req)) ?? {};
    for (const key of ['content', 'category', 'importance']) if (typeof body[key] === 'string' && body[key]) entry[key] = body[key];
    if (typeof body.valid_until === 'string') {
      if (body.valid_until) entry.valid_until = body.valid_until;
      else delete entry.valid_until;
    }
    send(req, res, 200, entry);
  });
  route('POST', '/memory/:id/forget/preview', (req, res, { params }) => {
    const entry = s.memory.active.find((m) => m.id === params.id);
    if (!entry) return send(req, res, 404, { detail: 'not found' });
    const operation = { operation_id: randomUUID(), confirmation_token: randomUUID(), id: entry.id };
    s.forget.set(operation.operation_id, operation);
    const imported = entry.provenance?.source_kind === 'import';
    send(req, res, 200, {
      operation_id: operation.operation_id,
      confirmation_token: operation.confirmation_token,
      counts: { memories: 1, import_items: imported ? 1 : 0, promotion_candidates: imported ? 1 : 0 },
    });
  });
  route('POST', '/memory/:id/forget/confirm', async (req, res, { params }) => {
    const body = (await readJsonBody(req)) ?? {};
    const operation = s.forget.get(body.operation_id);
    if (!operation || operation.id !== params.id || operation.confirmation_token !== body.confirmation_token)
      return send(req, res, 409, { detail: 'confirmation does not match' });
    s.forget.delete(body.operation_id);
    s.memory.active = s.memory.active.filter((m) => m.id !== params.id);
    send(req, res, 200, { status: 'forgotten' });
  });
  route('POST', '/memory/:id/restore', (req, res, { params }) => {
    const index = s.memory.history.findIndex((m) => m.id === params.id);
    if (index < 0) return send(req, res, 404, { detail: 'not found' });
    const entry = s.memory.history[index];
    if (entry.status !== 'expired' && entry.status !== 'archived') return send(req, res, 200, { status: 'not_restorable' });
    s.memory.history.splice(index, 1);
    delete entry.valid_until;
    s.memory.active.push({ ...entry, status: 'active' });
    send(req, res, 200, { status: 'restored' });
  });

  // Costs and the activity log of the operations tab.
  const limit = numberSwitch(scenario, 'balance-limit') ?? 20;
  const day = (offset) => new Date(Date.now() - offset * 86_400_000).toISOString().slice(0, 10);
  route('GET', '/api/cockpit/summary', (req, res) => {
    const roles = [
      { key: 'presence', calls: 40, known_cost: 3.1, cost_coverage: 'partial', tokens: 120_000 },
      { key: 'deep_assistance', calls: 3, known_cost: 1.4, tokens: 40_000 },
      { key: 'embedding', calls: 0, known_cost: 0, cost_coverage: 'unknown', tokens: 0 },
      { key: 'image', calls: 0, known_cost: 0, tokens: 0 },
    ];
    const providers = [
      { key: 'openrouter', calls: 41, known_cost: 4.5, tokens: 150_000 },
      { key: 'ollama', calls: 2, cost_coverage: 'free', tokens: 10_000 },
    ];
    const sources = [{ key: 'qel-memory-dreaming', calls: 5, known_cost: 0.2, tokens: 9_000 }];
    const window = (scale) => ({
      known_cost: 4.5 * scale,
      unknown_cost_calls: 2,
      total_calls: Math.round(43 * scale),
      total_tokens: Math.round(160_000 * scale),
      total_reasoning_tokens: 1_200,
      free_calls: 2,
      by_role: roles,
      by_provider: providers,
      by_source: sources,
    });
    send(req, res, 200, {
      windows: { today: { ...window(0.1), known_cost: 0.42, total_calls: 7 }, '7d': window(0.5), '30d': window(1) },
      sparkline: [0.1, 0.3, 0, 0.5, 0.2, 0.4, 0.42].map((cost, i) => ({ day: day(6 - i), cost, unknown_calls: i === 3 ? 1 : 0 })),
    });
  });
  route('GET', '/api/cockpit/balance', (req, res) => send(req, res, 200, { ok: true, limit, remaining: limit === 0 ? 0 : 12.34, usage: 7.66 }));
  route('GET', '/api/cockpit/calibration', (req, res) =>
    send(req, res, 200, {
      overall: { n: 6 },
      areas: {
        seskar: { n: 4, avg_estimated: 0.3, avg_actual: 0.36, mean_abs_error_pct: 22.5 },
        harrowel: { n: 2, avg_estimated: 0.2, avg_actual: 0.31, mean_abs_error_pct: 55 },
        yeltrane: { n: 0 },
      },
    }),
  );
  route('GET', '/api/runek/feed', (req, res, { url }) => {
    const now = Date.now();
    const events = [
      {
        id: 'e1',
        kind: 'activity',
        source_area: 'notes',
        title: 'A note was summarised',
        gist: 'Three points',
        source_ref: 'notes/a.md',
        created_at: new Date(now - 60_000).toISOString(),
      },
      {
        id: 'e2',
        kind: 'handoff',
        source_area: 'seskar',
        title: 'Research handed to Notes',
        source_ref: 'seskar:run/41',
        created_at: new Date(now - 86_400_000).toISOString(),
      },
    ];
    const later = [{ id: 'e3', kind: 'activity', source_area: 'mail', title: 'Mail digest prepared', created_at: 'whenever' }];
    if (url.searchParams.get('cursor') === 'page2') return send(req, res, 200, { events: later, next_cursor: null });
    send(req, res, 200, { events, next_cursor: 'page2' });
  });

  // Memory proposals and similar pairs waiting for a decision.
  s.candidates = [
    {
      id: 'c-plain',
      content: 'Plays the cello on Sundays',
      gate_reason: 'Kategorie moments',
      source_kind: 'chat',
      source_ref: 'chat 12 Nov',
      category: 'moments',
      importance: 'medium',
      created_at: '2026-12-01T09:00:00Z',
      confidence: 0.8,
    },
    {
      id: 'c-conflict',
      content: 'Prefers tea without sugar',
      conflict_memory_id: 'm-coffee',
      conflict_memory: { content: 'Drinks coffee without sugar' },
      gate_reason: 'Widerspricht „Drinks coffee without sugar“',
      source_kind: 'chat',
      category: 'preferences',
      importance: 'high',
      created_at: '2026-12-02T09:00:00Z',
      confidence: 0.7,
    },
  ];
  s.reviews = [
    {
      id: 'r1',
      keep_choice: 'merge',
      merged_content: 'Went hiking in the Alps twice',
      memory_a: { content: 'Hiked in the Alps' },
      memory_b: { content: 'Went hiking in September' },
      relation: 'duplicate',
      cosine: 0.93,
    },
  ];
  s.decisions = [];
  if (more)
    s.candidates.push({
      id: 'c-import',
      content: 'Was born in Lübeck',
      source_kind: 'import',
      source_label: 'notes.md',
      import_check_stale: true,
      gate_reason: 'Kategorie identity',
      category: 'identity',
      importance: 'medium',
      created_at: '2026-12-03T09:00:00Z',
      confidence: 0.9,
    });
  s.actions = more
    ? [
        {
          id: 'a1',
          version: 2,
          digest: 'd-a1',
          candidate_type: 'follow_up',
          preview: 'Ask Anna about the flat',
          due_date: '2026-12-20',
          source_evidence_id: 'ev-9',
        },
      ]
    : [];
  s.offers = more
    ? [
        {
          event_id: 'e1',
          source_area: 'seskar',
          title: 'Heat pumps compared',
          gist: 'Air beats ground for small houses',
          targets: [
            { key: 'fenwrix_note', label: 'Note' },
            { key: 'calendar_ics', label: 'Event' },
          ],
        },
      ]
    : [];
  s.corrections = more
    ? [
        {
          id: 'ac1',
          kind: 'replace',
          old_memory: { content: 'Lives in Hamburg', status: 'superseded' },
          new_memory: { content: 'Lives in Bremen', status: 'active' },
          decided_at: new Date(Date.now() - 3_600_000).toISOString(),
          revertible: true,
        },
        {
          id: 'ac2',
          kind: 'end',
          old_memory: { content: 'Works at the harbour', status: 'expired' },
          decided_at: new Date(Date.now() - 7_200_000).toISOString(),
          revertible: true,
        },
        {
          id: 'ac3',
          kind: 'replace',
          old_memory: { content: '', status: 'forgotten' },
          new_memory: { content: 'Has a cat', status: 'active' },
          decided_at: '2026-12-01T09:00:00Z',
          revertible: false,
        },
      ]
    : [];
  s.correctionReads = 0;
  route('GET', '/api/memory-actions', (req, res) => send(req, res, 200, { candidates: s.actions }));
  route('POST', '/api/memory-actions/scan', (req, res) => (s.decisions.push({ op: 'scan' }), send(req, res, 200, { ok: true, found: 0 })));
  route('POST', /^\/api\/memory-actions\/(?<id>[^/]+)\/(?<op>confirm|reject)$/, async (req, res, { params }) => {
    const body = (await readJsonBody(req)) ?? {};
    const action = s.actions.find((a) => a.id === params.id);
    s.decisions.push({ id: params.id, op: params.op, body });
    if (!action) return send(req, res, 404, { detail: { code: 'not_found' } });
    if (body.version !== action.version || body.digest !== action.digest) return send(req, res, 409, { detail: { code: 'stale' } });
    s.actions = s.actions.filter((a) => a !== action);
    send(req, res, 200, { ok: true });
  });
  route('GET', '/api/runek/handoffs', (req, res) => send(req, res, 200, { offers: s.offers }));
  route('POST', '/api/runek/handoffs/execute', async (req, res) => {
    const body = (await readJsonBody(req)) ?? {};
    s.decisions.push({ op: 'handoff', body });
    const offer = s.offers.find((o) => o.event_id === body.event_id);
    send(req, res, 200, { ok: !!offer?.targets?.some((t) => t.key === body.target) });
  });
  route('GET', '/memory/promotion/auto-corrections', (req, res) => {
    s.correctionReads += 1;
    send(req, res, 200, { corrections: s.corrections });
  });
  // The end can be undone; the replacement answers a code the screen does not know.
  route('POST', '/memory/promotion/:id/revert', (req, res, { params }) => {
    s.decisions.push({ id: params.id, op: 'revert' });
    if (params.id === 'ac1') return send(req, res, 200, { ok: false, error: 'storage_on_fire' });
    const before = s.corrections.length;
    s.corrections = s.corrections.filter((c) => c.id !== params.id);
    send(req, res, 200, s.corrections.length < before ? { ok: true } : { ok: false, error: 'not_found' });
  });
  route('GET', '/_standin/memory/correction-reads', (req, res) => send(req, res, 200, { reads: s.correctionReads }));
  // The import's candidate check: a stale imported candidate becomes current again.
  route('POST', '/api/memory-import/candidates/:id/check', async (req, res, { params }) => {
    const body = (await readJsonBody(req)) ?? {};
    s.decisions.push({ id: params.id, op: 'check', body });
    const candidate = s.candidates.find((c) => c.id === params.id);
    if (candidate) candidate.import_check_stale = false;
    send(req, res, 200, { status: 'clear' });
  });
  route('GET', '/memory/promotion/candidates', (req, res) => send(req, res, 200, { candidates: s.candidates }));
  // A stored fact changed after a proposal that contradicts it was made: the first decision on the
  // proposal is refused as stale, and the proposal then shows the fact as it is now.
  s.staleTargets = new Set();
  route('POST', '/_standin/memory/facts/:id', async (req, res, { params }) => {
    const fact = s.memory.active.find((m) => m.id === params.id);
    if (!fact) return send(req, res, 404, { detail: 'Not Found' });
    fact.content = String((await readJsonBody(req))?.content ?? fact.content);
    for (const c of s.candidates.filter((x) => x.conflict_memory_id === fact.id)) {
      c.conflict_memory = { content: fact.content };
      s.staleTargets.add(c.id);
    }
    send(req, res, 200, { ok: true });
  });
  route('POST', '/memory/promotion/:id/accept', async (req, res, { params }) => {
    const c = s.candidates.find((x) => x.id === params.id);
    if (!c) return send(req, res, 200, { ok: false, error: 'not_found' });
    const body = (await readJsonBody(req)) ?? {};
    s.decisions.push({ id: c.id, op: 'accept', body });
    if (s.staleTargets.delete(c.id)) return send(req, res, 200, { ok: false, error: 'conflict_target_stale' });
    const conflict = !!c.conflict_memory_id;
    if (conflict && body.resolution !== 'replace' && body.resolution !== 'keep_both')
      return send(req, res, 200, { ok: false, error: 'conflict_decision_required' });
    if (!conflict && body.resolution !== undefined) return send(req, res, 200, { ok: false, error: 'invalid_resolution' });
    s.candidates = s.candidates.filter((x) => x !== c);
    if (body.resolution === 'replace') s.memory.active = s.memory.active.filter((m) => m.id !== c.conflict_memory_id);
    s.memory.active.push({
      id: `m-${c.id}`,
      content: c.content,
      category: c.category,
      importance: c.importance,
      source: 'chat',
      status: 'active',
      created_at: new Date().toISOString(),
    });
    send(req, res, 200, { ok: true, resolution: body.resolution ?? null, written: true });
  });
  route('POST', '/memory/promotion/:id/reject', (req, res, { params }) => {
    const before = s.candidates.length;
    s.candidates = s.candidates.filter((x) => x.id !== params.id);
    s.decisions.push({ id: params.id, op: 'reject' });
    send(req, res, 200, { ok: s.candidates.length < before });
  });
  route('GET', '/memory/dreaming/reviews', (req, res) => send(req, res, 200, { reviews: s.reviews }));
  route('POST', /^\/memory\/dreaming\/reviews\/(?<id>[^/]+)\/(?<op>apply|reject)$/, (req, res, { params }) => {
    const before = s.reviews.length;
    s.reviews = s.reviews.filter((r) => r.id !== params.id);
    send(req, res, 200, { ok: s.reviews.length < before });
  });
  route('GET', '/_standin/memory/decisions', (req, res) => send(req, res, 200, { decisions: s.decisions }));

  // Knowledge entries: two pages, a search, and the overview's totals.
  const knowledge = [
    {
      id: 'kn1',
      area: 'seskar',
      title: 'Heat pumps compared',
      gist: '## Result\n**Air** beats ground for small houses\n\n<script>alert(1)</script>\n- cheaper\n- quieter',
      created_at: new Date(Date.now() - 3_600_000).toISOString(),
      importance: 'high',
      availability: 'retrieval_eligible',
      source_ref: 'seskar:run/41',
      source_target: { kind: 'view', view: 'seskar', entity_id: 'run-41' },
    },
    {
      id: 'kn2',
      area: 'mail',
      title: 'Invoice from the garage',
      gist: 'Due next week',
      created_at: new Date(Date.now() - 7_200_000).toISOString(),
      surfaced_at: new Date().toISOString(),
      availability: 'active_not_projected',
      source_ref: 'mail:123',
      source_target: { kind: 'view', view: 'mail', entity_id: '123' },
    },
    {
      id: 'kn3',
      area: 'journal',
      title: null,
      gist: 'A calm day by the sea',
      created_at: '2026-11-01T10:00:00Z',
      availability: 'projection_pending',
      source_ref: 'journal:9',
    },
  ];
  // The seen marks live with the overview's module (state.runek.seen).
  const withSeen = (k) => (state.runek?.seen?.has(k.id) && !k.surfaced_at ? { ...k, surfaced_at: new Date().toISOString() } : k);
  route('GET', '/api/runek/wiki', (req, res, { url }) => {
    const area = url.searchParams.get('area');
    const all = knowledge.filter((k) => !area || k.area === area).map(withSeen);
    const second = url.searchParams.get('cursor') === 'more';
    send(req, res, 200, {
      knowledge: { items: second ? all.slice(2) : all.slice(0, 2), next_cursor: !second && all.length > 2 ? 'more' : null, total: all.length },
      areas: [
        { area: 'seskar', count: 1 },
        { area: 'mail', count: 1 },
        { area: 'journal', count: 1 },
      ],
      summary: { memory_total: 128, knowledge_total: 342, retrieval_eligible: 300 },
      projection: { limit_per_area: 25, pending: 1 },
    });
  });
  route('GET', '/api/runek/wiki/search', (req, res, { url }) => {
    const q = (url.searchParams.get('q') ?? '').toLowerCase();
    const hits = knowledge.filter((k) => `${k.title ?? ''} ${k.gist}`.toLowerCase().includes(q)).map((k) => ({ type: 'knowledge', ...withSeen(k) }));
    const memories = s.memory.active.filter((m) => m.content.toLowerCase().includes(q)).map((m) => ({ type: 'memory', id: m.id, content: m.content }));
    send(req, res, 200, {
      mode: 'text',
      results: [...memories, ...hits, ...(q.includes('heat') ? [{ type: 'projection', path: 'Memory/knowledge/seskar.md', snippet: 'Heat pumps…' }] : [])],
    });
  });
}
