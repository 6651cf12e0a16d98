import type { Page } from '@playwright/test';
import { installFakeShell } from './fixtures/fakeShell';
import { expect, test, type Standin } from './standin';

// The desktop shell's bridge as the page sees it, with the app lock kept in the page: the lock's
// commands answer and announce the status the way the native side does.
async function installShell(page: Page, standin: Standin, start: { enabled: boolean; locked: boolean; autoLockMinutes: number }) {
  await installFakeShell(
    page,
    standin,
    ({ emit }, initial) => {
      const lock = { supported: true, ...initial };
      const status = () => ({ supported: lock.supported, enabled: lock.enabled, locked: lock.locked, autoLockMinutes: lock.autoLockMinutes });
      const announce = () => setTimeout(() => emit('app-lock://status', status()), 0);
      return {
        commands: {
          app_lock_status: () => status(),
          app_lock_lock: () => {
            if (lock.enabled) lock.locked = true;
            announce();
            return status();
          },
          app_lock_unlock: () => {
            lock.locked = false;
            announce();
            return status();
          },
          app_lock_configure: (args) => {
            lock.enabled = args.enabled as boolean;
            lock.autoLockMinutes = args.autoLockMinutes as number;
            lock.locked = false;
            announce();
            return status();
          },
        },
      };
    },
    start,
  );
}

async function openSettings(page: Page) {
  await page.goto('/app');
  await expect(page.getByTestId('shell-root')).toBeVisible();
  await page.getByTestId('navigation-rail').locator('button[data-area="settings"]').click();
  await expect(page.getByTestId('settings-page')).toBeVisible();
  const sections = page.getByRole('navigation', { name: 'Settings sections' });
  if (await sections.getByRole('button', { name: 'App lock' }).count()) await sections.getByRole('button', { name: 'App lock' }).click();
}

const gate = (page: Page) => page.getByRole('dialog', { name: 'App locked' });

async function lockCalls(page: Page): Promise<Array<[string, Record<string, unknown>]>> {
  return page.evaluate(() =>
    (window as unknown as { __fakeShell: { calls: Array<[string, Record<string, unknown>]> } }).__fakeShell.calls.filter(([c]) => c.startsWith('app_lock_')),
  );
}

test.describe('inside the desktop shell', () => {
  test.use({ standinEnv: { ORVEL_STANDIN_ALLOW_NO_TOKEN: '0' } });

  test('a locked start hides the application until the owner unlocks; lock now closes it again', async ({ page, standin }) => {
    await installShell(page, standin, { enabled: true, locked: true, autoLockMinutes: 5 });
    await page.goto('/app');
    await expect(gate(page)).toBeVisible();
    await expect(gate(page)).toContainText('Authenticate with your device to continue.');
    const unlock = page.getByRole('button', { name: 'Unlock' });
    await expect(unlock).toBeFocused();
    // The page behind the gate cannot be reached by keyboard, pointer or assistive technology.
    await expect(page.locator('#root')).toHaveAttribute('inert', '');
    await expect(page.locator('#root')).toHaveAttribute('aria-hidden', 'true');
    await expect(page.getByTestId('shell-root')).not.toBeVisible();

    await unlock.click();
    await expect(gate(page)).toHaveCount(0);
    await expect(page.getByTestId('shell-root')).toBeVisible();
    await expect(page.locator('#root')).not.toHaveAttribute('inert', '');
    expect((await lockCalls(page)).find(([c]) => c === 'app_lock_unlock')![1]).toEqual({ locale: 'en' });

    await page.getByTestId('navigation-rail').locator('button[data-area="settings"]').click();
    await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: 'App lock' }).click();
    const section = page.getByRole('region', { name: 'App lock' });
    await expect(section).toBeVisible();
    await expect(section.getByRole('switch', { name: 'Use app lock' })).toBeChecked();
    await section.getByRole('button', { name: 'Lock now' }).click();
    await expect(gate(page)).toBeVisible();
    await expect(page.locator('#root')).toHaveAttribute('inert', '');
  });

  test('switching the lock on in the settings and leaving with 0 minutes locks at once', async ({ page, standin }) => {
    await installShell(page, standin, { enabled: false, locked: false, autoLockMinutes: 5 });
    await openSettings(page);
    const section = page.getByRole('region', { name: 'App lock' });
    await section.getByRole('switch', { name: 'Use app lock' }).click();
    await expect(section.getByRole('combobox', { name: 'Lock after leaving the app' })).toBeEnabled();
    await section.getByRole('combobox', { name: 'Lock after leaving the app' }).selectOption('0');
    await expect
      .poll(async () => (await lockCalls(page)).filter(([c]) => c === 'app_lock_configure').map(([, a]) => a))
      .toEqual([
        { enabled: true, autoLockMinutes: 5, locale: 'en' },
        { enabled: true, autoLockMinutes: 0, locale: 'en' },
      ]);
    await expect(gate(page)).toHaveCount(0);
    // The window is hidden: the page learns it through the visibility change.
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await expect(gate(page)).toBeVisible();
  });
});

test('in a plain browser the lock neither shows nor has a settings section', async ({ page, standin }) => {
  await page.addInitScript((url) => window.localStorage.setItem('qel_backend_url', url), standin.url);
  await openSettings(page);
  await expect(gate(page)).toHaveCount(0);
  await expect(page.getByRole('region', { name: 'App lock' })).toHaveCount(0);
});
