// How companion messages read: a streaming reply is already formatted while it arrives, and the mood a
// message carries is named in the interface language, not by its id.
import { expect, test } from './standin';

test.describe('a Markdown reply streamed slowly', () => {
  test.use({ scenario: 'presence-reply=markdown,chat-piece-ms=300' });

  test('is formatted before it ends', async ({ page, standin }) => {
    await page.addInitScript((url) => window.localStorage.setItem('qel_backend_url', url), standin.url);
    await page.goto('/app');
    await expect(page.getByTestId('chat-message').first()).toContainText('Hallo! Schön, dich zu sehen.');
    const box = page.getByRole('textbox', { name: 'Write to Lumen…' });
    await box.fill('Was steht an?');
    await box.press('Enter');
    const streaming = page.getByTestId('streaming-reply');
    await expect(streaming.getByRole('heading', { name: 'Plan für heute' })).toBeVisible();
    // Still streaming: the reply has not been stored yet.
    await expect(streaming).toBeVisible();
  });
});

test.describe('a German interface', () => {
  test.use({ standinEnv: { ORVEL_STANDIN_USER: '{"ui_locale":"de"}' } });

  test("names a message's mood in German", async ({ page, standin }) => {
    await page.addInitScript((url) => window.localStorage.setItem('qel_backend_url', url), standin.url);
    await page.goto('/app');
    const greeting = page.getByTestId('chat-message').first();
    await expect(greeting).toContainText('Hallo! Schön, dich zu sehen.');
    await expect(greeting.getByTestId('message-tag')).toHaveText('Herzlich');
  });
});
