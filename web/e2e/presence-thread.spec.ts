import type { Page } from '@playwright/test';
import { expect, test, type Standin } from './standin';

const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

async function openChat(page: Page, standin: Standin) {
  await page.addInitScript((url) => window.localStorage.setItem('qel_backend_url', url), standin.url);
  await page.goto('/app');
  await expect(page.getByTestId('chat-message').first()).toContainText('Hallo! Schön, dich zu sehen.');
}

const stored = async (standin: Standin) =>
  (await (await fetch(`${standin.url}/api/history`, { headers: { 'X-Qel-Token': standin.token } })).json()) as {
    messages: Array<{ id: number; sender: string; reactions: Array<{ emoji: string }>; metadata: { attachments?: Array<{ url: string }> } | null }>;
  };

test.describe('a thread', () => {
  test.use({ scenario: 'chat-piece-ms=5' });

  test('a reaction is kept as a chip across a reload, and the chip takes it back', async ({ page, standin }) => {
    await openChat(page, standin);
    const greeting = page.getByTestId('chat-message').first();
    await greeting.hover();
    await greeting.getByTestId('reaction-bar').getByRole('button', { name: 'Love' }).click();
    const chips = greeting.getByTestId('reaction-chips');
    await expect(chips.getByRole('button', { name: 'Love' })).toBeVisible();
    await expect(chips).not.toHaveAttribute('aria-busy', 'true');
    expect((await stored(standin)).messages[0].reactions).toEqual([{ emoji: '❤️' }]);

    await page.reload();
    const again = page.getByTestId('chat-message').first().getByTestId('reaction-chips');
    await expect(again.getByRole('button', { name: 'Love' })).toBeVisible();
    await again.getByRole('button', { name: 'Love' }).click();
    await expect(page.getByTestId('chat-message').first().getByTestId('reaction-chips')).toHaveCount(0);
    await expect.poll(async () => (await stored(standin)).messages[0].reactions).toEqual([]);
  });

  test('a sent image shows in the thread and opens full screen; Escape and a click close it', async ({ page, standin }) => {
    await openChat(page, standin);
    await page.getByTestId('composer-file').setInputFiles({ name: 'foto.png', mimeType: 'image/png', buffer: PNG });
    await expect(page.getByTestId('composer-attachments').locator('img')).toHaveCount(1);
    const box = page.getByRole('textbox', { name: 'Write to Lumen…' });
    await box.fill('Schau mal');
    await box.press('Enter');
    const mine = page.locator('[data-testid="chat-message"][data-author="user"]');
    const image = mine.getByTestId('message-images').locator('img');
    await expect(image).toBeVisible({ timeout: 10_000 });
    // The service serves the uploaded image itself.
    await expect.poll(() => image.evaluate((img) => (img as HTMLImageElement).naturalWidth)).toBeGreaterThan(0);

    const preview = page.getByTestId('image-preview');
    await mine.getByRole('button', { name: 'Enlarge image' }).click();
    await expect(preview).toBeVisible();
    await page.keyboard.press('Escape');
    await expect(preview).toBeHidden();
    await mine.getByRole('button', { name: 'Enlarge image' }).click();
    await preview.click();
    await expect(preview).toBeHidden();
  });
});

// One second of silence, 8 kHz mono 16-bit.
function silentWav(seconds = 1, rate = 8000): Buffer {
  const data = rate * seconds * 2;
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(data, 40);
  return Buffer.concat([header, Buffer.alloc(data)]);
}

test.describe('a voice note', () => {
  test.use({ scenario: 'chat-piece-ms=5' });

  test('an audio file goes as a voice note and stays a player with its transcript', async ({ page, standin }) => {
    await openChat(page, standin);
    await page.getByTestId('composer-file').setInputFiles({ name: 'notiz.wav', mimeType: 'audio/wav', buffer: silentWav() });
    const mine = page.locator('[data-testid="chat-message"][data-author="user"]');
    await expect(page.getByTestId('chat-message')).toHaveCount(3);
    // Stored by the service and reconciled, the message still plays the recording.
    await expect(mine).toHaveAttribute('data-message-id', /^db-\d+$/);
    const note = mine.getByTestId('voice-note');
    await expect(note).toContainText('0:01');
    await expect(note.getByTestId('waveform')).toBeVisible();
    await expect(mine.getByTestId('message-text')).toHaveText('“Hallo aus der Sprachnachricht”');
    await note.getByRole('button', { name: 'Play voice note' }).click();
    await expect(note.getByRole('button', { name: 'Pause voice note' })).toBeVisible();
    await note.getByRole('button', { name: 'Pause voice note' }).click();
    await expect(note.getByRole('button', { name: 'Play voice note' })).toBeVisible();
  });

  test('a refused microphone says so and sends nothing', async ({ page, standin }) => {
    await page.addInitScript(() => {
      navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException('refused', 'NotAllowedError'));
    });
    await openChat(page, standin);
    await page.getByRole('button', { name: 'Voice note' }).click();
    await expect(page.getByText('Microphone access denied. Please grant permission')).toBeVisible();
    await expect(page.getByTestId('chat-message')).toHaveCount(1);
  });
});

test.describe('a companion on the built-in local model', () => {
  test.use({ scenario: 'chat-piece-ms=5,chat-local-model' });

  test('typing warms the model once a minute, and images are locked with a notice', async ({ page, standin }) => {
    await openChat(page, standin);
    const warmups = async () => (await (await fetch(`${standin.url}/_standin/chat`, { headers: { 'X-Qel-Token': standin.token } })).json()).warmups;
    const box = page.getByRole('textbox', { name: 'Write to Lumen…' });
    await box.pressSequentially('Hal');
    await expect.poll(warmups).toBe(1);
    await box.fill('');
    await box.pressSequentially('Noch');
    await page.waitForTimeout(300);
    expect(await warmups()).toBe(1);

    await page.getByTestId('composer-file').setInputFiles({ name: 'foto.png', mimeType: 'image/png', buffer: PNG });
    await expect(page.getByText('This model cannot look at images.', { exact: false })).toBeVisible();
    await expect(page.getByTestId('composer-attachments')).toHaveCount(0);
  });
});
