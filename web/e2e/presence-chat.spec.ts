import type { Page } from '@playwright/test';
import { expect, test, type Standin } from './standin';

async function openChat(page: Page, standin: Standin) {
  await page.addInitScript((url) => window.localStorage.setItem('qel_backend_url', url), standin.url);
  await page.goto('/app');
  await expect(page.getByTestId('presence-chat')).toBeVisible();
  // The greeting stored by the service is the first message.
  await expect(page.getByTestId('chat-message').first()).toContainText('Hallo! Schön, dich zu sehen.');
}

async function send(page: Page, text: string) {
  const box = page.getByRole('textbox', { name: 'Write to Lumen…' });
  await box.fill(text);
  await box.press('Enter');
}

const reply = (text: string) => `Du hast geschrieben: „${text}“. Schön, dass du da bist!`;

test.describe('a streamed turn', () => {
  test.use({ scenario: 'chat-piece-ms=150' });

  test('streams the reply piece by piece, then keeps it after a reload', async ({ page, standin }) => {
    await openChat(page, standin);
    const socket = page.waitForEvent('websocket', (ws) => ws.url().includes('/ws/chat'));
    await send(page, 'Wie war dein Tag?');
    await socket;
    const full = reply('Wie war dein Tag?');
    const streaming = page.getByTestId('streaming-reply');
    await expect(streaming).toBeVisible();
    const partial = (await streaming.getByTestId('message-text').textContent()) ?? '';
    expect(partial.length).toBeGreaterThan(0);
    expect(partial.length).toBeLessThan(full.length);
    expect(full.startsWith(partial)).toBe(true);

    await expect(streaming).toBeHidden();
    const messages = page.getByTestId('chat-message');
    await expect(messages).toHaveCount(3);
    await expect(messages.nth(1)).toHaveAttribute('data-author', 'user');
    await expect(messages.nth(1)).toContainText('Wie war dein Tag?');
    await expect(messages.nth(2)).toContainText(full);
    // Reconciled with the stored history: the messages carry their database ids.
    await expect(messages.nth(2)).toHaveAttribute('data-message-id', /^db-\d+$/);
    await expect(page.getByTestId('chat-status')).toHaveCount(0);

    await page.reload();
    await expect(page.getByTestId('chat-message')).toHaveCount(3);
    await expect(page.getByTestId('chat-message').nth(2)).toContainText(full);
  });
});

test.describe('two windows', () => {
  test.use({ scenario: 'chat-piece-ms=300' });

  test('a second window turn is refused while the first one runs', async ({ page, context, standin }) => {
    await openChat(page, standin);
    const second = await context.newPage();
    await openChat(second, standin);

    await send(page, 'Erste Nachricht');
    await expect(page.getByTestId('streaming-reply')).toBeVisible();

    await send(second, 'Zweite Nachricht');
    await expect(second.getByTestId('chat-status')).toHaveText('Presence is already answering another turn.');
    // The refused message is not shown as sent (the thread holds what the service stored, the first
    // window's message included); it goes back into the field for the user.
    await expect(second.getByTestId('chat-thread')).toContainText('Erste Nachricht');
    await expect(second.getByTestId('chat-thread')).not.toContainText('Zweite Nachricht');
    await expect(second.getByRole('textbox', { name: 'Write to Lumen…' })).toHaveValue('Zweite Nachricht');

    await expect(page.getByTestId('chat-message')).toHaveCount(3);
    await expect(page.getByTestId('chat-message').nth(2)).toContainText(reply('Erste Nachricht'));
    // The second window then sees the first one's finished turn.
    await second.reload();
    await expect(second.getByTestId('chat-message')).toHaveCount(3);
  });
});

test.describe('web search sources', () => {
  test.use({ scenario: 'chat-piece-ms=20,chat-web-sources' });

  test('only http and https sources become links', async ({ page, standin }) => {
    await openChat(page, standin);
    await send(page, 'Suche etwas');
    const sources = page.getByTestId('chat-message').nth(2).getByTestId('message-sources');
    await expect(sources).toBeVisible();
    await expect(sources.getByRole('link', { name: 'Beispielquelle' })).toHaveAttribute('href', 'https://example.com/quelle');
    await expect(sources.getByText('Verdächtige Quelle')).toBeVisible();
    await expect(sources.getByRole('link', { name: 'Verdächtige Quelle' })).toHaveCount(0);
    await expect(sources.locator('a[href^="javascript"]')).toHaveCount(0);
  });
});

test.describe('the service drops the socket mid-reply', () => {
  test.use({ scenario: 'chat-piece-ms=60,chat-close-early' });

  test('keeps the streamed text, resends nothing and releases after checking the history', async ({ page, standin }) => {
    await openChat(page, standin);
    let chatSockets = 0;
    page.on('websocket', (ws) => {
      if (ws.url().includes('/ws/chat')) chatSockets += 1;
    });
    await send(page, 'Hallo');
    await expect(page.getByTestId('chat-status')).toHaveText('The connection ended without a safe finish. Nothing is sent again automatically.');
    await expect(page.getByTestId('chat-message').last()).toContainText('Du hast');
    await page.getByRole('button', { name: 'Check history and release' }).click();
    await expect(page.getByTestId('chat-status')).toHaveCount(0);
    // The stored user message stays; the partial reply is kept, marked incomplete, after it.
    await expect(page.getByTestId('chat-message').nth(1)).toContainText('Hallo');
    await expect(page.getByTestId('chat-message').nth(2)).toContainText('incomplete');
    expect(chatSockets).toBe(1);
  });
});

test.describe('sessions', () => {
  test.use({ scenario: 'chat-piece-ms=10' });

  test('a new chat moves the last one into the history; it opens read-only and searches find it', async ({ page, standin }) => {
    await openChat(page, standin);
    await send(page, 'Reisepläne für Lissabon');
    await expect(page.getByTestId('chat-message')).toHaveCount(3);

    await page.getByRole('button', { name: 'New chat' }).click();
    await expect(page.getByTestId('chat-message')).toHaveCount(0);
    // An empty history rests on the home view.
    await expect(page.getByTestId('home-view')).toBeVisible();

    await page.getByRole('button', { name: 'Chat history' }).click();
    const drawer = page.getByRole('dialog', { name: 'Chat history' });
    await expect(drawer.getByTestId('history-list').locator('li')).toHaveCount(2);
    await drawer.getByRole('searchbox', { name: 'Search chats' }).fill('L');
    await expect(drawer.getByText('Enter at least 2 characters')).toBeVisible();
    await drawer.getByRole('searchbox', { name: 'Search chats' }).fill('Lissabon');
    await expect(drawer.getByText('Title match')).toBeVisible();
    await drawer
      .getByRole('button', { name: /Reisepläne für Lissabon/ })
      .first()
      .click();

    const archive = page.getByTestId('archive-view');
    await expect(archive).toContainText('Archive · Read only');
    await expect(archive).toContainText('Reisepläne für Lissabon');
    await expect(page.getByRole('textbox', { name: 'Write to Lumen…' })).toHaveCount(0);
    await archive.getByRole('button', { name: 'Back to the current chat' }).click();
    await expect(page.getByTestId('presence-chat')).toBeVisible();
    await expect(page.getByTestId('chat-message')).toHaveCount(0);
  });
});

// How each kind of failed turn reaches the user: one status text (a provider's failure as its notice),
// nothing resent, and where the history can prove the outcome, a release that clears it.
const failedTurns: Array<{ scenario: string; status: string; released: boolean; notice?: boolean }> = [
  { scenario: 'chat-busy', status: 'Presence is already answering another turn.', released: false },
  { scenario: 'chat-error=provider.rate_limited', status: 'The provider is currently limiting requests.', released: true, notice: true },
  { scenario: 'chat-interrupted', status: 'The reply was interrupted. Nothing is sent again automatically.', released: true },
  { scenario: 'chat-unpaired', status: 'The reply could not be matched safely with the Presence history.', released: true },
];

for (const row of failedTurns) {
  test.describe(`a turn with ${row.scenario}`, () => {
    test.use({ scenario: `chat-piece-ms=20,${row.scenario}` });

    test('shows one status and sends nothing again', async ({ page, standin }) => {
      await openChat(page, standin);
      let chatSockets = 0;
      page.on('websocket', (ws) => {
        if (ws.url().includes('/ws/chat')) chatSockets += 1;
      });
      await send(page, 'Geht das?');
      if (row.notice) await expect(page.getByTestId('chat-provider-failure')).toContainText(row.status);
      else await expect(page.getByTestId('chat-status')).toHaveText(row.status);
      const release = page.getByRole('button', { name: 'Check history and release' });
      if (row.released) {
        await release.click();
        await expect(page.getByTestId('chat-status')).toHaveCount(0);
        await expect(page.getByTestId('chat-message').nth(1)).toContainText('Geht das?');
      } else {
        await expect(release).toHaveCount(0);
        await expect(page.getByTestId('chat-thread')).not.toContainText('Geht das?');
      }
      expect(chatSockets).toBe(1);
    });
  });
}

test.describe('a busy service', () => {
  test.use({ scenario: 'chat-new-session-busy' });

  test('keeps the current chat when a new one cannot begin', async ({ page, standin }) => {
    await openChat(page, standin);
    await page.getByRole('button', { name: 'New chat' }).click();
    await expect(page.getByTestId('chat-status')).toHaveText('Presence is busy right now. The current history stays visible.');
    await expect(page.getByTestId('chat-message').first()).toContainText('Hallo! Schön, dich zu sehen.');
  });
});
