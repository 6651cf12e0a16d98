#!/usr/bin/env node
// Stand-in local service for tests and for running the app on a developer machine.
//
// It speaks the local service's contracts with in-memory data: the three handshake lines on stdout,
// the readiness endpoint (GET /api/auth/me with the X-Qel-Token check), the HTTP API the front end
// calls, CORS answers for the application's origin, and the event socket /ws/events.
//
// Started with no arguments; with the single argument --backup-worker it is the backup worker
// instead (backup-worker.mjs, whose header lists its actions and switches). Listens on 127.0.0.1 only. Ends on SIGTERM or SIGINT (exit 0).
// Other stdout lines and every stderr line are ordinary log lines.
//
// Environment
//   ORVEL_STANDIN_PORT             port to listen on; default 0 (any free port; the handshake names it)
//   ORVEL_STANDIN_TOKEN            service token; default 32 random bytes as 64 hex digits
//   ORVEL_STANDIN_ALLOWED_ORIGINS  comma-separated page origins that get CORS answers and may open
//                                  sockets; default "orvel-app://localhost,http://localhost:1420,http://127.0.0.1:1420"
//   ORVEL_STANDIN_ALLOW_NO_TOKEN   "1": a request without any token is admitted (a page in a plain
//                                  browser has no token); a wrong token is still refused with 401
//   ORVEL_STANDIN_USER             JSON object merged over the built-in user record (e.g. {"ui_locale":"de"});
//                                  a key set to null is left out of the record
//   ORVEL_STANDIN_ENV_FILE         when set, the environment seen at start is written there as JSON
//                                  (mode 0600), so tests can check what the supervisor passed on
//   ORVEL_STANDIN_CONTROL          "1": enables POST /_standin/emit (body: one event message, sent to
//                                  every event socket) for browser tests; off by default
//   ORVEL_STANDIN_SCENARIO         comma-separated switches (below); "name=value" where a value is needed
//   Read, not required: QEL_SIDECAR_GENERATION, QEL_DATA_DIR, QEL_BACKUP_CONTROL_TOKEN (never printed).
//
// Switches (ORVEL_STANDIN_SCENARIO)
//   Handshake
//     no-ready               port and token lines, never the ready line
//     no-token               port line and ready line, no token line
//     no-port                token line and ready line, no port line
//     port-plus              port line written as "+<port>"
//     port=TEXT              port line written with TEXT as its value (e.g. -1, 70000, abc)
//     repeat-lines           a wrong port line and a stale token line first, then the right ones
//     crlf-ready             ready line padded with blanks and ended by CR LF
//     token-after-ready      after the ready line, one more "QEL_SIDECAR_TOKEN=<token>" line
//     lines-after-ready      after the ready line, port, token and ready lines again
//   Lifecycle
//     exit-before-ready      exit with code 3 after the port and token lines
//     exit-after-ready-ms=T  exit with code 4 T milliseconds after the ready line
//     ignore-sigterm         SIGTERM is ignored (SIGKILL still ends it)
//   Readiness and the user check (GET /api/auth/me)
//     me-401                 always 401
//     me-admin               200 with {"id":"admin"}
//     me-non-json            200 with a body that is not JSON
//     me-hang                never answers
//     me-fail-first=N        the first N requests answer 503, later ones the user
//     me-delay-ms=T          every answer is delayed by T milliseconds
//   Event socket
//     events-auth-invalid    every event socket is closed at once with 1008 "auth_invalid"
//   Other endpoints
//     update=X.Y.Z           GET /api/update-check names X.Y.Z as the latest version
//   Malformed answers (every successful JSON answer except the user record and /_standin/ calls)
//     malformed=SHAPE        the body is bent before it is sent: "null" (the body is null), "empty"
//                            (an empty object), "lists" (every array, at any depth, becomes null),
//                            "types" (every string becomes a number and every number, boolean and array
//                            a string, at any depth), "items" (like "types", but only inside the
//                            objects that are members of a list, so the outer shape holds)
//     malformed-path=PREFIXES  only paths that start with one of the "|"-separated PREFIXES are bent
//                            (default: all)
//
// Area modules: every file in areas/*.mjs is loaded at start and registers its own routes, sockets and
// switches through register(api) (see areas/README.md for the api and each module's switches). They
// share one in-memory state object, so parallel work on different areas touches different files.
//
// Endpoints: GET /health; GET /api/auth/me; POST /api/auth/login {user_id, pin} (PIN "1234");
// POST /api/auth/logout; GET /api/update-check; WS /ws/events?token=. Unknown paths answer 404
// {"detail":"Not Found"}. A missing or wrong X-Qel-Token answers 401 {"detail":"auth_invalid"}; a socket
// with a missing or wrong token is closed with 1008 "auth_invalid".

import { createServer } from 'node:http';
import { randomBytes, timingSafeEqual } from 'node:crypto';
import { readdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { WebSocketServer } from 'ws';

// `orvel-sidecar --backup-worker`: one request, one reply, no service (backup-worker.mjs).
if (process.argv[2] === '--backup-worker') {
  const { runBackupWorker } = await import('./backup-worker.mjs');
  process.exit(await runBackupWorker());
}

const MAX_BODY_BYTES = 1 << 20;

function parseScenario(text) {
  const switches = new Map();
  for (const part of (text ?? '').split(',')) {
    const item = part.trim();
    if (!item) continue;
    const eq = item.indexOf('=');
    if (eq < 0) switches.set(item, true);
    else switches.set(item.slice(0, eq).trim(), item.slice(eq + 1).trim());
  }
  return switches;
}

function numberSwitch(switches, name) {
  const value = switches.get(name);
  if (value === undefined || value === true) return undefined;
  const n = Number(value);
  return Number.isFinite(n) && n >= 0 ? n : undefined;
}

const env = process.env;
const scenario = parseScenario(env.ORVEL_STANDIN_SCENARIO);
const token = (env.ORVEL_STANDIN_TOKEN ?? '').trim() || randomBytes(32).toString('hex');
const allowNoToken = env.ORVEL_STANDIN_ALLOW_NO_TOKEN === '1';
const controlEnabled = env.ORVEL_STANDIN_CONTROL === '1';
const allowedOrigins = new Set(
  (env.ORVEL_STANDIN_ALLOWED_ORIGINS ?? 'orvel-app://localhost,http://localhost:1420,http://127.0.0.1:1420')
    .split(',')
    .map((o) => o.trim())
    .filter(Boolean),
);

if (env.ORVEL_STANDIN_ENV_FILE) {
  writeFileSync(env.ORVEL_STANDIN_ENV_FILE, JSON.stringify({ ...env }, null, 2), { mode: 0o600 });
}

function loadUser() {
  const base = {
    id: 'user',
    display_name: 'Alex',
    edition: 'alpha',
    onboarded: true,
    allowed_views: [
      'chat',
      'inbox',
      'pallu',
      'notes',
      'vault',
      'ulko',
      'vandry',
      'calendar',
      'mail',
      'quarridel',
      'calvesh',
      'seskar',
      'harrowel',
      'journal',
      'kueche',
      'learning',
      'merrowan',
      'travel',
      'mental',
      'bookmarks',
      'runek',
      'settings',
    ],
    product_name: 'Orvel',
    companion_id: 'lumen',
    persona_name: 'Lumen',
  };
  if (!env.ORVEL_STANDIN_USER) return base;
  try {
    const extra = JSON.parse(env.ORVEL_STANDIN_USER);
    if (!extra || typeof extra !== 'object' || Array.isArray(extra)) return base;
    const merged = { ...base, ...extra };
    for (const [key, value] of Object.entries(extra)) if (value === null) delete merged[key];
    return merged;
  } catch {
    process.stderr.write('[standin] ORVEL_STANDIN_USER is not JSON; using the built-in user\n');
    return base;
  }
}

const user = loadUser();
let meRequests = 0;
const eventSockets = new Set();

function tokenMatches(given) {
  if (typeof given !== 'string') return false;
  const a = Buffer.from(given.trim());
  const b = Buffer.from(token);
  return a.length === b.length && timingSafeEqual(a, b);
}

// A request is admitted with the right token, or without any token when that is allowed.
function tokenAdmitted(given) {
  if (given === undefined || given === null) return allowNoToken;
  return tokenMatches(given);
}

function corsHeaders(req) {
  const origin = req.headers.origin;
  if (!origin || !allowedOrigins.has(origin)) return {};
  return {
    'Access-Control-Allow-Origin': origin,
    'Access-Control-Allow-Credentials': 'true',
    Vary: 'Origin',
  };
}

// The malformed-answer switch: how a body is bent.
function bendList(value) {
  if (Array.isArray(value)) return null;
  if (value && typeof value === 'object') return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, bendList(v)]));
  return value;
}

function bendTypes(value) {
  if (typeof value === 'string') return 7;
  if (typeof value === 'number' || typeof value === 'boolean') return 'x';
  if (Array.isArray(value)) return 'list';
  if (value && typeof value === 'object') return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, bendTypes(v)]));
  return value;
}

function bendItems(value, inList = false) {
  if (Array.isArray(value)) return value.map((item) => bendItems(item, true));
  if (value && typeof value === 'object') {
    return Object.fromEntries(
      Object.entries(value).map(([k, v]) => [k, inList && !Array.isArray(v) && !(v && typeof v === 'object') ? bendTypes(v) : bendItems(v, inList)]),
    );
  }
  return value;
}

function bend(shape, body) {
  if (shape === 'items') return bendItems(body);
  if (shape === 'null') return null;
  if (shape === 'empty') return {};
  if (shape === 'lists') return bendList(body);
  if (shape === 'types') return bendTypes(body);
  return body;
}

function malformedShape(path) {
  const shape = scenario.get('malformed');
  if (typeof shape !== 'string' || path.startsWith('/_standin/')) return undefined;
  const prefix = scenario.get('malformed-path');
  return typeof prefix === 'string' && !prefix.split('|').some((p) => path.startsWith(p)) ? undefined : shape;
}

function send(req, res, status, body, extraHeaders = {}) {
  if (req.malformedShape && status >= 200 && status < 300 && body !== undefined && typeof body !== 'string' && !extraHeaders['Content-Type']) {
    body = bend(req.malformedShape, body);
  }
  const headers = { ...corsHeaders(req), 'Cache-Control': 'no-store', ...extraHeaders };
  if (body === undefined) {
    res.writeHead(status, headers);
    res.end();
    return;
  }
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  if (!headers['Content-Type']) headers['Content-Type'] = 'application/json';
  res.writeHead(status, headers);
  res.end(text);
}

function readJsonBody(req) {
  return new Promise((resolve) => {
    let size = 0;
    const chunks = [];
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY_BYTES) {
        req.destroy();
        resolve(undefined);
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => {
      try {
        resolve(JSON.parse(Buffer.concat(chunks).toString('utf8')));
      } catch {
        resolve(undefined);
      }
    });
    req.on('error', () => resolve(undefined));
  });
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function answerMe(req, res) {
  meRequests += 1;
  const delay = numberSwitch(scenario, 'me-delay-ms');
  if (delay) await sleep(delay);
  if (scenario.has('me-hang')) return; // left open until the client gives up
  if (scenario.has('me-401') || !tokenAdmitted(req.headers['x-qel-token'])) {
    send(req, res, 401, { detail: 'auth_invalid' });
    return;
  }
  const failFirst = numberSwitch(scenario, 'me-fail-first') ?? 0;
  if (meRequests <= failFirst) {
    send(req, res, 503, { detail: 'starting' });
    return;
  }
  if (scenario.has('me-admin')) {
    send(req, res, 200, { ...user, id: 'admin' });
    return;
  }
  if (scenario.has('me-non-json')) {
    send(req, res, 200, 'ready, but not JSON', { 'Content-Type': 'text/plain' });
    return;
  }
  send(req, res, 200, user);
}

function latestVersion() {
  const v = scenario.get('update');
  return typeof v === 'string' && v ? { latest: { version: v, url: 'https://example.com/orvel/download' } } : {};
}

// Routes and sockets registered by the area modules. Fallback routes answer only what no area's own
// route takes, whatever order the modules load in.
const routes = [];
const fallbackRoutes = [];
const socketHandlers = new Map();
const stopHooks = [];
const sharedState = {};

function compilePattern(pattern) {
  if (pattern instanceof RegExp) return pattern;
  const names = [];
  const source = pattern.replace(/[.*+?^${}()|[\]\\]/g, '\\$&').replace(/:(\w+)/g, (_, name) => {
    names.push(name);
    return '([^/]+)';
  });
  const regex = new RegExp(`^${source}$`);
  regex.paramNames = names;
  return regex;
}

function matchRoute(method, path) {
  for (const route of [...routes, ...fallbackRoutes]) {
    if (route.method !== method && route.method !== '*') continue;
    const m = route.regex.exec(path);
    if (!m) continue;
    const params = {};
    if (route.regex.paramNames) route.regex.paramNames.forEach((name, i) => (params[name] = decodeURIComponent(m[i + 1])));
    else if (m.groups) Object.assign(params, m.groups);
    return { route, params };
  }
  return undefined;
}

function emitEvent(event) {
  const text = JSON.stringify(event);
  for (const socket of eventSockets) socket.send(text);
  return eventSockets.size;
}

const areaApi = {
  env,
  scenario,
  numberSwitch,
  user,
  token,
  state: sharedState,
  tokenAdmitted,
  send,
  readJsonBody,
  sleep,
  emit: emitEvent,
  log: (text) => process.stderr.write(`[standin] ${text}\n`),
  /** route(method, '/api/x/:id' | RegExp, async (req, res, { params, url, body? }) => void, { auth = true }) */
  route(method, pattern, handler, options = {}) {
    routes.push({ method: method.toUpperCase(), regex: compilePattern(pattern), handler, auth: options.auth !== false });
  },
  /** fallback(...): as route, tried after every area's own routes. */
  fallback(method, pattern, handler, options = {}) {
    fallbackRoutes.push({ method: method.toUpperCase(), regex: compilePattern(pattern), handler, auth: options.auth !== false });
  },
  /** socket('/ws/name', (ws, req, url) => void): token and origin are checked before the handler runs. */
  socket(path, handler) {
    socketHandlers.set(path, handler);
  },
  onStop(hook) {
    stopHooks.push(hook);
  },
};

const areasDir = join(dirname(fileURLToPath(import.meta.url)), 'areas');
let areaFiles = [];
try {
  areaFiles = readdirSync(areasDir)
    .filter((name) => name.endsWith('.mjs'))
    .sort();
} catch {
  // No area modules.
}
for (const name of areaFiles) {
  const mod = await import(pathToFileURL(join(areasDir, name)).href);
  if (typeof mod.register === 'function') await mod.register(areaApi);
}

async function handle(req, res) {
  const url = new URL(req.url ?? '/', 'http://127.0.0.1');
  const path = url.pathname;

  if (req.method === 'OPTIONS') {
    if (!req.headers.origin || !allowedOrigins.has(req.headers.origin)) {
      send(req, res, 403, { detail: 'origin_not_allowed' });
      return;
    }
    send(req, res, 204, undefined, {
      'Access-Control-Allow-Methods': 'GET, POST, PATCH, PUT, DELETE',
      'Access-Control-Allow-Headers': 'X-Qel-Token, Authorization, Content-Type, Idempotency-Key',
      'Access-Control-Max-Age': '600',
    });
    return;
  }

  // Calls that go without the service token.
  if (req.method === 'GET' && path === '/health') {
    send(req, res, 200, { status: 'ok' });
    return;
  }
  if (req.method === 'POST' && path === '/api/auth/login') {
    const body = await readJsonBody(req);
    if (body && body.user_id === user.id && body.pin === '1234') {
      send(req, res, 200, { token: randomBytes(16).toString('hex'), user });
    } else {
      send(req, res, 401, { detail: 'Falsche PIN' });
    }
    return;
  }
  if (req.method === 'POST' && path === '/api/auth/logout') {
    send(req, res, 200, { ok: true });
    return;
  }
  if (req.method === 'GET' && path === '/api/auth/me') {
    await answerMe(req, res);
    return;
  }
  if (controlEnabled && req.method === 'POST' && path === '/_standin/emit') {
    const event = await readJsonBody(req);
    if (!event || typeof event.type !== 'string') {
      send(req, res, 400, { detail: 'event needs a string type' });
      return;
    }
    send(req, res, 200, { sent: emitEvent(event) });
    return;
  }

  const found = matchRoute(req.method ?? 'GET', path);
  if (found && !found.route.auth) {
    await found.route.handler(req, res, { params: found.params, url });
    return;
  }

  if (!tokenAdmitted(req.headers['x-qel-token'])) {
    send(req, res, 401, { detail: 'auth_invalid' });
    return;
  }
  req.malformedShape = malformedShape(path);
  if (req.method === 'GET' && path === '/api/update-check') {
    send(req, res, 200, latestVersion());
    return;
  }
  if (found) {
    await found.route.handler(req, res, { params: found.params, url });
    return;
  }
  send(req, res, 404, { detail: 'Not Found' });
}

const server = createServer((req, res) => {
  handle(req, res).catch((err) => {
    process.stderr.write(`[standin] request failed: ${err?.message ?? err}\n`);
    if (!res.headersSent) send(req, res, 500, { detail: 'internal_error' });
  });
});

const wss = new WebSocketServer({ noServer: true, maxPayload: MAX_BODY_BYTES });
const pingMs = 15_000;

server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url ?? '/', 'http://127.0.0.1');
  const origin = req.headers.origin;
  const areaSocket = socketHandlers.get(url.pathname);
  if ((url.pathname !== '/ws/events' && !areaSocket) || (origin && !allowedOrigins.has(origin))) {
    socket.end('HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n');
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    const given = url.searchParams.get('token');
    if (scenario.has('events-auth-invalid') || !tokenAdmitted(given === null ? undefined : given)) {
      ws.close(1008, 'auth_invalid');
      return;
    }
    if (areaSocket) {
      ws.on('error', () => ws.terminate());
      areaSocket(ws, req, url);
      return;
    }
    eventSockets.add(ws);
    const ping = setInterval(() => ws.send(JSON.stringify({ type: 'ping' })), pingMs);
    ws.on('close', () => {
      clearInterval(ping);
      eventSockets.delete(ws);
    });
    ws.on('error', () => ws.terminate());
  });
});

function writeLine(text) {
  process.stdout.write(`${text}\n`);
}

function handshake(port) {
  writeLine('orvel stand-in local service starting');
  const portText = scenario.has('port-plus') ? `+${port}` : typeof scenario.get('port') === 'string' ? scenario.get('port') : String(port);
  if (scenario.has('repeat-lines')) {
    writeLine('QEL_SIDECAR_PORT=1');
    writeLine('QEL_SIDECAR_TOKEN=stale-token');
  }
  if (!scenario.has('no-port')) writeLine(`QEL_SIDECAR_PORT=${portText}`);
  if (!scenario.has('no-token')) writeLine(`QEL_SIDECAR_TOKEN=${token}`);
  if (scenario.has('exit-before-ready')) {
    process.stdout.write('', () => process.exit(3));
    return;
  }
  if (scenario.has('no-ready')) return;
  if (scenario.has('crlf-ready')) process.stdout.write('  QEL_SIDECAR_READY  \r\n');
  else writeLine('QEL_SIDECAR_READY');
  if (scenario.has('token-after-ready')) writeLine(`QEL_SIDECAR_TOKEN=${token}`);
  if (scenario.has('lines-after-ready')) {
    writeLine(`QEL_SIDECAR_PORT=${port}`);
    writeLine(`QEL_SIDECAR_TOKEN=${token}`);
    writeLine('QEL_SIDECAR_READY');
  }
  const exitAfter = numberSwitch(scenario, 'exit-after-ready-ms');
  if (exitAfter !== undefined) setTimeout(() => process.exit(4), exitAfter);
}

function stop() {
  for (const hook of stopHooks) {
    try {
      hook();
    } catch {
      // Ending anyway.
    }
  }
  for (const ws of eventSockets) ws.terminate();
  server.close();
  process.exit(0);
}

process.on('SIGTERM', () => {
  if (scenario.has('ignore-sigterm')) {
    process.stderr.write('[standin] ignoring SIGTERM\n');
    return;
  }
  stop();
});
process.on('SIGINT', stop);

const requestedPort = Number(env.ORVEL_STANDIN_PORT ?? '0');
server.listen(Number.isInteger(requestedPort) && requestedPort >= 0 ? requestedPort : 0, '127.0.0.1', () => {
  const address = server.address();
  const port = typeof address === 'object' && address ? address.port : 0;
  process.stderr.write(`[standin] listening on 127.0.0.1:${port} (generation ${env.QEL_SIDECAR_GENERATION ?? '-'})\n`);
  handshake(port);
});
