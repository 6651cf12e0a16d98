// Cited research: the run list and details, the cost estimate, start and cancel, the report chat. A
// started run streams over the event socket: status, plan, sources, report, comment and completion.
//
// Switches (ORVEL_STANDIN_SCENARIO)
//   seskar-step-ms=T         milliseconds between streamed events (default 60)
//   seskar-early-events      the first status, the plan and the first source are sent before the start
//                            request is answered
//   seskar-running           the list holds run 8, still going (its events never come)
//   seskar-no-tavily         the cost estimate says no Tavily key is saved
//   seskar-start-code=CODE   the start is refused with 400 and detail.code CODE
//   seskar-chat-fail         the report chat answers 500
//
// Sources include addresses that must never become links (javascript:, data:), the report and the chat
// answer carry raw HTML and a javascript: link.

const REPORT = [
  '## Result',
  '',
  'Air-source heat pumps work in **old houses** when the flow temperature stays below 55 °C [1].',
  '',
  '- Insulate the roof first [3]',
  '- Size radiators for low temperatures',
  '',
  '<img src="x" onerror="window.__pwned = 1"> <script>window.__pwned = 2</script>',
  '',
  '[Read more](javascript:window.__pwned=3)',
  '',
  'Heat output follows $Q = \\dot m\\, c_p\\, \\Delta T$; $\\href{javascript:window.__pwned=5}{here}$ is no link.',
  '',
  '```mermaid',
  'graph TD',
  '  A[Old house] --> B[Heat pump]',
  '```',
].join('\n');

const SOURCES = [
  { citation_index: 1, title: 'Heat pump field study', url: 'https://example.org/heat-pumps' },
  { citation_index: 2, title: 'Sneaky source', url: 'javascript:window.__pwned=4' },
  { citation_index: 3, title: '', url: 'https://example.com/roof-insulation' },
  { citation_index: 4, title: 'Inline page', url: 'data:text/html,<script>window.__pwned=5</script>' },
];

const stamp = (date) => date.toISOString().slice(0, 19).replace('T', ' ');
const CALLS = { quick: 3, standard: 6, deep: 12 };
const PRICE = { quick: 0.004, standard: 0.0125, deep: 0.05 };

export function register(api) {
  const { route, send, readJsonBody, scenario, numberSwitch, emit, sleep, state } = api;
  const stepMs = numberSwitch(scenario, 'seskar-step-ms') ?? 60;
  const s = (state.seskar = { runs: new Map(), seq: 20, chats: [] });
  const add = (run) => s.runs.set(String(run.id), run);
  add({
    id: 7,
    title: 'Heat pumps in old houses',
    query: 'Do heat pumps work in old houses?',
    status: 'completed',
    created_at: '2026-03-01 18:30:00',
    depth: 'standard',
    rounds: 2,
    sources: SOURCES.slice(0, 3),
    report: REPORT,
    qel_comment: 'A careful yes.',
    estimated_cost_usd: 0.025,
    actual_cost_usd: 0.031,
    failure_reason: null,
  });
  add({
    id: 6,
    title: '',
    query: 'Balcony solar rules',
    status: 'failed',
    created_at: '2026-02-27 09:00:00',
    depth: 'quick',
    sources: [],
    report: null,
    qel_comment: null,
    estimated_cost_usd: 0.004,
    actual_cost_usd: null,
    failure_reason: 'quota_exhausted',
  });
  if (scenario.has('seskar-running')) {
    add({
      id: 8,
      title: 'Batteries for balconies',
      query: 'balcony batteries',
      status: 'active',
      created_at: stamp(new Date()),
      depth: 'deep',
      rounds: 3,
      sources: [],
      report: null,
      qel_comment: null,
      estimated_cost_usd: 0.15,
      actual_cost_usd: null,
      failure_reason: null,
    });
  }

  const listItem = (run) => ({
    id: run.id,
    title: run.title,
    query: run.query,
    status: run.status,
    created_at: run.created_at,
    depth: run.depth,
    ...(run.rounds !== undefined ? { rounds: run.rounds } : {}),
    ...(run.status === 'active' ? {} : { source_count: run.sources.length }),
  });
  const detail = ({ id, created_at, depth, rounds, ...rest }) => rest;

  route('GET', '/api/seskar/runs', (req, res) => send(req, res, 200, { runs: [...s.runs.values()].sort((a, b) => b.id - a.id).map(listItem) }));
  route('GET', '/api/seskar/runs/:id', (req, res, { params }) => {
    const run = s.runs.get(params.id);
    if (!run) return send(req, res, 404, { detail: 'Not Found' });
    send(req, res, 200, detail(run));
  });
  route('GET', '/api/seskar/cost-estimate', (req, res, { url }) => {
    const depth = url.searchParams.get('depth') ?? 'standard';
    const rounds = Number(url.searchParams.get('rounds') ?? 1);
    send(req, res, 200, {
      estimated_usd: Math.round((PRICE[depth] ?? PRICE.standard) * rounds * 10_000) / 10_000,
      tavily_configured: !scenario.has('seskar-no-tavily'),
      max_search_calls: (CALLS[depth] ?? CALLS.standard) * rounds,
    });
  });

  async function stream(run, events) {
    for (const event of events) {
      await sleep(stepMs);
      if (run.status === 'cancelled') break;
      emit(event);
    }
    if (run.status === 'cancelled') {
      emit({ type: 'seskar_complete', data: { run_id: run.id, status: 'cancelled', failure_reason: null } });
      return;
    }
    run.status = 'completed';
    run.sources = SOURCES;
    run.report = REPORT;
    run.qel_comment = 'A careful yes, with a warm roof.';
    run.actual_cost_usd = Math.round(run.estimated_cost_usd * 1.3 * 10_000) / 10_000;
    emit({ type: 'seskar_complete', data: { run_id: run.id, status: 'completed', failure_reason: null } });
  }

  route('POST', '/api/seskar/start', async (req, res) => {
    const body = (await readJsonBody(req)) ?? {};
    const code = scenario.get('seskar-start-code');
    if (typeof code === 'string') return send(req, res, 400, { detail: { code, message: 'refused' } });
    const depth = CALLS[body.depth] ? body.depth : 'standard';
    const rounds = Math.max(1, Math.min(5, Number(body.rounds) || 2));
    const id = s.seq++;
    const run = {
      id,
      title: '',
      query: String(body.query ?? ''),
      status: 'active',
      created_at: stamp(new Date()),
      depth,
      rounds,
      sources: [],
      report: null,
      qel_comment: null,
      estimated_cost_usd: Math.round(PRICE[depth] * rounds * 10_000) / 10_000,
      actual_cost_usd: null,
      failure_reason: null,
    };
    add(run);
    const ev = (type, data) => ({ type, data: { run_id: id, ...data } });
    const early = [
      ev('seskar_status', { phase: 'planning', round: 1, total_rounds: rounds }),
      ev('seskar_plan', { queries: ['What flow temperature do old radiators need?', 'How much does insulation help?'], title: 'Heat pumps for an old house' }),
      ev('seskar_source', SOURCES[0]),
    ];
    const later = [
      ev('seskar_status', { phase: 'searching', round: 1, total_rounds: rounds }),
      ev('seskar_source', SOURCES[1]),
      ev('seskar_source', SOURCES[2]),
      ev('seskar_status', { phase: 'reflecting', round: rounds, total_rounds: rounds }),
      ev('seskar_source', SOURCES[3]),
      ev('seskar_status', { phase: 'synthesizing', round: rounds, total_rounds: rounds }),
      ev('seskar_report', { content_md: REPORT }),
      ev('seskar_comment', { comment: 'A careful yes, with a warm roof.' }),
    ];
    if (scenario.has('seskar-early-events')) {
      for (const event of early) emit(event);
      // The answer leaves only after the browser has had the events.
      await sleep(300);
      send(req, res, 200, { run_id: id });
      void stream(run, later);
    } else {
      send(req, res, 200, { run_id: id });
      void stream(run, [...early, ...later]);
    }
  });
  route('POST', '/api/seskar/runs/:id/cancel', (req, res, { params }) => {
    const run = s.runs.get(params.id);
    if (!run) return send(req, res, 404, { detail: 'Not Found' });
    if (run.status === 'active') run.status = 'cancelled';
    send(req, res, 200, { ok: true });
  });
  route('POST', '/api/seskar/chat', async (req, res) => {
    const body = (await readJsonBody(req)) ?? {};
    s.chats.push(body);
    if (scenario.has('seskar-chat-fail')) return send(req, res, 500, { detail: 'chat failed' });
    send(req, res, 200, {
      answer: `**In short:** ${String(body.message ?? '').slice(0, 40)} — yes.\n\n- roof first\n\n<img src=x onerror="window.__pwned=6"> [link](javascript:window.__pwned=7)`,
    });
  });
  route('GET', '/_standin/seskar/chats', (req, res) => send(req, res, 200, { chats: s.chats }));
}
