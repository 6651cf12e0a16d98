// The companion over the work areas of the main window: its avatar opens the compact chat, which
// talks through the main window's chat, and it stays away from the chat itself.
import { expect, test } from './standin';

test.describe('the in-app companion', () => {
  test.use({ viewport: { width: 1280, height: 900 }, scenario: 'chat-piece-ms=20' });

  test('answers from a work area and leaves the chat view to the chat', async ({ page, standin }) => {
    await page.addInitScript((url) => {
      window.localStorage.setItem('qel_backend_url', url);
      window.localStorage.setItem('qel_area_intro_seen:notes', '1');
    }, standin.url);
    await page.goto('/app');
    await expect(page.getByTestId('presence-chat')).toBeVisible();
    await expect(page.getByTestId('floating-companion')).toHaveCount(0);
    await page.getByTestId('navigation-rail').locator('button[data-area="notes"]').click();
    const companion = page.locator('[data-testid="floating-companion"][data-variant="in-app"]');
    await companion.getByTestId('companion-avatar').click();
    const panel = companion.getByTestId('companion-panel');
    await expect(panel.getByTestId('compact-chat-reply')).toContainText('Hallo! Schön, dich zu sehen.');

    const box = panel.getByRole('textbox', { name: 'Presence message' });
    await box.fill('Kurz gefragt');
    await box.press('Enter');
    await expect(panel.getByTestId('compact-chat-reply')).toContainText('Du hast geschrieben: „Kurz gefragt“');
    await expect(box).toHaveValue('');
    await expect(box).toBeEnabled();

    // The chat view shows the same conversation and no avatar over it.
    await panel.getByRole('button', { name: 'Open chat' }).click();
    await expect(page.getByTestId('presence-chat')).toBeVisible();
    await expect(page.getByTestId('chat-message').filter({ hasText: 'Kurz gefragt' }).first()).toBeVisible();
    await expect(page.getByTestId('floating-companion')).toHaveCount(0);
  });
});

test.describe('the in-app companion when the provider fails after the message was taken', () => {
  test.use({ viewport: { width: 1280, height: 900 }, scenario: 'chat-error=provider.rate_limited' });

  test('puts the sent text back into the empty input', async ({ page, standin }) => {
    await page.addInitScript((url) => {
      window.localStorage.setItem('qel_backend_url', url);
      window.localStorage.setItem('qel_area_intro_seen:notes', '1');
    }, standin.url);
    await page.goto('/app');
    await page.getByTestId('navigation-rail').locator('button[data-area="notes"]').click();
    const companion = page.locator('[data-testid="floating-companion"][data-variant="in-app"]');
    await companion.getByTestId('companion-avatar').click();
    const box = companion.getByRole('textbox', { name: 'Presence message' });
    await expect(box).toBeEnabled();
    await box.fill('Bitte noch einmal');
    await box.press('Enter');
    await expect(companion.getByRole('alert').first()).toBeVisible();
    await expect(box).toHaveValue('Bitte noch einmal');
  });
});
