import { createHash } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { defineConfig } from '@playwright/test';
import { PAGE_ORIGIN, PAGE_PORT } from './e2e/origin';

// The front end the tests serve: ORVEL_WEB_DIST names one already built (scripts/test.sh passes the
// one the native build embeds); without it the front end is built first, into a scratch folder (one
// per checkout) outside the source tree.
const builtDist = process.env.ORVEL_WEB_DIST;
const dist = builtDist ?? join(tmpdir(), `orvel-web-e2e-${createHash('sha256').update(process.cwd()).digest('hex').slice(0, 12)}`);
const preview = `npx vite preview --outDir ${JSON.stringify(dist)} --port ${PAGE_PORT} --strictPort --host 127.0.0.1`;

// Browser tests run Debian's chromium against the built front end (vite preview) and one stand-in
// local service per test (e2e/standin.ts).
export default defineConfig({
  testDir: 'e2e',
  timeout: 30_000,
  workers: 2,
  // CI machines run the C++ suites beside these; a focus or timing step that loses a race there gets
  // one more try, and the report names it flaky.
  retries: process.env.CI ? 1 : 0,
  reporter: [['list']],
  use: {
    baseURL: PAGE_ORIGIN,
    launchOptions: {
      executablePath: '/usr/bin/chromium',
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    },
  },
  webServer: {
    command: builtDist ? preview : `npx vite build --outDir ${JSON.stringify(dist)} --emptyOutDir && ${preview}`,
    url: PAGE_ORIGIN,
    // Never borrow a server that another checkout on this machine may have started.
    reuseExistingServer: false,
    timeout: 120_000,
  },
});
