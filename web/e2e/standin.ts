// Starts the stand-in local service for one test and reads its handshake.
import { test as base } from '@playwright/test';
import { spawn, type ChildProcess } from 'node:child_process';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { PAGE_ORIGIN } from './origin';

const STANDIN = fileURLToPath(new URL('../../tools/standin-service/standin.mjs', import.meta.url));

export interface Standin {
  port: number;
  token: string;
  url: string;
}

function start(scenario: string, env: Record<string, string>): Promise<{ standin: Standin; child: ChildProcess }> {
  const child = spawn(process.execPath, [STANDIN], {
    env: {
      ...process.env,
      ORVEL_STANDIN_SCENARIO: scenario,
      ORVEL_STANDIN_ALLOWED_ORIGINS: PAGE_ORIGIN,
      ORVEL_STANDIN_ALLOW_NO_TOKEN: '1',
      ...env,
    },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  return new Promise((resolve, reject) => {
    let port = 0;
    let token = '';
    const lines = createInterface({ input: child.stdout! });
    const timer = setTimeout(() => reject(new Error('stand-in gave no ready line')), 10_000);
    child.once('exit', (code) => reject(new Error(`stand-in ended early with ${code}`)));
    lines.on('line', (line) => {
      const text = line.trim();
      if (text.startsWith('QEL_SIDECAR_PORT=')) port = Number(text.slice('QEL_SIDECAR_PORT='.length));
      else if (text.startsWith('QEL_SIDECAR_TOKEN=')) token = text.slice('QEL_SIDECAR_TOKEN='.length);
      else if (text === 'QEL_SIDECAR_READY') {
        clearTimeout(timer);
        resolve({ standin: { port, token, url: `http://127.0.0.1:${port}` }, child });
      }
    });
  });
}

export const test = base.extend<{ scenario: string; standinEnv: Record<string, string>; standin: Standin; ageConfirmed: boolean }>({
  scenario: ['', { option: true }],
  standinEnv: [{}, { option: true }],
  // The one-time age question is answered unless a test asks for it.
  ageConfirmed: [true, { option: true }],
  page: async ({ page, ageConfirmed }, use) => {
    if (ageConfirmed) {
      await page.addInitScript(() => {
        if (!window.localStorage.getItem('orvel-age-confirmed-v1')) {
          window.localStorage.setItem('orvel-age-confirmed-v1', JSON.stringify({ confirmed_at: '2026-01-01T00:00:00.000Z' }));
        }
      });
    }
    await use(page);
  },
  standin: async ({ scenario, standinEnv }, use) => {
    const { standin, child } = await start(scenario, standinEnv);
    await use(standin);
    child.kill('SIGTERM');
  },
});

export { expect } from '@playwright/test';

export { PAGE_ORIGIN };
