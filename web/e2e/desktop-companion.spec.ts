import type { Page } from '@playwright/test';
import { fileURLToPath } from 'node:url';
import { installFakeShell, type Commands } from './fixtures/fakeShell';
import { installTurnLease, type WithTurnLease } from './fixtures/turnLease';
import { expect, test, type Standin } from './standin';

const ARTIFACTS = fileURLToPath(new URL('../../artifacts/', import.meta.url));

// The companion window as the desktop shell runs it: the surface flag, the window's commands and the shared
// Presence turn lease. The main window is played by `__fakeShell.mainTakes()`.
async function installCompanionWindow(page: Page, standin: Standin) {
  await installTurnLease(page);
  await installFakeShell(page, standin, ({ emit }) => {
    const lease = (window as unknown as WithTurnLease).__fakeTurnLease(emit, { owner: 'desktop-companion', leaseIds: 'lease-' });
    let buildId = '';
    let expanded = false;
    let mode = 'always';
    const snapshot = () => ({
      supported: true,
      mode,
      ambientEnabled: mode !== 'off',
      visible: mode !== 'off',
      expanded,
      horizontalAnchor: 'right',
      verticalAnchor: 'bottom',
      ready: true,
      protocolVersion: 2,
      buildId,
    });
    const commands: Commands = {
      desktop_companion_snapshot: () => snapshot(),
      desktop_companion_register_ready: (args) => {
        buildId = String(args.buildId);
        return snapshot();
      },
      desktop_companion_set_expanded: (args) => {
        expanded = args.expanded === true;
        return snapshot();
      },
      desktop_companion_set_policy: (args) => {
        mode = String(args.mode);
        return snapshot();
      },
      desktop_companion_open_main: () => snapshot(),
      desktop_companion_start_drag: () => snapshot(),
      ...lease.commands,
    };
    return {
      commands,
      globals: { __QEL_SURFACE__: 'desktop-companion' },
      expose: {
        mode: () => mode,
        mainTakes: () => lease.take('main', 'main-turn', 'main-lease'),
        mainFinishes: () => lease.finish(),
      },
    };
  });
}

type Shell = { calls: Array<[string, Record<string, unknown>]>; mode: () => string; mainTakes: () => void; mainFinishes: () => void };
const callsOf = (page: Page) => page.evaluate(() => (window as unknown as { __fakeShell: Shell }).__fakeShell.calls);
const commandsOf = (page: Page) => page.evaluate(() => (window as unknown as { __fakeShell: Shell }).__fakeShell.calls.map(([c]) => c));

test.describe('the companion window', () => {
  test.use({
    scenario: 'chat-piece-ms=60',
    standinEnv: { ORVEL_STANDIN_ALLOW_NO_TOKEN: '0', ORVEL_STANDIN_SETTINGS: JSON.stringify({ desktop_companion_mode: 'always' }) },
  });

  test('opens into a compact chat that sends under its own lease and shows the streamed reply', async ({ page, standin }) => {
    await installCompanionWindow(page, standin);
    await page.goto('/');
    const surface = page.getByTestId('desktop-companion-surface');
    await expect(surface).toBeVisible();
    await expect(surface).toHaveAttribute('data-companion', 'lumen');
    await page.screenshot({ path: `${ARTIFACTS}desktop-companion-collapsed.png` });

    await page.getByRole('button', { name: /^Lumen, .*Open Companion details$/ }).click();
    const panel = page.getByRole('dialog', { name: 'Lumen: Companion details' });
    await expect(panel).toBeVisible();
    await expect(panel.getByTestId('compact-chat-reply')).toHaveText('Hallo! Schön, dich zu sehen.');
    await expect.poll(() => commandsOf(page)).toContain('desktop_companion_set_expanded');

    const box = panel.getByRole('textbox', { name: 'Presence message' });
    await expect(box).toHaveAttribute('placeholder', 'Write to Lumen…');
    await box.fill('Hallo aus dem Chibi');
    await box.press('Enter');
    await expect(panel.getByTestId('compact-chat-turn')).toContainText('Hallo aus dem Chibi');
    await expect(box).toHaveValue('');
    await expect.poll(() => commandsOf(page)).toContain('presence_turn_complete');
    const reply = panel.getByTestId('compact-chat-reply');
    await expect(reply).not.toHaveText('');
    await page.screenshot({ path: `${ARTIFACTS}desktop-companion-expanded.png` });

    const history = await (await fetch(`${standin.url}/api/history?limit=100`, { headers: { 'X-Qel-Token': standin.token } })).json();
    const mine = history.messages.filter((m: { metadata?: { client_turn_id?: string } }) => m.metadata?.client_turn_id);
    const acquire = (await callsOf(page)).find(([c]) => c === 'presence_turn_acquire')![1];
    expect(mine.map((m: { sender: string }) => m.sender).slice(-2)).toEqual(['user', 'qel']);
    expect(mine.at(-1).metadata.client_turn_id).toBe(acquire.turnId);
    await expect(reply).toHaveText(mine.at(-1).content);
  });

  test('while the main window answers, the compact chat is locked and says where', async ({ page, standin }) => {
    await installCompanionWindow(page, standin);
    await page.goto('/');
    await page.getByRole('button', { name: /Open Companion details$/ }).click();
    const panel = page.getByRole('dialog', { name: 'Lumen: Companion details' });
    const box = panel.getByRole('textbox', { name: 'Presence message' });
    await expect(box).toBeEnabled();
    await box.fill('Bin ich dran?');
    await page.evaluate(() => (window as unknown as { __fakeShell: Shell }).__fakeShell.mainTakes());
    await expect(panel.getByText('Lumen is replying in the main window.')).toBeVisible();
    await expect(box).toBeDisabled();
    expect(await commandsOf(page)).not.toContain('presence_turn_acquire');

    await page.evaluate(() => (window as unknown as { __fakeShell: Shell }).__fakeShell.mainFinishes());
    await expect(box).toBeEnabled();
    await box.press('Enter');
    await expect.poll(() => commandsOf(page)).toContain('presence_turn_complete');
  });

  test('hiding from the panel saves the mode off and switches the window off', async ({ page, standin }) => {
    await installCompanionWindow(page, standin);
    await page.goto('/');
    await page.getByRole('button', { name: /Open Companion details$/ }).click();
    await page.getByRole('button', { name: 'Hide desktop Chibi' }).click();
    await expect.poll(() => page.evaluate(() => (window as unknown as { __fakeShell: Shell }).__fakeShell.mode())).toBe('off');
    const settings = await (await fetch(`${standin.url}/settings`, { headers: { 'X-Qel-Token': standin.token } })).json();
    expect(settings.desktop_companion_mode).toBe('off');
  });
});
