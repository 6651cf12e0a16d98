// Maintenance requests of the desktop application: POST /_native/maintenance/{begin,drain,seal,cancel}
// and POST or GET /_native/maintenance/status. They carry the control token in the header
// x-orvel-control-token (QEL_BACKUP_CONTROL_TOKEN of this process), not the service token, and a JSON
// body {"generation", "operation_id", and for drain "timeout_seconds"}.
//
// State, one per process: "idle" -> begin -> "maintenance" (writers in flight drain over the drain
// polls) -> seal (only once drained) -> "sealed"; cancel goes back to "idle" from either.
//
// Replies (the spelling this stand-in fixes for what the contract leaves open):
//   every answer         {"state", "operation_id", "drained", "active_count", "writers"}
//                        "writers" counts the in-flight writers by name ({"writer-1": 1})
//   refusals             4xx {"error_code": "<code>", "detail": "..."}; the codes used:
//                        control_token_invalid (403), request_invalid (400), generation_mismatch,
//                        maintenance_busy, maintenance_not_begun, maintenance_not_drained (409)
//
// Switches (ORVEL_STANDIN_SCENARIO)
//   maintenance-writers=N        N writers are in flight when maintenance begins; each drain poll
//                                finishes one (a drain with timeout_seconds > 0 waits for all of them)
//   maintenance-refuse=CODE      begin is refused: 409 {"error_code": CODE}
//   maintenance-quiesce-failed=N the first N drain replies are 200 with
//                                "error_code": "maintenance_quiesce_failed" and nothing drains meanwhile
//   maintenance-hang=OP          requests for OP (begin, drain, seal or cancel) are never answered
//   maintenance-log=FILE         every maintenance request is appended to FILE as one JSON line
//                                {"operation", "token_ok", "body"} (body as received, key order kept)
import { appendFileSync } from 'node:fs';
import { timingSafeEqual } from 'node:crypto';

const OPERATIONS = new Set(['begin', 'drain', 'seal', 'cancel', 'status']);
const DRAIN_STEP_MS = 50;

function readRaw(req, limit = 64 * 1024) {
  return new Promise((resolve) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > limit) {
        req.destroy();
        resolve(undefined);
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', () => resolve(undefined));
  });
}

export function register(api) {
  const { env, scenario, numberSwitch, send, sleep } = api;
  const controlToken = env.QEL_BACKUP_CONTROL_TOKEN ?? '';
  const generation = env.QEL_SIDECAR_GENERATION;
  const writerCount = numberSwitch(scenario, 'maintenance-writers') ?? 0;
  const refuse = scenario.get('maintenance-refuse');
  const hang = scenario.get('maintenance-hang');
  const logFile = scenario.get('maintenance-log');
  const state = (api.state.maintenance = {
    state: 'idle',
    operationId: null,
    writers: [],
    quiesceFailures: numberSwitch(scenario, 'maintenance-quiesce-failed') ?? 0,
  });

  function controlTokenOk(given) {
    if (typeof given !== 'string' || !controlToken) return false;
    const a = Buffer.from(given);
    const b = Buffer.from(controlToken);
    return a.length === b.length && timingSafeEqual(a, b);
  }

  function view(extra = {}) {
    return {
      state: state.state,
      operation_id: state.operationId,
      drained: state.writers.length === 0,
      active_count: state.writers.length,
      writers: Object.fromEntries(state.writers.map((name) => [name, 1])),
      ...extra,
    };
  }

  function refusal(req, res, status, code, detail) {
    send(req, res, status, { error_code: code, detail });
  }

  async function handle(req, res, { params }) {
    const operation = params.operation;
    if (!OPERATIONS.has(operation)) {
      send(req, res, 404, { detail: 'Not Found' });
      return;
    }
    const tokenOk = controlTokenOk(req.headers['x-orvel-control-token']);
    const raw = req.method === 'POST' ? await readRaw(req) : '';
    if (logFile && typeof logFile === 'string') {
      appendFileSync(logFile, `${JSON.stringify({ operation, token_ok: tokenOk, body: raw ?? null })}\n`, { mode: 0o600 });
    }
    if (!tokenOk) return refusal(req, res, 403, 'control_token_invalid', 'control token missing or wrong');
    if (operation === 'status') return send(req, res, 200, view());
    if (req.method !== 'POST') return send(req, res, 405, { detail: 'Method Not Allowed' });
    if (hang === operation) return; // left open until the client gives up

    let body;
    try {
      body = JSON.parse(raw ?? '');
    } catch {
      body = undefined;
    }
    if (!body || typeof body !== 'object' || typeof body.operation_id !== 'string' || !Number.isInteger(body.generation)) {
      return refusal(req, res, 400, 'request_invalid', 'operation_id and generation are required');
    }
    if (generation !== undefined && String(body.generation) !== generation) {
      return refusal(req, res, 409, 'generation_mismatch', `this service is generation ${generation}`);
    }
    const owned = state.operationId === body.operation_id;

    switch (operation) {
      case 'begin': {
        if (typeof refuse === 'string') return refusal(req, res, 409, refuse, 'maintenance refused');
        if (state.state !== 'idle' && !owned) return refusal(req, res, 409, 'maintenance_busy', 'another operation holds maintenance');
        if (state.state === 'idle') {
          state.state = 'maintenance';
          state.operationId = body.operation_id;
          state.writers = Array.from({ length: writerCount }, (_, i) => `writer-${i + 1}`);
        }
        return send(req, res, 200, view());
      }
      case 'drain': {
        if (state.state === 'idle' || !owned) return refusal(req, res, 409, 'maintenance_not_begun', 'begin first');
        if (state.quiesceFailures > 0) {
          state.quiesceFailures -= 1;
          return send(req, res, 200, view({ drained: false, error_code: 'maintenance_quiesce_failed' }));
        }
        const timeout = Number.isInteger(body.timeout_seconds) && body.timeout_seconds > 0 ? body.timeout_seconds : 0;
        if (timeout > 0) {
          const until = Date.now() + timeout * 1000;
          while (state.writers.length > 0 && Date.now() < until) {
            await sleep(DRAIN_STEP_MS);
            state.writers.shift();
          }
          return send(req, res, 200, view());
        }
        const reply = view();
        state.writers.shift(); // one writer finishes before the next poll
        return send(req, res, 200, reply);
      }
      case 'seal': {
        if (state.state === 'idle' || !owned) return refusal(req, res, 409, 'maintenance_not_begun', 'begin first');
        if (state.writers.length > 0) return refusal(req, res, 409, 'maintenance_not_drained', 'writers still in flight');
        state.state = 'sealed';
        return send(req, res, 200, view());
      }
      case 'cancel': {
        if (state.state !== 'idle' && !owned) return refusal(req, res, 409, 'maintenance_busy', 'another operation holds maintenance');
        state.state = 'idle';
        state.operationId = null;
        state.writers = [];
        return send(req, res, 200, view());
      }
      default:
        return send(req, res, 404, { detail: 'Not Found' });
    }
  }

  api.route('*', '/_native/maintenance/:operation', handle, { auth: false });
}
