import type { Page } from '@playwright/test';
import { installFakeShell } from './fixtures/fakeShell';
import { expect, test, type Standin } from './standin';

// In a plain browser the page finds the service through the loopback backend override.
async function pointAtStandin(page: Page, standin: Standin) {
  await page.addInitScript((url) => window.localStorage.setItem('qel_backend_url', url), standin.url);
}

// Inside the desktop shell the native side publishes port and token as a window global.
async function publishHandle(page: Page, handle: { port: number; token: string }) {
  await page.addInitScript((h) => {
    (window as unknown as { __QEL_SIDECAR__: unknown }).__QEL_SIDECAR__ = h;
  }, handle);
}

test.describe('slow user check', () => {
  test.use({ scenario: 'me-delay-ms=1500' });

  test('shows the start-up screen, then the shell', async ({ page, standin }) => {
    await pointAtStandin(page, standin);
    await page.goto('/');
    await expect(page.getByRole('status')).toHaveText('Getting Orvel ready for you.');
    await expect(page.getByTestId('startup-phrase')).toHaveText('Lighting the first lanterns.');
    await expect(page.getByTestId('shell-root')).toBeVisible();
    await expect(page.getByTestId('shell-root')).toContainText('Welcome, Alex.');
    await expect(page).toHaveURL(/\/app$/);
  });
});

test.describe('service not answering the first user check', () => {
  test.use({ scenario: 'me-fail-first=1' });

  test('shows the failure screen; its retry reloads into the shell', async ({ page, standin }) => {
    await pointAtStandin(page, standin);
    await page.goto('/app');
    await expect(page.getByRole('heading', { name: 'Connection to the local service failed' })).toBeVisible();
    await expect(page.getByText('Orvel could not reach its local background service.')).toBeVisible();
    await page.getByRole('button', { name: 'Try again' }).click();
    await expect(page.getByTestId('shell-root')).toBeVisible();
  });
});

test.describe('published service handle', () => {
  test.use({ standinEnv: { ORVEL_STANDIN_ALLOW_NO_TOKEN: '0' } });

  test('reaches the shell with the token and keeps the event socket open', async ({ page, standin }) => {
    const socket = page.waitForEvent('websocket', (ws) => ws.url().includes('/ws/events'));
    await publishHandle(page, { port: standin.port, token: standin.token });
    await page.goto('/');
    await expect(page.getByTestId('shell-root')).toBeVisible();
    expect((await socket).url()).toContain(`token=${standin.token}`);
  });

  test('a wrong token leads to the failure screen', async ({ page, standin }) => {
    await publishHandle(page, { port: standin.port, token: 'not-the-token' });
    await page.goto('/');
    await expect(page.getByTestId('service-failure-screen')).toBeVisible();
  });
});

test.describe('event socket refused', () => {
  test.use({ scenario: 'events-auth-invalid' });

  test('turns the shell into the failure screen', async ({ page, standin }) => {
    await publishHandle(page, { port: standin.port, token: standin.token });
    await page.goto('/app');
    await expect(page.getByTestId('service-failure-screen')).toBeVisible();
  });
});

test.describe('German user', () => {
  test.use({ standinEnv: { ORVEL_STANDIN_USER: '{"ui_locale":"de","display_name":"  Maria   Luise "}' } });

  test('switches the interface to the user language', async ({ page, standin }) => {
    await pointAtStandin(page, standin);
    await page.goto('/');
    await expect(page.getByTestId('shell-root')).toContainText('Willkommen, Maria Luise.');
    await expect(page.locator('html')).toHaveAttribute('lang', 'de');
    await expect(page).toHaveTitle('Orvel · Persönlicher KI-Begleiter');
  });
});

test('an unknown path shows the not-found page', async ({ page, standin }) => {
  await pointAtStandin(page, standin);
  await page.goto('/app/nowhere');
  await expect(page.getByTestId('not-found-page')).toContainText('Page not found');
});

test('a stored light companion theme paints leuke before the first render', async ({ page }) => {
  await page.addInitScript(() => {
    window.localStorage.setItem('qel-theme', 'companion-rose');
    window.localStorage.setItem('qel-theme-mode', 'light');
  });
  await page.goto('/nowhere');
  await expect(page.locator('html')).toHaveAttribute('data-theme', 'leuke');
  await expect(page.locator('meta[name="theme-color"]')).toHaveAttribute('content', '#f6f7f9');
});

// Inside the desktop shell, a service that ends as soon as it starts: every generation fails, and
// the native side answers each restart with its failure.
test('"Try again" against a service that cannot start is answered without waiting for it', async ({ page, standin }) => {
  await installFakeShell(page, standin, () => {
    // Only the first load is told of the failure; a reload loses the globals, as in the shell.
    const first = window.sessionStorage.getItem('fake-loaded') === null;
    window.sessionStorage.setItem('fake-loaded', '1');
    return {
      commands: {
        orvel_sidecar_info: () => ({ port: 0, token: '' }),
        orvel_restart_sidecar: () => Promise.reject('sidecar_restart_failed'),
        orvel_backup_status: () => null,
      },
      globals: first ? { __QEL_SIDECAR__: undefined, __QEL_SIDECAR_FAILED__: true } : { __QEL_SIDECAR__: undefined },
    };
  });
  await page.goto('/app');
  const failure = page.getByTestId('service-failure-screen');
  await expect(failure).toBeVisible();
  for (let click = 0; click < 2; ++click) {
    const reloaded = page.waitForEvent('load');
    await failure.getByRole('button', { name: 'Try again' }).click();
    await reloaded;
    // The reloaded page does not know of the failure by itself; one look at the native side.
    await expect(failure).toBeVisible();
    const asked = await page.evaluate(
      () => (window as unknown as { __fakeShell: { calls: Array<[string]> } }).__fakeShell.calls.filter(([c]) => c === 'orvel_sidecar_info').length,
    );
    expect(asked).toBe(1);
  }
});
