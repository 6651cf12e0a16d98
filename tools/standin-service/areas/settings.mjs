// The settings record, the appearance saves, provider connections, the model status and speech-to-text.
//
// Environment: ORVEL_STANDIN_SETTINGS, a JSON object merged over the built-in settings record (for
// example {"appearance_schedule": {...}}).
//
// Switches (ORVEL_STANDIN_SCENARIO)
//   appearance-fail-next=N     the next N appearance saves answer 500 {"detail":"appearance_save_failed"}
//   appearance-delay-ms=T      every appearance save answers after T milliseconds
//   providers-env              the connection "openai" is configured from the environment (status "env")

export function register(api) {
  const { route, send, readJsonBody, scenario, numberSwitch, state, sleep } = api;
  let extra = {};
  if (api.env.ORVEL_STANDIN_SETTINGS) {
    try {
      const parsed = JSON.parse(api.env.ORVEL_STANDIN_SETTINGS);
      if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) extra = parsed;
    } catch {
      api.log('ORVEL_STANDIN_SETTINGS is not JSON; ignored');
    }
  }
  const settings = (state.settings = {
    vault_path: '',
    appearance_schedule: null,
    stt_enabled: true,
    ui_locale: api.user.ui_locale ?? 'en',
    weather_enabled: true,
    home_setup_dismissed: [],
    _env_managed: [],
    _weather_env_managed: false,
    ...extra,
  });
  let failNext = numberSwitch(scenario, 'appearance-fail-next') ?? 0;
  const delay = numberSwitch(scenario, 'appearance-delay-ms') ?? 0;
  state.appearanceRequests = [];

  route('GET', '/settings', (req, res) => send(req, res, 200, settings));
  route('PATCH', '/settings', async (req, res) => {
    const body = await readJsonBody(req);
    if (!body || typeof body !== 'object' || Array.isArray(body)) return send(req, res, 422, { detail: 'invalid_body' });
    Object.assign(settings, body);
    if (typeof body.ui_locale === 'string') api.user.ui_locale = body.ui_locale;
    send(req, res, 200, settings);
  });

  const appearance = (apply) => async (req, res) => {
    const body = await readJsonBody(req);
    state.appearanceRequests.push({ path: new URL(req.url, 'http://x').pathname, body });
    if (delay) await sleep(delay);
    if (failNext > 0) {
      failNext -= 1;
      return send(req, res, 500, { detail: 'appearance_save_failed' });
    }
    if (!body || typeof body !== 'object') return send(req, res, 422, { detail: 'invalid_body' });
    apply(body);
    send(req, res, 200, { settings });
  };
  route(
    'POST',
    '/settings/appearance/slot',
    appearance((body) => {
      settings.appearance_schedule = body.fallback_schedule ?? settings.appearance_schedule;
    }),
  );
  route(
    'POST',
    '/settings/appearance/schedule',
    appearance((body) => {
      settings.appearance_schedule = body.schedule;
    }),
  );
  route(
    'POST',
    '/settings/appearance/persona',
    appearance((body) => {
      settings.appearance_schedule = body.appearance_schedule;
      settings.companion_id = body.companion_id;
      // The user record names the current companion too; a reload reads it from there.
      if (typeof body.companion_id === 'string') {
        api.user.companion_id = body.companion_id;
        const entry = (state.catalogue ?? []).find((c) => c.id === body.companion_id);
        if (entry?.name) api.user.persona_name = entry.name;
      }
    }),
  );
  route('GET', '/_standin/appearance-requests', (req, res) => send(req, res, 200, { requests: state.appearanceRequests }));

  route('POST', '/settings/weather-location', async (req, res) => {
    const body = await readJsonBody(req);
    settings.weather_location = body?.location ?? '';
    send(req, res, 200, { ok: true });
  });

  route('GET', '/settings/providers', (req, res) =>
    send(req, res, 200, {
      connections: [
        { id: 'openai', driver: 'openai', enabled: true, dispatchable: true, status: scenario.has('providers-env') ? 'env' : 'configured', label: 'OpenAI' },
        { id: 'local', driver: 'llama', enabled: true, dispatchable: true, status: 'configured', label: 'Local model' },
      ],
    }),
  );
  route('GET', '/settings/providers/:id/models', (req, res) =>
    send(req, res, 200, {
      verified: [{ id: 'model-a', name: 'Model A' }],
      all: [
        { id: 'model-a', name: 'Model A' },
        { id: 'model-b', name: 'Model B' },
      ],
    }),
  );
  route('GET', '/settings/models', (req, res) =>
    send(req, res, 200, {
      verified: [{ id: 'model-a', name: 'Model A' }],
      all: [
        { id: 'model-a', name: 'Model A' },
        { id: 'model-b', name: 'Model B' },
      ],
    }),
  );
  route('GET', '/api/providers/presets', (req, res) =>
    send(req, res, 200, {
      status: { chat: 'ready', deep_assistance: 'ready', fast: 'ready' },
      role_provider: { chat: 'openai', deep_assistance: 'openai', fast: 'local' },
      apple: null,
      area_status: { chat: { state: 'ready', features: {} }, vault: { state: 'ready', features: { 'vault.assistance': { state: 'ready' } } } },
      local_context: {},
    }),
  );

  route('POST', '/api/onboarding/vault', async (req, res) => {
    const body = await readJsonBody(req);
    const path = typeof body?.path === 'string' ? body.path.trim() : '';
    if (!path.startsWith('/')) return send(req, res, 422, { detail: { code: 'onboarding.vault_path_protected' } });
    settings.vault_path = path;
    send(req, res, 200, settings);
  });
}
