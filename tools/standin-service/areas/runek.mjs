// The administration area and the automation service: the overview's figures, both automation families
// (the current one with definitions, runs that progress, user files with revisions and routines; the
// older job list), with in-memory state per stand-in.
//
// Switches (ORVEL_STANDIN_SCENARIO)
//   automations-legacy         the current family is absent (overview answers 404 "Not Found")
//   automations-offline        the current family's overview answers 500
//   routines-gate              the user-file list answers 404 (routines not enabled)
//   runek-now-fail             GET /api/runek/now answers 500
//   run-ms=T                   milliseconds a started run needs to finish (default 3000)
//   delivery-fail-next=N       the next N delivery-mode saves answer 503
// Test control (no token check beyond the usual): POST /_standin/automations/touch/{id} raises a user
// file's stored revision as if another device had saved it.

import { randomUUID } from 'node:crypto';

const V3 = '/api/automations/v3';
const ago = (seconds) => new Date(Date.now() - seconds * 1000).toISOString();
const ahead = (seconds) => new Date(Date.now() + seconds * 1000).toISOString();

function frontMatter(text) {
  const lines = text.split('\n');
  if (lines[0] !== '---') return null;
  const end = lines.indexOf('---', 1);
  if (end < 0) return null;
  return {
    head: lines.slice(1, end),
    body: lines
      .slice(end + 1)
      .join('\n')
      .trim(),
  };
}

function unquote(value) {
  const v = (value ?? '').trim();
  if (v.startsWith('"')) {
    try {
      return JSON.parse(v);
    } catch {
      return null;
    }
  }
  return v;
}

// Reads the user-file format into the service's definition record; answers an error code on failure.
function parseDocument(text) {
  const parts = frontMatter(text);
  if (!parts) return { error: 'frontmatter_missing' };
  const flat = {};
  const stack = [];
  const urls = [];
  const capabilities = [];
  for (const line of parts.head) {
    const indent = line.length - line.trimStart().length;
    const trimmed = line.trim();
    if (!trimmed) continue;
    if (trimmed.startsWith('- ')) {
      const path = stack.slice(0, indent / 2).join('.');
      if (path === 'source.urls') urls.push(unquote(trimmed.slice(2)));
      else if (path === 'capabilities') capabilities.push(trimmed.slice(2));
      continue;
    }
    const colon = trimmed.indexOf(':');
    if (colon < 0) return { error: 'frontmatter_invalid' };
    const key = trimmed.slice(0, colon);
    const value = trimmed.slice(colon + 1).trim();
    stack.length = indent / 2;
    stack.push(key);
    if (value !== '') flat[stack.join('.')] = value;
  }
  const revision = /^\d+$/.test(flat.revision ?? '') ? Number(flat.revision) : null;
  const title = unquote(flat.title);
  if (!flat.id || revision === null || title === null) return { error: 'frontmatter_invalid' };
  // eslint-disable-next-line no-control-regex -- control characters are what it refuses
  if (!title.trim() || /[\u0000-\u0008\u000a-\u001f\u007f]/.test(title)) return { error: 'title_invalid' };
  if (!parts.body || parts.body.length > 12000) return { error: 'prompt_body_invalid' };
  const editions = (flat.editions ?? '')
    .replace(/^\[|\]$/g, '')
    .split(',')
    .map((e) => e.trim())
    .filter(Boolean);
  const kind = flat['schedule.kind'];
  const schedule = {
    kind,
    at: kind === 'once' ? unquote(flat['schedule.at']) : null,
    expression: kind === 'cron' ? unquote(flat['schedule.expression']) : null,
    timezone: unquote(flat['schedule.timezone']),
    catchup: flat['schedule.catchup'] ?? 'skip',
  };
  if (kind === 'cron' && !/^\d{1,2} \d{1,2} \* \* (\*|[0-7](,[0-7])*)$/.test(schedule.expression ?? '')) return { error: 'schedule_too_frequent' };
  if (kind !== 'cron' && kind !== 'once') return { error: 'frontmatter_invalid' };
  for (const url of urls) if (!/^https:\/\//.test(url ?? '')) return { error: 'source_url_invalid' };
  return {
    definition: {
      automation_id: flat.id,
      title,
      prompt: parts.body,
      enabled: flat.enabled === 'true',
      revision,
      notify: flat['delivery.notify'] === 'true' ? true : null,
      editions,
      schedule,
      destination: flat['delivery.destination.kind'] ?? 'runek_inbox',
      delivery_class: flat['delivery.class'] ?? 'page_only',
      quiet: flat['delivery.quiet'] ?? 'deliver',
      away: flat['delivery.away'] ?? 'deliver',
      source_kind: flat['source.kind'] ?? 'none',
      source_urls: urls,
      model_role: flat['generation.model_role'] ?? 'little_assistance',
      capabilities,
    },
  };
}

const SAMPLE_ROUTINE_ID = '6f0c1d2e-3a4b-4c5d-8e9f-0a1b2c3d4e5f';
const sampleRoutine = (edition) =>
  [
    '---',
    'schema: qel.user-automation/v2',
    `id: ${SAMPLE_ROUTINE_ID}`,
    'revision: 2',
    'title: "Morning news"',
    'enabled: true',
    `editions: [${edition}]`,
    'scope:',
    '  kind: user',
    '  target_binding_id: owner',
    'schedule:',
    '  kind: cron',
    '  expression: "30 7 * * 1,2,3,4,5"',
    '  timezone: "Europe/Berlin"',
    '  catchup: local_day',
    'delivery:',
    '  class: user_visible',
    '  destination:',
    '    kind: presence_chat',
    '  quiet: deliver',
    '  away: deliver',
    'source:',
    '  kind: public_web',
    '  urls:',
    '    - "https://www.example.org/news"',
    'generation:',
    '  model_role: little_assistance',
    'capabilities:',
    '  - generation.prompt',
    '  - delivery.chat',
    '  - web.read.public',
    '---',
    'Summarise the three most important headlines.',
    '',
  ].join('\n');

export function register(api) {
  const { route, send, readJsonBody, scenario, numberSwitch } = api;
  const runMs = numberSwitch(scenario, 'run-ms') ?? 3000;
  const legacy = scenario.has('automations-legacy');
  const edition = api.user?.edition ?? 'alpha';
  const userId = api.user?.id ?? 'owner';
  const target = () => ({ user_id: userId, edition, companion_id: api.user?.companion_id ?? null, target_binding_id: 'owner' });
  const fail = (req, res, status, code) => send(req, res, status, { detail: { code } });

  const s = {
    seen: new Set(),
    files: new Map(),
    runs: [],
    manual: new Map(),
    settings: new Map(),
    policy: {
      executor_enabled: true,
      provider_consent: true,
      monthly_cost_units: 200,
      policy_revision: 3,
      effective_enabled: true,
      reason_code: null,
      routines_paused: false,
    },
    delivery: { stored: { revision: 1, mode: 'normal', away_until: null, quiet_hours: null } },
    deliveryPolicy: { consent: true, monthly_cost_units: 50, health: true, high: false, revision: 4 },
    legacyJobs: [
      {
        name: 'qel-morning-briefing',
        enabled: true,
        role: 'little_assistance',
        last_run: ago(3600),
        last_status: 'success',
        model_override: null,
        resolved_model: 'provider/small-model-2',
        resolved_model_source: 'default',
        allowed_controls: { toggle: true, model: true, run: true },
      },
      {
        name: 'qel-memory-dreaming',
        enabled: false,
        role: 'deep_assistance',
        last_run: ago(86400 * 2),
        last_status: 'error',
        model_override: 'provider/deep-model',
        resolved_model: 'provider/deep-model',
        resolved_model_source: 'job',
        allowed_controls: { toggle: true, model: true, run: true },
      },
    ],
    vacation: false,
  };
  api.state.runek = s;
  const sampleText = sampleRoutine(edition);
  s.files.set(SAMPLE_ROUTINE_ID, {
    text: sampleText,
    revision: 2,
    archived: false,
    history: [
      { revision: 1, text: sampleText.replace('revision: 2', 'revision: 1') },
      { revision: 2, text: sampleText },
    ],
  });

  const definitions = [
    {
      definition_id: 'presence.behavior.spontaneous',
      automation_class: 'companion_behavior',
      title_key: 'automations.presence_behavior_spontaneous.title',
      description_key: 'automations.presence_behavior_spontaneous.description',
      domain: 'presence',
      definition_version: 3,
      v3_execution: { owned: true, active: true },
      provider_policy: {
        mode: 'llm',
        purpose: 'opener',
        consent: 'granted',
        model_steps: [{ step: 'compose', role: 'presence', default_role: 'presence', model: 'provider/chat-model' }],
      },
      effective_controls: { run: true, toggle: true },
      toggle_readiness: { surface_available: true },
      action_readiness: { action_surface_available: true, action_mode: 'safe', handler_bound: true },
      instances: [
        {
          instance_id: 'default',
          runtime: [{ next_run: ahead(3600), last_run: ago(7200), last_status: 'completed' }],
          health: [{ status: 'ok' }],
          current_run: { available: true, run: null },
          legacy_health: [],
        },
      ],
      default_trigger: { kind: 'interval', minutes: 90 },
      catchup_policy: { kind: 'skip' },
      delivery_class: 'user_visible',
      delivery_policy: { destination: 'presence_chat', target: 'owner', quiet: 'persist', away: 'persist' },
      delivery_effect: 'message',
      source_relationship: 'none',
      contact_policy: { cooldown_seconds: 14400, daily_limit: 3, weekly_limit: 10 },
      data_scopes: ['memory'],
      capabilities: ['generation.prompt'],
      health_components: [{ name: 'scheduler' }],
    },
    {
      definition_id: 'memory.lifecycle.dream',
      automation_class: 'system_service',
      title_key: 'automations.memory_lifecycle_dream.title',
      description_key: 'automations.memory_lifecycle_dream.description',
      domain: 'memory',
      definition_version: 1,
      v3_execution: { owned: true, active: true },
      provider_policy: { mode: 'none', model_steps: [] },
      effective_controls: { run: true },
      toggle_readiness: { surface_available: false },
      action_readiness: { action_surface_available: true, action_mode: 'confirm', handler_bound: true },
      instances: [
        {
          instance_id: 'default',
          runtime: [{ next_run: ahead(20000), last_run: ago(60000), last_status: 'completed' }],
          health: [{ status: 'ok' }],
          current_run: { available: false },
          legacy_health: [],
        },
      ],
      delivery_class: 'internal',
      data_scopes: ['memory'],
      capabilities: [],
      health_components: [{ name: 'worker' }],
    },
    {
      definition_id: 'routine.briefing.morning',
      automation_class: 'product_routine',
      title_key: 'automations.routine_briefing_morning.title',
      description_key: 'automations.routine_briefing_morning.description',
      domain: 'briefing',
      definition_version: 2,
      v3_execution: { owned: false, active: false },
      provider_policy: { mode: 'llm', model_steps: [] },
      effective_controls: {},
      toggle_readiness: { surface_available: true },
      action_readiness: { action_surface_available: false },
      instances: [{ instance_id: 'default', health: [{ status: 'error' }] }],
    },
  ];
  const settingsOf = (id) => {
    if (!s.settings.has(id)) s.settings.set(id, { stored_override: { revision: 1, enabled_override: null }, runtime_effective: true, effective_enabled: true });
    return s.settings.get(id);
  };

  // Runs finish on their own after run-ms.
  const progress = (run) => {
    if (run.status === 'running' && Date.now() - run.started >= runMs) {
      run.status = 'completed';
      run.updated_at = new Date().toISOString();
    }
    return run;
  };
  const publicRun = (run) => {
    progress(run);
    const { started, ...rest } = run;
    return rest;
  };

  // --- The administration area's overview.
  route('GET', '/api/runek/now', (req, res) => {
    if (scenario.has('runek-now-fail')) return send(req, res, 500, { detail: 'boom' });
    const items = [
      {
        id: 'k1',
        area: 'seskar',
        title: 'Heat pumps compared',
        gist: '## Result\n**Air** beats ground for small houses',
        source_ref: 'seskar:run/41',
        created_at: ago(600),
      },
      { id: 'k2', area: 'seskar', title: 'Train to Lyon', gist: '- fastest via Basel', source_ref: 'seskar:run/42', created_at: ago(1200) },
      { id: 'k3', area: 'seskar', title: null, gist: 'A short note', source_ref: 'seskar:run/43', created_at: ago(1800) },
      {
        id: 'k4',
        area: 'fenwrix',
        title: 'Garden plan',
        gist: '| Bed | Plant |\n|---|---|\n| 1 | Beans |',
        source_ref: 'notes/garden.md',
        created_at: ago(300),
      },
    ].filter((item) => !s.seen.has(item.id));
    const byArea = { seskar: Math.max(0, 5 - [...s.seen].filter((id) => ['k1', 'k2', 'k3'].includes(id)).length), fenwrix: s.seen.has('k4') ? 0 : 1 };
    send(req, res, 200, {
      approvals: { total: 4, by_kind: { memory_promotion: 3, reaction_learning: 1, dreaming_review: 0 } },
      work: {
        items: [
          { id: 'w1', kind: 'automation', title: 'qel-memory-dreaming', state: 'failed', updated_at: ago(5400) },
          {
            id: 'w2',
            kind: 'research',
            title: 'Research: solar panels',
            state: 'running',
            updated_at: ago(60),
            source_target: { kind: 'view', view: 'seskar' },
          },
        ],
        coverage: { level: 'partial' },
      },
      new_knowledge: { items, total: byArea.seskar + byArea.fenwrix, by_area: byArea },
    });
  });
  route('GET', '/api/runek/wiki', (req, res) => send(req, res, 200, { items: [], summary: { memory_total: 128, knowledge_total: 342 } }));
  route('GET', '/api/cockpit/summary', (req, res) => send(req, res, 200, { windows: { '30d': { known_cost: 4.5, unknown_cost_calls: 2 } } }));
  route('GET', '/api/cockpit/balance', (req, res) => send(req, res, 200, { ok: true, remaining: 12.34 }));
  route('POST', '/api/runek/events/surface', async (req, res) => {
    const body = await readJsonBody(req);
    for (const id of body?.ids ?? []) s.seen.add(String(id));
    send(req, res, 200, { ok: true, count: (body?.ids ?? []).length });
  });
  route('POST', '/api/runek/events/:id/surface', (req, res, { params }) => {
    s.seen.add(params.id);
    send(req, res, 200, { ok: true });
  });

  // --- The older family.
  route('GET', '/automations/status', (req, res) =>
    send(req, res, 200, {
      running: true,
      jobs: s.legacyJobs,
      health: [{ job_name: 'qel-memory-dreaming', component: 'job', historical: false, status: 'error', consecutive_failures: 2 }],
    }),
  );
  route('PUT', '/automations/:job/toggle', async (req, res, { params }) => {
    const job = s.legacyJobs.find((j) => j.name === params.job);
    if (!job) return send(req, res, 404, { detail: 'Not Found' });
    job.enabled = (await readJsonBody(req))?.enabled === true;
    send(req, res, 200, { ok: true });
  });
  route('PUT', '/automations/:job/model', async (req, res, { params }) => {
    const job = s.legacyJobs.find((j) => j.name === params.job);
    if (!job) return send(req, res, 404, { detail: 'Not Found' });
    const model = (await readJsonBody(req))?.model_override ?? null;
    job.model_override = model;
    job.resolved_model = model ?? 'provider/small-model-2';
    job.resolved_model_source = model ? 'job' : 'default';
    send(req, res, 200, { ok: true });
  });
  route('POST', '/automations/run/:job', (req, res, { params }) => {
    const job = s.legacyJobs.find((j) => j.name === params.job);
    if (!job) return send(req, res, 404, { detail: 'Not Found' });
    job.last_run = new Date().toISOString();
    job.last_status = 'success';
    send(req, res, 200, { status: 'success', output_chars: 420, delivered: true });
  });
  route('GET', '/automations/vacation', (req, res) => send(req, res, 200, { active: s.vacation }));
  route('POST', '/automations/vacation', async (req, res) => {
    s.vacation = (await readJsonBody(req))?.active === true;
    send(req, res, 200, { active: s.vacation });
  });

  // --- The current family; absent or failing by switch.
  route('GET', `${V3}/overview`, (req, res) => {
    if (legacy) return send(req, res, 404, { detail: 'Not Found' });
    if (scenario.has('automations-offline')) return send(req, res, 500, { detail: 'driver down' });
    send(req, res, 200, {
      operation_state: 'ok',
      complete: true,
      degraded: false,
      operational_degraded: false,
      coverage: { state: 'complete', observed_external: 2, adapted_external: 2, required_external: 2, issues: [] },
      automation_v3_recovery: { state: 'clean', reason_code: null, obstacles_active: 0 },
      automation_v3_driver_reason: null,
      operational: {
        available: true,
        active_runs: s.runs.filter((r) => progress(r).status === 'running').length,
        active_attempts: 0,
        active_leases: 0,
        notifications_finished: 12,
        notifications_started: 12,
        notifications_pending: 0,
        socket_failed: 0,
        deliveries_by_status: { delivered: 9, persisted: 3 },
        push_by_status: {},
        last_incident: null,
      },
      external_runtimes: [
        {
          runtime_id: 'runtime.vault.index_worker',
          state: 'on_demand_idle',
          retired: false,
          trigger: { mode: 'on_demand', rule: null, next_at: null },
          last_checked_at: ago(120),
          last_progress_at: ago(3600),
          health: { status: 'ok' },
          capabilities: ['vault.read'],
        },
        {
          runtime_id: 'runtime.vault.incremental_index',
          state: 'idle',
          retired: false,
          trigger: { mode: 'event', rule: 'vault.change', next_at: null },
          health: { state: 'idle' },
          capabilities: [],
        },
      ],
      retirement: { definitions: [] },
    });
  });
  const v3 = (method, path, handler) =>
    route(method, path instanceof RegExp ? path : `${V3}${path}`, (req, res, extra) =>
      legacy ? send(req, res, 404, { detail: 'Not Found' }) : handler(req, res, extra),
    );

  v3('GET', '/definitions', (req, res) => send(req, res, 200, { definitions }));
  v3('GET', '/definitions/:id', (req, res, { params }) => {
    const definition = definitions.find((d) => d.definition_id === params.id);
    if (!definition) return fail(req, res, 404, 'definition_not_found');
    send(req, res, 200, { definition });
  });
  v3('GET', '/definitions/:id/settings', (req, res, { params }) => send(req, res, 200, settingsOf(params.id)));
  v3('PATCH', '/definitions/:id/settings', async (req, res, { params }) => {
    const body = await readJsonBody(req);
    const current = settingsOf(params.id);
    if (body?.expected_revision !== current.stored_override.revision) return fail(req, res, 409, 'revision_conflict');
    current.stored_override = { revision: current.stored_override.revision + 1, enabled_override: body.enabled_override ?? null };
    current.effective_enabled = body.enabled_override ?? true;
    send(req, res, 200, current);
  });
  v3('POST', '/definitions/:id/run-confirmations', async (req, res) => {
    const body = await readJsonBody(req);
    send(req, res, 200, { request_id: body?.request_id, confirmation_token: `tok-${body?.request_id}`, expires_at: ahead(300) });
  });
  v3('POST', '/definitions/:id/runs', async (req, res, { params }) => {
    const body = await readJsonBody(req);
    const existing = s.runs.find((r) => r.request_id === body?.request_id);
    if (existing) return send(req, res, 200, publicRun(existing));
    const run = {
      run_id: `run-${s.runs.length + 1}`,
      request_id: body?.request_id,
      definition_id: params.id,
      status: 'running',
      updated_at: new Date().toISOString(),
      terminal_reason_code: null,
      started: Date.now(),
    };
    s.runs.unshift(run);
    send(req, res, 200, publicRun(run));
  });
  v3('GET', '/runs', (req, res) => send(req, res, 200, { items: s.runs.map(publicRun), history_complete: true }));
  v3('GET', '/runs/:runId', (req, res, { params }) => {
    const run = s.runs.find((r) => r.run_id === params.runId);
    if (!run) return fail(req, res, 404, 'run_not_found');
    const view = publicRun(run);
    send(req, res, 200, {
      run: view,
      attempts: [{}],
      events: [{}, {}],
      delivery: { delivery_status: view.status === 'completed' ? 'delivered' : null },
      cancellation_allowed: view.status === 'running',
    });
  });
  v3('POST', '/runs/:runId/cancel', (req, res, { params }) => {
    const run = s.runs.find((r) => r.run_id === params.runId);
    if (!run) return fail(req, res, 404, 'run_not_found');
    if (progress(run).status === 'running') run.status = 'cancelled';
    send(req, res, 200, { ok: true });
  });

  // User files.
  const itemOf = (id, file) => {
    const parsed = parseDocument(file.text);
    return {
      automation_id: id,
      revision: file.revision,
      archived: file.archived,
      parse_status: parsed.definition ? 'valid' : 'invalid',
      parse_reason_code: parsed.error ?? null,
      definition: parsed.definition
        ? { ...parsed.definition, revision: file.revision, target: target(), runtime: { effective_enabled: true, reason_code: null } }
        : null,
    };
  };
  const index = (url) => {
    const includeArchived = url.searchParams.get('include_archived') !== 'false';
    const items = [...s.files.entries()].filter(([, f]) => includeArchived || !f.archived).map(([id, f]) => itemOf(id, f));
    const answer = { items, next_cursor: null, edition, index_complete: true, writer_active: true, operational_degraded: false, runtime_policy: s.policy };
    if (url.searchParams.get('routines') === 'true') {
      const facts = {};
      for (const item of items) {
        const manual = s.manual.get(item.automation_id);
        facts[item.automation_id] = {
          next_run_at: item.definition?.enabled ? ahead(36000) : null,
          timezone: item.definition?.schedule?.timezone ?? 'Europe/Berlin',
          missed_slot_at: null,
          last_run:
            manual && manual.state !== 'running'
              ? { status: manual.state, scheduled_for: manual.at, manual: true, late: false, reason_code: manual.reason_code }
              : null,
        };
      }
      answer.routines = { timezone: 'Europe/Berlin', cost_units_used: 12, vault_restart_required: false, items: facts };
    }
    return answer;
  };
  v3('GET', '/user-files', (req, res, { url }) => {
    if (scenario.has('routines-gate')) return send(req, res, 404, { detail: 'Not Found' });
    send(req, res, 200, index(url));
  });
  v3('POST', '/user-files/reconcile', (req, res, { url }) => send(req, res, 200, index(url)));
  const previewOf = (definition, revision) => ({
    title: definition.title,
    revision,
    delivery_class: definition.delivery_class,
    destination: definition.destination,
    quiet: definition.quiet,
    away: definition.away,
    source_count: definition.source_urls.length,
    target: target(),
    schedule: definition.schedule,
    provider: { model_role: definition.model_role, consent_granted: true, monthly_cost_units: s.policy.monthly_cost_units },
    runtime: { effective_enabled: true, reason_code: null },
  });
  v3('POST', '/user-files/validate', async (req, res) => {
    const body = await readJsonBody(req);
    const parsed = parseDocument(String(body?.content ?? ''));
    if (parsed.error) return fail(req, res, 422, parsed.error);
    if (parsed.definition.automation_id !== body?.automation_id) return fail(req, res, 422, 'document_invalid');
    send(req, res, 200, { preview: previewOf(parsed.definition, parsed.definition.revision) });
  });
  const confirmedTarget = (given) => given && given.user_id === userId && given.edition === edition;
  v3('POST', '/user-files', async (req, res) => {
    const body = await readJsonBody(req);
    const id = String(body?.automation_id ?? '');
    if (!/^[a-z0-9-]{1,64}$/.test(id)) return fail(req, res, 422, 'document_invalid');
    const parsed = parseDocument(String(body?.content ?? ''));
    if (parsed.error) return fail(req, res, 422, parsed.error);
    if (!confirmedTarget(body?.target_confirmation)) return fail(req, res, 409, 'target_confirmation_required');
    if (s.files.has(id)) return fail(req, res, 409, 'revision_conflict');
    if (parsed.definition.revision !== 1) return fail(req, res, 409, 'revision_mismatch');
    s.files.set(id, { text: body.content, revision: 1, archived: false, history: [{ revision: 1, text: body.content }] });
    send(req, res, 201, { preview: previewOf(parsed.definition, 1), created: true });
  });
  v3('PATCH', /^\/api\/automations\/v3\/user-files\/(?<id>(?!runtime-policy$|routines-paused$)[^/]+)$/, async (req, res, { params }) => {
    const body = await readJsonBody(req);
    const file = s.files.get(params.id);
    if (!file) return fail(req, res, 404, 'user_file_not_found');
    if (body?.expected_revision !== file.revision) return fail(req, res, 409, 'revision_conflict');
    const parsed = parseDocument(String(body?.content ?? ''));
    if (parsed.error) return fail(req, res, 422, parsed.error);
    if (parsed.definition.revision !== file.revision + 1) return fail(req, res, 409, 'revision_mismatch');
    if (!confirmedTarget(body?.target_confirmation)) return fail(req, res, 409, 'target_confirmation_required');
    file.text = body.content;
    file.revision += 1;
    file.history.push({ revision: file.revision, text: body.content });
    send(req, res, 200, { preview: previewOf(parsed.definition, file.revision), created: false });
  });
  const withFile = (handler) => (req, res, extra) => {
    const file = s.files.get(extra.params.id);
    if (!file) return fail(req, res, 404, 'user_file_not_found');
    return handler(req, res, file, extra);
  };
  v3(
    'GET',
    '/user-files/:id/export',
    withFile((req, res, file) => send(req, res, 200, { content: file.text })),
  );
  v3(
    'GET',
    '/user-files/:id/history',
    withFile((req, res, file, { params }) =>
      send(req, res, 200, {
        automation_id: params.id,
        complete: true,
        items: file.history
          .map((h) => ({ revision: h.revision, status: 'valid', size: Buffer.byteLength(h.text), hash: `h${h.revision}`.padEnd(64, '0'), reason: null }))
          .reverse(),
      }),
    ),
  );
  v3(
    'GET',
    '/user-files/:id/history/:rev/export',
    withFile((req, res, file, { params }) => {
      const entry = file.history.find((h) => String(h.revision) === params.rev);
      if (!entry) return fail(req, res, 404, 'history_conflict');
      send(req, res, 200, { content: entry.text });
    }),
  );
  v3(
    'GET',
    '/user-files/:id/history/:rev/preview',
    withFile((req, res, file, { params }) => {
      const entry = file.history.find((h) => String(h.revision) === params.rev);
      const parsed = entry ? parseDocument(entry.text) : null;
      if (!parsed?.definition) return fail(req, res, 404, 'history_conflict');
      send(req, res, 200, { preview: previewOf(parsed.definition, entry.revision) });
    }),
  );
  v3(
    'POST',
    '/user-files/:id/archive',
    withFile((req, res, file) => {
      file.archived = true;
      send(req, res, 200, { ok: true });
    }),
  );
  v3(
    'POST',
    '/user-files/:id/restore',
    withFile((req, res, file) => {
      file.archived = false;
      send(req, res, 200, { ok: true });
    }),
  );
  v3(
    'POST',
    '/user-files/:id/dry-run',
    withFile((req, res, file) => {
      const parsed = parseDocument(file.text);
      if (parsed.error) return fail(req, res, 422, parsed.error);
      send(req, res, 200, { source_count: parsed.definition.source_urls.length });
    }),
  );
  const manualView = (id) => {
    const run = s.manual.get(id);
    if (!run) return null;
    if (run.state === 'running' && Date.now() - run.started >= runMs) {
      run.state = 'completed';
      run.at = new Date().toISOString();
    }
    return { state: run.state, reason_code: run.reason_code };
  };
  v3(
    'POST',
    '/user-files/:id/run-now',
    withFile(async (req, res, file, { params }) => {
      const body = await readJsonBody(req);
      if (!body?.request_id) return fail(req, res, 422, 'document_invalid');
      const current = manualView(params.id);
      if (current?.state === 'running') return fail(req, res, 409, 'run_already_active');
      s.manual.set(params.id, { state: 'running', reason_code: null, started: Date.now(), at: new Date().toISOString() });
      send(req, res, 200, { run: manualView(params.id) });
    }),
  );
  v3(
    'GET',
    '/user-files/:id/run-now',
    withFile((req, res, file, { params }) => send(req, res, 200, { run: manualView(params.id) })),
  );
  v3('PATCH', '/user-files/runtime-policy', async (req, res) => {
    const body = await readJsonBody(req);
    if (body?.expected_policy_revision !== s.policy.policy_revision) return fail(req, res, 409, 'policy_conflict');
    if (body?.expected_edition !== edition || body?.confirm_page_only !== true) return fail(req, res, 409, 'edition_mismatch');
    s.policy = {
      ...s.policy,
      executor_enabled: body.executor_enabled === true,
      provider_consent: body.consent === true,
      monthly_cost_units: Number(body.monthly_cost_units) || 0,
      policy_revision: s.policy.policy_revision + 1,
      effective_enabled: body.executor_enabled === true,
      reason_code: body.executor_enabled ? null : 'executor_disabled',
    };
    send(req, res, 200, s.policy);
  });
  v3('PATCH', '/user-files/routines-paused', async (req, res) => {
    const body = await readJsonBody(req);
    if (body?.expected_policy_revision !== s.policy.policy_revision) return fail(req, res, 409, 'revision_conflict');
    s.policy = { ...s.policy, routines_paused: body.paused === true, policy_revision: s.policy.policy_revision + 1 };
    send(req, res, 200, { ok: true });
  });

  // Delivery settings.
  const deliveryAnswer = () => ({
    stored: s.delivery.stored,
    effective: {
      mode: s.delivery.stored.mode,
      reason_code: s.delivery.stored.mode === 'normal' ? null : s.delivery.stored.mode,
      policy_revision: s.deliveryPolicy.revision,
      proactive_enabled: s.delivery.stored.mode !== 'delivery_paused',
      background_consent: s.deliveryPolicy.consent,
      monthly_cost_units: s.deliveryPolicy.monthly_cost_units,
      proactive_health_alerts_enabled: s.deliveryPolicy.health,
      high_severity_alert_override: s.deliveryPolicy.high,
    },
  });
  v3('GET', '/delivery-mode', (req, res) => send(req, res, 200, deliveryAnswer()));
  let deliveryFailures = numberSwitch(scenario, 'delivery-fail-next') ?? 0;
  v3('PATCH', '/delivery-mode', async (req, res) => {
    const body = await readJsonBody(req);
    if (deliveryFailures > 0) {
      deliveryFailures -= 1;
      return send(req, res, 503, { detail: 'busy' });
    }
    if (body?.expected_revision !== s.delivery.stored.revision) return fail(req, res, 409, 'revision_conflict');
    s.delivery.stored = {
      revision: s.delivery.stored.revision + 1,
      mode: body.mode,
      away_until: body.away_until ?? null,
      quiet_hours: body.quiet_hours ?? null,
    };
    send(req, res, 200, deliveryAnswer());
  });
  v3('PATCH', '/delivery-provider-policy', async (req, res) => {
    const body = await readJsonBody(req);
    if (body?.expected_policy_revision !== s.deliveryPolicy.revision) return fail(req, res, 409, 'policy_conflict');
    Object.assign(s.deliveryPolicy, {
      consent: body.consent === true,
      monthly_cost_units: Number(body.monthly_cost_units) || 0,
      revision: s.deliveryPolicy.revision + 1,
    });
    send(req, res, 200, deliveryAnswer());
  });
  v3('PATCH', '/health-alert-policy', async (req, res) => {
    const body = await readJsonBody(req);
    if (body?.expected_policy_revision !== s.deliveryPolicy.revision) return fail(req, res, 409, 'policy_conflict');
    Object.assign(s.deliveryPolicy, { health: body.enabled === true, high: body.high_severity_override === true, revision: s.deliveryPolicy.revision + 1 });
    send(req, res, 200, deliveryAnswer());
  });

  // A confirmed routine draft of the inbox becomes a routine file, written as the routines tab writes one.
  s.createRoutine = (payload, timezone) => {
    const schedule = payload?.schedule ?? {};
    const time = /^(\d{2}):(\d{2})$/.exec(String(schedule.local_time ?? ''));
    if (!time || typeof payload?.title !== 'string' || !payload.title.trim() || typeof payload.prompt !== 'string' || !payload.prompt.trim())
      return { error: 'payload_invalid' };
    const sources = (Array.isArray(payload.sources) ? payload.sources : []).filter((u) => typeof u === 'string' && u.trim()).map((u) => u.trim());
    const notify = payload.notify === true || (payload.notify !== false && sources.length === 0);
    let when;
    if (schedule.kind === 'once') {
      const at = `${schedule.date}T${schedule.local_time}`;
      if (!/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}$/.test(at)) return { error: 'payload_invalid' };
      if (new Date(at).getTime() <= Date.now()) return { error: 'routine_in_past' };
      when = ['  kind: once', `  at: ${JSON.stringify(at)}`];
    } else {
      const days =
        schedule.kind === 'weekdays' && Array.isArray(schedule.weekdays) && schedule.weekdays.length
          ? [...schedule.weekdays].sort((a, b) => a - b).join(',')
          : '*';
      when = ['  kind: cron', `  expression: ${JSON.stringify(`${Number(time[2])} ${Number(time[1])} * * ${days}`)}`];
    }
    const id = randomUUID();
    const text = [
      '---',
      'schema: qel.user-automation/v2',
      `id: ${id}`,
      'revision: 1',
      `title: ${JSON.stringify(payload.title.trim())}`,
      'enabled: true',
      `editions: [${edition}]`,
      'scope:',
      '  kind: user',
      '  target_binding_id: owner',
      'schedule:',
      ...when,
      `  timezone: ${JSON.stringify(timezone)}`,
      '  catchup: local_day',
      'delivery:',
      '  class: user_visible',
      '  destination:',
      '    kind: presence_chat',
      ...(notify ? ['  notify: true'] : []),
      '  quiet: deliver',
      '  away: deliver',
      'source:',
      ...(sources.length ? ['  kind: public_web', '  urls:', ...sources.map((u) => `    - ${JSON.stringify(u)}`)] : ['  kind: none']),
      'generation:',
      '  model_role: little_assistance',
      'capabilities:',
      '  - generation.prompt',
      '  - delivery.chat',
      ...(sources.length ? ['  - web.read.public'] : []),
      ...(notify ? ['  - notification.push'] : []),
      '---',
      payload.prompt.trim(),
      '',
    ].join('\n');
    s.files.set(id, { text, revision: 1, archived: false, history: [{ revision: 1, text }] });
    return { id };
  };

  // Test control: another device saved the file.
  route('POST', '/_standin/automations/touch/:id', (req, res, { params }) => {
    const file = s.files.get(params.id);
    if (!file) return fail(req, res, 404, 'user_file_not_found');
    file.revision += 1;
    file.text = file.text.replace(/^revision: \d+$/m, `revision: ${file.revision}`);
    file.history.push({ revision: file.revision, text: file.text });
    send(req, res, 200, { revision: file.revision });
  });
}
