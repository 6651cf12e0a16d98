// Debates: the roster configuration, framing, cost estimate, start, cancel and continue, the archive
// and its Markdown export. A started debate streams over the event socket: a status per round, each
// advocate's message as a start, three token pieces and the complete message, then the chair's verdict
// and the completion.
//
// Switches (ORVEL_STANDIN_SCENARIO)
//   harrowel-step-ms=T     milliseconds between streamed events (default 40)
//   harrowel-max=N         the roster's maximum size (default 3; the minimum is 2)
//   harrowel-fail=OP       OP "frame", "start" or "continue" answers 500
//   harrowel-error         a started debate fails with harrowel_error after its first message

const ROSTER = [
  { key: 'adv_pro001', name: 'Aurelia', provider: 'openai', model: 'model-a', persona: 'You argue for the thesis.', color: 'emerald' },
  { key: 'adv_con001', name: 'Brannoc', provider: 'openai', model: 'model-b', persona: 'You argue against the thesis.', color: 'rose' },
];

const stamp = (date) => date.toISOString().slice(0, 19).replace('T', ' ');

export function register(api) {
  const { route, send, readJsonBody, scenario, numberSwitch, emit, sleep, state } = api;
  const stepMs = numberSwitch(scenario, 'harrowel-step-ms') ?? 40;
  const fail = scenario.get('harrowel-fail');
  const h = (state.harrowel = {
    config: {
      roster: ROSTER.map((a) => ({ ...a })),
      qel_provider: null,
      qel_model: null,
      min_advocates: 2,
      max_advocates: numberSwitch(scenario, 'harrowel-max') ?? 3,
    },
    debates: new Map(),
    seq: 41,
  });
  h.debates.set('d-40', {
    id: 'd-40',
    topic: 'Trains or planes for Europe?',
    title: 'Trains or planes for Europe?',
    status: 'completed',
    total_rounds: 2,
    roster: ROSTER,
    theses: { adv_pro001: 'Trains win on comfort.', adv_con001: 'Planes win on time.' },
    updated_at: '2026-03-01 18:30:00',
    estimated_cost_usd: 0.0123,
    actual_cost_usd: 0.0151,
    mini_summary: 'Trains win below 800 km.\nPlanes keep the long routes.\nA third line that stays hidden.',
    messages: [
      { agent: 'adv_pro001', round_number: 1, content: 'Night trains are **restful**.' },
      { agent: 'adv_con001', round_number: 1, content: 'Nobody has three days.' },
    ],
    syntheses: [{ after_round: 2, summary: 'Trains win below 800 km.' }],
  });

  const listItem = ({ messages, syntheses, ...rest }) => rest;

  route('GET', '/api/harrowel/config', (req, res) => send(req, res, 200, h.config));
  route('PUT', '/api/harrowel/config', async (req, res) => {
    const body = (await readJsonBody(req)) ?? {};
    if (Array.isArray(body.roster)) h.config.roster = body.roster;
    h.config.qel_provider = body.qel_provider ?? null;
    h.config.qel_model = body.qel_model ?? null;
    send(req, res, 200, h.config);
  });
  route('POST', '/api/harrowel/frame', async (req, res) => {
    const body = (await readJsonBody(req)) ?? {};
    if (fail === 'frame') return send(req, res, 500, { detail: 'frame failed' });
    const roster = Array.isArray(body.roster) ? body.roster : [];
    const theses = {};
    roster.forEach((a, i) => {
      theses[a.key] = i % 2 === 0 ? `${body.topic}: yes, clearly.` : `${body.topic}: no, not at all.`;
    });
    send(req, res, 200, { title: String(body.topic ?? '').slice(0, 60), theses });
  });
  route('GET', '/api/harrowel/cost-estimate', (req, res, { url }) => {
    const rounds = Number(url.searchParams.get('rounds') ?? 0);
    const advocates = Number(url.searchParams.get('advocates') ?? 0);
    send(req, res, 200, { estimated_usd: Math.round(rounds * advocates * 41) / 10_000 });
  });

  async function stream(debate, firstRound, rounds, input) {
    const id = debate.id;
    const last = firstRound + rounds - 1;
    const step = async (event) => {
      await sleep(stepMs);
      if (debate.status === 'cancelled') return false;
      emit(event);
      return true;
    };
    for (let round = firstRound; round <= last; round++) {
      const phase = round === firstRound ? 'opening' : round === last ? 'closing' : 'rebuttal';
      if (!(await step({ type: 'harrowel_status', data: { debate_id: id, phase, round, total_rounds: last } }))) break;
      for (const advocate of debate.roster) {
        const content = `${advocate.name} in round ${round}: ${input ? `on “${input}”, ` : ''}my thesis **holds**.`;
        const pieces = [content.slice(0, 10), content.slice(10, 30), content.slice(30)];
        if (!(await step({ type: 'harrowel_message_start', data: { debate_id: id, agent: advocate.key, round } }))) break;
        for (const delta of pieces) await step({ type: 'harrowel_token', data: { debate_id: id, agent: advocate.key, round, delta } });
        await step({ type: 'harrowel_message', data: { debate_id: id, agent: advocate.key, round, content, final: false } });
        debate.messages.push({ agent: advocate.key, round_number: round, content });
        if (scenario.has('harrowel-error')) {
          debate.status = 'failed';
          emit({ type: 'harrowel_error', data: { debate_id: id } });
          return;
        }
      }
    }
    if (debate.status === 'cancelled') {
      emit({ type: 'harrowel_complete', data: { debate_id: id, status: 'cancelled' } });
      return;
    }
    await step({ type: 'harrowel_status', data: { debate_id: id, phase: 'synthesizing', round: last, total_rounds: last } });
    const verdict = `## Verdict\n\n${debate.roster[0]?.name ?? 'The first voice'} carries the day, narrowly.`;
    await step({ type: 'harrowel_message', data: { debate_id: id, agent: 'qel', round: last, content: verdict, final: true } });
    debate.syntheses.push({ after_round: last, summary: verdict });
    debate.total_rounds = last;
    debate.status = 'completed';
    debate.actual_cost_usd = Math.round(debate.estimated_cost_usd * 11_500) / 10_000;
    debate.updated_at = stamp(new Date());
    debate.mini_summary = `${debate.roster[0]?.name ?? ''} carries the day, narrowly.`;
    emit({ type: 'harrowel_complete', data: { debate_id: id, status: 'completed' } });
  }

  route('POST', '/api/harrowel/start', async (req, res) => {
    const body = (await readJsonBody(req)) ?? {};
    if (fail === 'start') return send(req, res, 500, { detail: 'start failed' });
    const roster = Array.isArray(body.roster) ? body.roster : [];
    const rounds = Math.max(1, Math.min(5, Number(body.rounds) || 3));
    const id = `d-${h.seq++}`;
    const debate = {
      id,
      topic: String(body.topic ?? ''),
      title: body.title ?? '',
      status: 'active',
      total_rounds: rounds,
      roster,
      theses: body.theses ?? {},
      updated_at: stamp(new Date()),
      estimated_cost_usd: Math.round(rounds * roster.length * 41) / 10_000,
      actual_cost_usd: null,
      mini_summary: '',
      messages: [],
      syntheses: [],
    };
    h.debates.set(id, debate);
    send(req, res, 200, { debate_id: id });
    void stream(debate, 1, rounds);
  });
  route('POST', '/api/harrowel/debates/:id/cancel', (req, res, { params }) => {
    const debate = h.debates.get(params.id);
    if (!debate) return send(req, res, 404, { detail: 'Not Found' });
    if (debate.status === 'active') debate.status = 'cancelled';
    send(req, res, 200, { ok: true });
  });
  route('POST', '/api/harrowel/debates/:id/continue', async (req, res, { params }) => {
    const body = (await readJsonBody(req)) ?? {};
    const debate = h.debates.get(params.id);
    if (!debate) return send(req, res, 404, { detail: 'Not Found' });
    if (fail === 'continue') return send(req, res, 500, { detail: 'continue failed' });
    const rounds = Math.max(1, Math.min(3, Number(body.rounds) || 2));
    debate.status = 'active';
    debate.messages.push({ agent: 'user', round_number: debate.total_rounds, content: String(body.input ?? '') });
    send(req, res, 200, { ok: true });
    void stream(debate, debate.total_rounds + 1, rounds, String(body.input ?? ''));
  });
  route('GET', '/api/harrowel/debates', (req, res) => send(req, res, 200, { debates: [...h.debates.values()].reverse().map(listItem) }));
  route('GET', '/api/harrowel/debates/:id', (req, res, { params }) => {
    const debate = h.debates.get(params.id);
    if (!debate) return send(req, res, 404, { detail: 'Not Found' });
    send(req, res, 200, debate);
  });
  route('GET', '/api/harrowel/debates/:id/export', (req, res, { params }) => {
    const debate = h.debates.get(params.id);
    if (!debate) return send(req, res, 404, { detail: 'Not Found' });
    const lines = [
      `# ${debate.title || debate.topic}`,
      '',
      ...debate.messages.map((m) => `**${m.agent}** (round ${m.round_number}): ${m.content}`),
      '',
      ...debate.syntheses.map((s) => s.summary),
    ];
    send(req, res, 200, lines.join('\n'), { 'Content-Type': 'text/markdown; charset=utf-8' });
  });
}
