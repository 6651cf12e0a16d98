// A reply that fails at the model provider: the chat shows the provider's notice with the one action
// that helps (a key to add, or a retry after the wait), and the typed text is back in the field.
import type { Page } from '@playwright/test';
import { expect, test, type Standin } from './standin';

async function failOnce(page: Page, standin: Standin, text: string) {
  await page.addInitScript((url) => window.localStorage.setItem('qel_backend_url', url), standin.url);
  await page.goto('/app');
  await expect(page.getByTestId('chat-message').first()).toContainText('Hallo! Schön, dich zu sehen.');
  const box = page.getByRole('textbox', { name: 'Write to Lumen…' });
  await box.fill(text);
  await box.press('Enter');
  return box;
}

test.describe('a missing key', () => {
  test.use({ scenario: 'chat-piece-ms=20,chat-error=provider.auth_missing' });

  test('names the cause, offers to add the key and gives the text back', async ({ page, standin }) => {
    const box = await failOnce(page, standin, 'Kannst du mir helfen?');
    const notice = page.getByTestId('chat-provider-failure');
    await expect(notice).toContainText('This connection needs an API key.');
    await expect(box).toHaveValue('Kannst du mir helfen?');
    await notice.getByRole('button', { name: 'Add API key' }).click();
    await expect(page.getByRole('dialog')).toBeVisible();
  });
});

test.describe('a provider limiting requests', () => {
  test.use({ scenario: 'chat-piece-ms=20,chat-error=provider.rate_limited,chat-retry-after=2' });

  test('counts down, then the retry sends the text again', async ({ page, standin }) => {
    let chatSockets = 0;
    page.on('websocket', (ws) => {
      if (ws.url().includes('/ws/chat')) chatSockets += 1;
    });
    const box = await failOnce(page, standin, 'Noch einmal bitte');
    const notice = page.getByTestId('chat-provider-failure');
    await expect(notice).toContainText('The provider is currently limiting requests.');
    await expect(notice).toContainText(/You can try again in \d s\./);
    await expect(box).toHaveValue('Noch einmal bitte');
    const retry = notice.getByRole('button', { name: 'Try again' });
    await expect(retry).toBeDisabled();
    // The outcome is checked first; then the wait is over and the retry is offered.
    await page.getByRole('button', { name: 'Check history and release' }).click();
    await expect(retry).toBeEnabled({ timeout: 10_000 });
    await retry.click();
    await expect(box).toHaveValue('');
    await expect.poll(() => chatSockets).toBe(2);
  });
});
