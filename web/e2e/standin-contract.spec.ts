// The stand-in local service's own contract, as the supervisor and the front end rely on it.
import { expect, test } from '@playwright/test';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { PAGE_ORIGIN } from './standin';

const STANDIN = fileURLToPath(new URL('../../tools/standin-service/standin.mjs', import.meta.url));

interface Run {
  raw: () => string;
  lines: () => string[];
  exited: Promise<number | null>;
  waitFor: (text: string) => Promise<void>;
  port: () => number;
  token: () => string;
  kill: (signal?: NodeJS.Signals) => void;
}

function run(scenario: string, env: Record<string, string> = {}): Run {
  const child = spawn(process.execPath, [STANDIN], {
    env: { ...process.env, ORVEL_STANDIN_SCENARIO: scenario, ORVEL_STANDIN_ALLOWED_ORIGINS: PAGE_ORIGIN, ...env },
    stdio: ['pipe', 'pipe', 'ignore'],
  });
  let out = '';
  const waiters: Array<() => void> = [];
  child.stdout.on('data', (chunk: Buffer) => {
    out += chunk.toString('utf8');
    for (const wake of waiters.splice(0)) wake();
  });
  const exited = new Promise<number | null>((resolve) => child.once('exit', (code) => resolve(code)));
  const lines = () =>
    out
      .split('\n')
      .map((l) => l.replace(/\r$/, ''))
      .filter(Boolean);
  const value = (prefix: string) =>
    lines()
      .find((l) => l.startsWith(prefix))
      ?.slice(prefix.length) ?? '';
  return {
    raw: () => out,
    lines,
    exited,
    waitFor: async (text) => {
      const deadline = Date.now() + 5_000;
      while (!out.includes(text)) {
        if (Date.now() > deadline) throw new Error(`no "${text}" in ${JSON.stringify(out)}`);
        await Promise.race([new Promise<void>((r) => waiters.push(r)), new Promise((r) => setTimeout(r, 100))]);
      }
    },
    port: () => Number(value('QEL_SIDECAR_PORT=')),
    token: () => value('QEL_SIDECAR_TOKEN='),
    kill: (signal = 'SIGTERM') => child.kill(signal),
  };
}

const procs: Run[] = [];
function start(scenario: string, env?: Record<string, string>): Run {
  const r = run(scenario, env);
  procs.push(r);
  return r;
}
test.afterEach(() => {
  for (const p of procs.splice(0)) p.kill('SIGKILL');
});

async function me(r: Run, token?: string) {
  const headers: Record<string, string> = token === undefined ? {} : { 'X-Qel-Token': token };
  const res = await fetch(`http://127.0.0.1:${r.port()}/api/auth/me`, { headers, signal: AbortSignal.timeout(2_000) });
  return { status: res.status, text: await res.text() };
}

test('announces port, token and readiness in that order after an ordinary line', async () => {
  const r = start('');
  await r.waitFor('QEL_SIDECAR_READY');
  const lines = r.lines();
  expect(lines[0]).toBe('orvel stand-in local service starting');
  expect(lines.slice(1).map((l) => l.split('=')[0])).toEqual(['QEL_SIDECAR_PORT', 'QEL_SIDECAR_TOKEN', 'QEL_SIDECAR_READY']);
  expect(r.token()).toMatch(/^[0-9a-f]{64}$/);
  const answer = await me(r, r.token());
  expect(answer.status).toBe(200);
  expect(JSON.parse(answer.text).id).toBe('user');
});

test.describe('handshake switches', () => {
  test('port-plus and port=TEXT shape the port line', async () => {
    const plus = start('port-plus');
    await plus.waitFor('QEL_SIDECAR_READY');
    expect(plus.lines().find((l) => l.startsWith('QEL_SIDECAR_PORT='))).toMatch(/^QEL_SIDECAR_PORT=\+\d+$/);
    const bad = start('port=70000');
    await bad.waitFor('QEL_SIDECAR_READY');
    expect(bad.lines()).toContain('QEL_SIDECAR_PORT=70000');
  });

  test('no-token, no-port and no-ready leave their line out', async () => {
    const noToken = start('no-token');
    await noToken.waitFor('QEL_SIDECAR_READY');
    expect(noToken.raw()).not.toContain('QEL_SIDECAR_TOKEN=');
    const noPort = start('no-port');
    await noPort.waitFor('QEL_SIDECAR_READY');
    expect(noPort.raw()).not.toContain('QEL_SIDECAR_PORT=');
    const noReady = start('no-ready');
    await noReady.waitFor('QEL_SIDECAR_TOKEN=');
    await new Promise((r) => setTimeout(r, 200));
    expect(noReady.raw()).not.toContain('QEL_SIDECAR_READY');
  });

  test('crlf-ready pads the ready line and ends it with CR LF', async () => {
    const r = start('crlf-ready');
    await r.waitFor('QEL_SIDECAR_READY');
    expect(r.raw()).toContain('\n  QEL_SIDECAR_READY  \r\n');
  });

  test('repeat-lines sends wrong values first; token-after-ready repeats the token after ready', async () => {
    const repeated = start('repeat-lines');
    await repeated.waitFor('QEL_SIDECAR_READY');
    const ports = repeated.lines().filter((l) => l.startsWith('QEL_SIDECAR_PORT='));
    expect(ports).toHaveLength(2);
    expect(ports[0]).toBe('QEL_SIDECAR_PORT=1');
    const after = start('token-after-ready');
    await after.waitFor('QEL_SIDECAR_READY');
    await after.waitFor(`QEL_SIDECAR_READY\nQEL_SIDECAR_TOKEN=`);
  });

  test('exit-before-ready and exit-after-ready-ms end the process', async () => {
    const early = start('exit-before-ready');
    expect(await early.exited).toBe(3);
    expect(early.raw()).not.toContain('QEL_SIDECAR_READY');
    const late = start('exit-after-ready-ms=100');
    expect(await late.exited).toBe(4);
    expect(late.raw()).toContain('QEL_SIDECAR_READY');
  });

  test('SIGTERM ends it with 0 unless ignore-sigterm is set', async () => {
    const plain = start('');
    await plain.waitFor('QEL_SIDECAR_READY');
    plain.kill('SIGTERM');
    expect(await plain.exited).toBe(0);
    const stubborn = start('ignore-sigterm');
    await stubborn.waitFor('QEL_SIDECAR_READY');
    stubborn.kill('SIGTERM');
    const still = await Promise.race([stubborn.exited.then(() => 'ended'), new Promise((r) => setTimeout(() => r('running'), 300))]);
    expect(still).toBe('running');
  });
});

test.describe('readiness answers', () => {
  test.describe.configure({ mode: 'parallel' });

  for (const [scenario, status, body] of [
    ['me-401', 401, /auth_invalid/],
    ['me-admin', 200, /"id":"admin"/],
    ['me-non-json', 200, /^ready, but not JSON$/],
  ] as const) {
    test(`${scenario} answers ${status}`, async () => {
      const r = start(scenario);
      await r.waitFor('QEL_SIDECAR_READY');
      const answer = await me(r, r.token());
      expect(answer.status).toBe(status);
      expect(answer.text).toMatch(body);
    });
  }

  test('me-fail-first=2 answers 503 twice, then the user', async () => {
    const r = start('me-fail-first=2');
    await r.waitFor('QEL_SIDECAR_READY');
    expect((await me(r, r.token())).status).toBe(503);
    expect((await me(r, r.token())).status).toBe(503);
    expect((await me(r, r.token())).status).toBe(200);
  });

  test('me-hang never answers', async () => {
    const r = start('me-hang');
    await r.waitFor('QEL_SIDECAR_READY');
    const res = fetch(`http://127.0.0.1:${r.port()}/api/auth/me`, {
      headers: { 'X-Qel-Token': r.token() },
      signal: AbortSignal.timeout(500),
    });
    await expect(res).rejects.toThrow();
  });
});

test('refuses a missing or wrong token; admits a missing one only when allowed', async () => {
  const strict = start('', { ORVEL_STANDIN_TOKEN: 'sekret' });
  await strict.waitFor('QEL_SIDECAR_READY');
  expect(strict.token()).toBe('sekret');
  expect((await me(strict)).status).toBe(401);
  expect((await me(strict, 'wrong')).status).toBe(401);
  const open = start('', { ORVEL_STANDIN_ALLOW_NO_TOKEN: '1' });
  await open.waitFor('QEL_SIDECAR_READY');
  expect((await me(open)).status).toBe(200);
  expect((await me(open, 'wrong')).status).toBe(401);
});

test('answers CORS only for the allowed origin', async () => {
  const r = start('');
  await r.waitFor('QEL_SIDECAR_READY');
  const preflight = (origin: string) =>
    fetch(`http://127.0.0.1:${r.port()}/api/update-check`, {
      method: 'OPTIONS',
      headers: { Origin: origin, 'Access-Control-Request-Method': 'PATCH', 'Access-Control-Request-Headers': 'x-qel-token' },
    });
  const allowed = await preflight(PAGE_ORIGIN);
  expect(allowed.status).toBe(204);
  expect(allowed.headers.get('access-control-allow-origin')).toBe(PAGE_ORIGIN);
  expect(allowed.headers.get('access-control-allow-credentials')).toBe('true');
  expect(allowed.headers.get('access-control-allow-methods')).toBe('GET, POST, PATCH, PUT, DELETE');
  expect(allowed.headers.get('access-control-allow-headers')).toContain('X-Qel-Token');
  const other = await preflight('http://evil.example');
  expect(other.status).toBe(403);
  expect(other.headers.get('access-control-allow-origin')).toBeNull();
});

test('writes the environment it saw, readable by its owner only', async () => {
  const file = join(mkdtempSync(join(tmpdir(), 'standin-')), 'env.json');
  const r = start('', { ORVEL_STANDIN_ENV_FILE: file, QEL_SIDECAR_GENERATION: '7' });
  await r.waitFor('QEL_SIDECAR_READY');
  expect(JSON.parse(readFileSync(file, 'utf8')).QEL_SIDECAR_GENERATION).toBe('7');
  expect(statSync(file).mode & 0o777).toBe(0o600);
});

test('closes an event socket with a wrong token with 1008 "auth_invalid"', async ({ page }) => {
  const r = start('');
  await r.waitFor('QEL_SIDECAR_READY');
  await page.goto('/nowhere');
  const closed = await page.evaluate(
    (url) =>
      new Promise<{ code: number; reason: string }>((resolve) => {
        const ws = new WebSocket(url);
        ws.onclose = (e) => resolve({ code: e.code, reason: e.reason });
      }),
    `ws://127.0.0.1:${r.port()}/ws/events?token=wrong`,
  );
  expect(closed).toEqual({ code: 1008, reason: 'auth_invalid' });
});
