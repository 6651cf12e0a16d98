// The debate area against the stand-in: from a topic to a verdict with live bubbles, then the archive.
import type { Page } from '@playwright/test';
import { mkdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { expect, test, type Standin } from './standin';

const ARTIFACTS = process.env.ORVEL_ARTIFACTS ?? fileURLToPath(new URL('../../artifacts/', import.meta.url));

async function openHarrowel(page: Page, standin: Standin) {
  await page.addInitScript((url) => {
    window.localStorage.setItem('qel_backend_url', url);
    window.localStorage.setItem('qel_area_intro_seen:harrowel', '1');
  }, standin.url);
  await page.goto('/app');
  await page.getByTestId('navigation-rail').getByRole('button', { name: 'More work' }).click();
  await page.getByRole('menuitem', { name: 'Harrowel' }).click();
  await expect(page.getByTestId('area-harrowel')).toBeVisible();
}

test.describe('harrowel', () => {
  test.use({ viewport: { width: 1280, height: 900 }, scenario: 'harrowel-step-ms=120' });

  test('a debate goes from its topic to the verdict with live bubbles, exports and lands in the archive', async ({ page, standin }) => {
    await openHarrowel(page, standin);
    await expect(page.getByTestId('area-header')).toContainText('2 voices');
    await page.getByLabel('Topic').fill('Should Äpfel & Birnen be compared?');

    await page.getByRole('button', { name: 'Adjust advocates (2)' }).click();
    const roster = page.getByTestId('harrowel-roster');
    await expect(roster.getByRole('button', { name: 'Remove advocate' })).toHaveCount(0);
    await roster.getByRole('button', { name: 'Add advocate' }).click();
    await expect(roster.getByTestId('harrowel-advocate')).toHaveCount(3);
    await expect(roster.getByRole('button', { name: 'Add advocate' })).toHaveCount(0);
    await expect(roster.getByTestId('harrowel-advocate').nth(2).getByLabel('Name')).toHaveValue('Advocate 3');
    await roster.getByRole('button', { name: 'Remove advocate' }).nth(2).click();
    await expect(roster.getByTestId('harrowel-advocate')).toHaveCount(2);

    await page.getByRole('button', { name: 'Generate theses' }).click();
    await expect(page.getByLabel('Aurelia')).toHaveValue('Should Äpfel & Birnen be compared?: yes, clearly.');
    await page.getByLabel('Rounds').selectOption('1');
    const convene = page.getByTestId('harrowel-convene');
    await expect(convene).toContainText('≈ US$0.0082');
    await page.getByLabel('Brannoc').fill('');
    await expect(convene).toBeDisabled();
    await page.getByLabel('Brannoc').fill('Comparing them is pointless.');
    await convene.click();

    // Live: a streaming bubble grows token by token before the complete message replaces it.
    const live = page.getByTestId('harrowel-live');
    await expect(live.locator('[data-testid="harrowel-bubble"][data-streaming]').first()).toBeVisible();
    await expect(page.getByTestId('harrowel-status')).toContainText(/Round 1\/1 · Opening statements…|is weighing the arguments…/);
    await expect(live.locator('[data-testid="harrowel-bubble"][data-agent="adv_pro001"]')).toContainText('Aurelia in round 1: my thesis holds.');
    await expect(page.getByTestId('harrowel-status')).toHaveText('The Harrowel has spoken.');

    const grouped = page.getByTestId('harrowel-grouped');
    await expect(grouped.locator('[data-final]')).toContainText('Verdict');
    await expect(grouped.locator('[data-final] h3, [data-final] h4')).toHaveText('Verdict');
    await grouped.getByRole('button', { name: 'Show debate history (2)' }).click();
    await expect(grouped.locator('[data-agent="adv_con001"]')).toContainText('Brannoc in round 1');
    mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: `${ARTIFACTS}/harrowel-finished.png`, fullPage: true });

    const download = page.waitForEvent('download');
    await page.getByRole('button', { name: 'Export' }).click();
    expect((await download).suggestedFilename()).toBe('harrowel_Should_pfel_Birnen_be_compared_.md');

    await page.getByRole('tab', { name: 'Archive' }).click();
    const card = page.locator('[data-testid="harrowel-card"]').first();
    await expect(card).toContainText('Should Äpfel & Birnen be compared?');
    await expect(card).toContainText('Complete');
    await expect(card.getByTestId('cost-display')).toContainText('Estimate ≈ US$0.0082 · Actual US$0.0094 (+15%)');
    const older = page.locator('[data-testid="harrowel-card"][data-id="d-40"]');
    await expect(older).toContainText('1 Mar · 2 rounds · 2 advocates');
    await expect(older).toContainText('Planes keep the long routes.');
    await expect(older).not.toContainText('A third line');
    await older.click();
    const detail = page.getByTestId('harrowel-detail');
    await expect(detail).toContainText('Aurelia · Trains win on comfort.');
    await expect(detail.getByTestId('cost-display')).toContainText('(+23%)');
  });

  test('a debate continued from the archive becomes current and streams its new round', async ({ page, standin }) => {
    await openHarrowel(page, standin);
    await page.getByRole('tab', { name: 'Archive' }).click();
    await page.locator('[data-testid="harrowel-card"][data-id="d-40"]').click();
    await page.getByLabel('Continue with a new angle').fill('What about sleeper cabins?');
    await page.getByLabel('Rounds').selectOption('1');
    await page.getByRole('button', { name: 'Continue', exact: true }).click();
    await expect(page.getByRole('tab', { name: 'New Harrowel' })).toHaveAttribute('aria-selected', 'true');
    const live = page.getByTestId('harrowel-live');
    await expect(live.locator('[data-agent="adv_pro001"]').first()).toContainText('Night trains are restful.');
    await expect(live.locator('[data-agent="adv_pro001"]').last()).toContainText('on “What about sleeper cabins?”', { timeout: 10_000 });
    await expect(page.getByTestId('harrowel-status')).toHaveText('The Harrowel has spoken.');
  });
});

test.describe('hand-over from the chat', () => {
  test.use({ viewport: { width: 1280, height: 900 }, scenario: 'harrowel-step-ms=150' });

  test('a forwarded chat message becomes the topic; a running debate can be cancelled and a new one begun', async ({ page, standin }) => {
    await page.addInitScript((url) => {
      window.localStorage.setItem('qel_backend_url', url);
      window.localStorage.setItem('qel_area_intro_seen:harrowel', '1');
    }, standin.url);
    await page.goto('/app');
    const greeting = page.getByTestId('chat-message').first();
    await expect(greeting).toContainText('Hallo! Schön, dich zu sehen.');
    await greeting.getByRole('button', { name: 'Send to…' }).click();
    const dialog = page.getByTestId('send-dialog');
    await dialog.getByRole('radio', { name: /Harrowel/ }).click();
    await dialog.locator('button[type="submit"]').click();
    await expect(page.getByTestId('area-harrowel')).toBeVisible();
    await expect(page.getByLabel('Topic')).toHaveValue('Hallo! Schön, dich zu sehen.');

    await page.getByRole('button', { name: 'Generate theses' }).click();
    await page.getByTestId('harrowel-convene').click();
    await expect(page.getByTestId('harrowel-bubble').first()).toBeVisible();
    await page.getByRole('button', { name: 'Cancel' }).click();
    await expect(page.getByTestId('harrowel-status')).toHaveText('Cancelled.');
    await page.getByRole('button', { name: 'New Harrowel' }).click();
    await expect(page.getByLabel('Topic')).toHaveValue('');
    await expect(page.getByTestId('harrowel-bubble')).toHaveCount(0);
  });
});
