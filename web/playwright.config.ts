import { defineConfig } from '@playwright/test';
import { PAGE_ORIGIN, PAGE_PORT } from './e2e/origin';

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
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    },
  },
  webServer: {
    command: `npx vite build && npx vite preview --port ${PAGE_PORT} --strictPort --host 127.0.0.1`,
    url: PAGE_ORIGIN,
    // Never borrow a server that another checkout on this machine may have started.
    reuseExistingServer: false,
    timeout: 120_000,
  },
});
