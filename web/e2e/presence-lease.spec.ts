import type { Page } from '@playwright/test';
import { installFakeShell, type Commands } from './fixtures/fakeShell';
import { installTurnLease, type WithTurnLease } from './fixtures/turnLease';
import { expect, test, type Standin } from './standin';

// The desktop shell's bridge as the page sees it, with the Presence turn lease kept in the page: enough
// to drive the chat's lease path in a browser.
async function installShell(page: Page, standin: Standin) {
  await installTurnLease(page);
  await installFakeShell(page, standin, ({ emit }) => {
    const lease = (window as unknown as WithTurnLease).__fakeTurnLease(emit, { owner: 'main', leaseIds: 'uuid' });
    const commands: Commands = {
      ...lease.commands,
      presence_history_invalidate: () => {
        emit('presence://history-invalidated', null);
        return null;
      },
    };
    // The system notification centre: what was shown, and a way to tap a notification.
    const shown: unknown[] = [];
    const tapHandlers: Array<(payload: unknown) => void> = [];
    return {
      commands,
      expose: {
        shown,
        tap: (id: number, group: string) => tapHandlers.forEach((h) => h({ actionId: 'tap', notification: { id, group } })),
        companionTakes: () => lease.take('desktop-companion', 'companion-turn', 'companion-lease'),
        companionFinishes: () => lease.finish(),
      },
      bridge: {
        notification: {
          permissionState: async () => 'granted',
          requestPermission: async () => 'granted',
          sendNotification: async (notification: unknown) => void shown.push(notification),
          onAction: async (handler: (payload: unknown) => void) => {
            tapHandlers.push(handler);
            return () => tapHandlers.splice(tapHandlers.indexOf(handler), 1);
          },
        },
      },
    };
  });
}

async function leaseCalls(page: Page): Promise<Array<[string, Record<string, unknown>]>> {
  return page.evaluate(() =>
    (window as unknown as { __fakeShell: { calls: Array<[string, Record<string, unknown>]> } }).__fakeShell.calls.filter(([c]) => c.startsWith('presence_')),
  );
}

async function send(page: Page, text: string) {
  const box = page.getByRole('textbox', { name: 'Write to Lumen…' });
  await box.fill(text);
  await box.press('Enter');
}

test.describe('inside the desktop shell', () => {
  test.use({ scenario: 'chat-piece-ms=40', standinEnv: { ORVEL_STANDIN_ALLOW_NO_TOKEN: '0' } });

  test('a turn takes the lease and completes it at the revision of the reconciled history', async ({ page, standin }) => {
    await installShell(page, standin);
    await page.goto('/app');
    await expect(page.getByTestId('chat-message').first()).toContainText('Hallo! Schön, dich zu sehen.');
    const readHistory = async () => (await fetch(`${standin.url}/api/history?limit=100`, { headers: { 'X-Qel-Token': standin.token } })).json();
    const before = await readHistory();
    await send(page, 'Hallo über die Brücke');
    await expect(page.getByTestId('chat-message')).toHaveCount(3);
    await expect(page.getByTestId('chat-message').nth(2)).toHaveAttribute('data-message-id', /^db-\d+$/);

    const history = await readHistory();
    await expect.poll(async () => (await leaseCalls(page)).map(([c]) => c)).toContain('presence_turn_complete');
    const calls = await leaseCalls(page);
    const acquire = calls.find(([c]) => c === 'presence_turn_acquire')![1];
    const complete = calls.find(([c]) => c === 'presence_turn_complete')![1];
    expect(acquire.baseRevision).toBe(before.revision);
    expect(acquire.turnId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(complete).toEqual({ leaseId: '00000000-0000-4000-8000-000000000001', reconciledRevision: history.revision });
    await expect(page.getByTestId('chat-status')).toHaveCount(0);
  });

  test('while the companion window answers, this window refuses to send and says where the answer runs', async ({ page, standin }) => {
    await installShell(page, standin);
    await page.goto('/app');
    await expect(page.getByTestId('chat-message').first()).toBeVisible();
    await page.evaluate(() => (window as unknown as { __fakeShell: { companionTakes: () => void } }).__fakeShell.companionTakes());
    await expect(page.getByTestId('chat-status')).toHaveText('Lumen is answering in the desktop Chibi right now.');
    await send(page, 'Bin ich dran?');
    await expect(page.getByRole('textbox', { name: 'Write to Lumen…' })).toHaveValue('Bin ich dran?');
    expect((await leaseCalls(page)).map(([c]) => c)).not.toContain('presence_turn_acquire');

    await page.evaluate(() => (window as unknown as { __fakeShell: { companionFinishes: () => void } }).__fakeShell.companionFinishes());
    // The composer is locked while the other window answers: nothing was tried, so no refusal remains.
    await expect(page.getByTestId('chat-status')).toHaveCount(0);
    await page.getByRole('textbox', { name: 'Write to Lumen…' }).press('Enter');
    await expect(page.getByTestId('chat-message')).toHaveCount(3);
    await expect(page.getByTestId('chat-status')).toHaveCount(0);
  });
});

type Shown = { id?: number; group?: string; title: string; body: string };
const shownNotifications = (page: Page) => page.evaluate(() => (window as unknown as { __fakeShell: { shown: Shown[] } }).__fakeShell.shown);
const setFocus = (page: Page, focused: boolean) => page.evaluate((value) => (document.hasFocus = () => value), focused);

test.describe('notifications inside the desktop shell', () => {
  test.use({ scenario: 'chat-piece-ms=10', standinEnv: { ORVEL_STANDIN_ALLOW_NO_TOKEN: '0' } });

  test('a finished reply is notified only while the window is not in front', async ({ page, standin }) => {
    await installShell(page, standin);
    await page.goto('/app');
    await expect(page.getByTestId('chat-message').first()).toBeVisible();
    await setFocus(page, true);
    await send(page, 'Vorne');
    await expect(page.getByTestId('chat-message')).toHaveCount(3);
    await setFocus(page, false);
    await send(page, 'Hinten');
    await expect(page.getByTestId('chat-message')).toHaveCount(5);
    await expect.poll(() => shownNotifications(page)).toEqual([{ title: 'Lumen', body: 'Du hast geschrieben: „Hinten“. Schön, dass du da bist!' }]);
  });

  test('a routine message delivered into the chat is notified, and its tap asks to open that run', async ({ page, standin }) => {
    await installShell(page, standin);
    await page.goto('/app');
    await expect(page.getByTestId('chat-message').first()).toBeVisible();
    await setFocus(page, false);
    await page.evaluate(() =>
      window.addEventListener('automation-notification-open', (e) => ((window as unknown as { opened: unknown }).opened = (e as CustomEvent).detail)),
    );
    const runId = 'b'.repeat(32);
    const answer = await fetch(`${standin.url}/_standin/chat/deliver`, {
      method: 'POST',
      headers: { 'X-Qel-Token': standin.token, 'Content-Type': 'application/json' },
      body: JSON.stringify({ text: 'Dein Wochenrückblick ist fertig.', routine_title: 'Wochenrückblick', run_id: runId }),
    });
    const { message_id: messageId, sent } = await answer.json();
    expect(sent).toBeGreaterThan(0);
    await expect(page.getByTestId('chat-message').last()).toContainText('Dein Wochenrückblick ist fertig.');
    await expect
      .poll(() => shownNotifications(page))
      .toEqual([{ id: messageId, group: 'presence', title: 'Wochenrückblick', body: 'Dein Wochenrückblick ist fertig.' }]);

    await page.evaluate(
      (id) => (window as unknown as { __fakeShell: { tap: (id: number, group: string) => void } }).__fakeShell.tap(id, 'presence'),
      messageId,
    );
    await expect.poll(() => page.evaluate(() => (window as unknown as { opened?: unknown }).opened)).toEqual({ runId });
  });
});
