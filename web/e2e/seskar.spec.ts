// The research area against the stand-in: a run whose first events beat its start answer, hostile
// sources and Markdown, the report chat, refused starts and failed runs.
import type { Page } from '@playwright/test';
import { mkdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { expect, test, type Standin } from './standin';

const ARTIFACTS = process.env.ORVEL_ARTIFACTS ?? fileURLToPath(new URL('../../artifacts/', import.meta.url));

async function openSeskar(page: Page, standin: Standin) {
  await page.addInitScript((url) => {
    window.localStorage.setItem('qel_backend_url', url);
    window.localStorage.setItem('qel_area_intro_seen:seskar', '1');
  }, standin.url);
  await page.goto('/app');
  await page.getByTestId('navigation-rail').getByRole('button', { name: 'More work' }).click();
  await page.getByRole('menuitem', { name: 'Seskar' }).click();
  await expect(page.getByTestId('area-seskar')).toBeVisible();
}

test.use({ viewport: { width: 1280, height: 900 } });

test.describe('a run whose first events come before its start answer', () => {
  test.use({ scenario: 'seskar-early-events,seskar-step-ms=150' });

  test('keeps its plan and first source, streams to a sanitised report with costs, and answers in the chat', async ({ page, standin }) => {
    await openSeskar(page, standin);
    const older = page.getByRole('button', { name: 'Open research: Heat pumps in old houses' });
    await expect(older).toContainText('1 Mar · Standard · 2 rounds · 3 sources');
    await expect(older).toContainText('Complete');

    await page.getByRole('button', { name: 'New research' }).click();
    const wizard = page.getByTestId('seskar-wizard');
    await page.getByRole('button', { name: 'Deep' }).click();
    await page.getByLabel('Rounds').selectOption('1');
    await expect(wizard.getByTestId('seskar-disclosure')).toContainText('Up to 12 search calls at Deep depth over 1 round;');
    await expect(wizard.getByTestId('seskar-estimate')).toHaveText('LLM ≈ US$0.05');
    await expect(wizard).toContainText('Tavily key saved');
    const ask = page.getByRole('button', { name: 'Ask Seskar' });
    await expect(ask).toBeDisabled();
    await page.getByLabel('Your question').fill('  Do heat pumps work in old houses?  ');
    await ask.click();

    const view = page.getByTestId('seskar-run');
    await expect(page.getByTestId('area-header')).toContainText('Heat pumps for an old house');
    await expect(view.getByTestId('seskar-subquestions')).toContainText('› What flow temperature do old radiators need?');
    const sources = view.getByTestId('seskar-source');
    await expect(sources.first()).toContainText('[1] Heat pump field study');
    await expect(view.getByTestId('seskar-status')).toContainText(/Sources are being reviewed…|is checking whether|is writing the report…/);

    await expect(page.getByTestId('seskar-badge')).toHaveText('Complete', { timeout: 10_000 });
    await expect(page.getByTestId('cost-display')).toHaveText('Estimate ≈ US$0.0500 · Actual US$0.0650 (+30%)');
    await expect(sources).toHaveCount(4);
    await expect(sources.nth(0).locator('a')).toHaveAttribute('href', 'https://example.org/heat-pumps');
    await expect(sources.nth(0).locator('a')).toHaveAttribute('rel', 'noopener noreferrer');
    await expect(sources.nth(1)).toHaveText('[2] Sneaky source');
    await expect(sources.nth(1).locator('a')).toHaveCount(0);
    await expect(sources.nth(2).locator('a')).toHaveText('https://example.com/roof-insulation');
    await expect(sources.nth(3).locator('a')).toHaveCount(0);
    // A source opens outside the page, with no way back to it and no referrer.
    await page.context().route('https://example.org/**', (route) => route.fulfill({ body: '<title>study</title>', contentType: 'text/html' }));
    const opened = page.context().waitForEvent('page');
    await sources.nth(0).locator('a').click();
    const outside = await opened;
    await outside.waitForLoadState();
    expect(outside.url()).toBe('https://example.org/heat-pumps');
    expect(await outside.evaluate(() => [document.referrer, window.opener])).toEqual(['', null]);
    await outside.close();

    const report = view.getByTestId('seskar-report');
    await expect(report.getByRole('heading', { name: 'Result' })).toBeVisible();
    await expect(report).toContainText('<img src="x" onerror="window.__pwned = 1">');
    await expect(report).toContainText('[Read more](javascript:window.__pwned=3)');
    await expect(report.locator('img, script, a[href^="javascript"]')).toHaveCount(0);
    await expect(report.getByTestId('diagram')).toBeVisible();
    await expect(report.getByTestId('formula')).toHaveCount(2);
    await expect(report.getByTestId('formula').first().locator('annotation')).toHaveText('Q = \\dot m\\, c_p\\, \\Delta T');
    await expect(report.locator('a, [href]')).toHaveCount(0);
    await expect(view.getByTestId('seskar-comment')).toContainText('A careful yes, with a warm roof.');
    mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: `${ARTIFACTS}/seskar-report.png`, fullPage: true });

    const chat = page.getByTestId('seskar-chat');
    await chat.getByRole('button', { name: 'Summarise' }).click();
    const messages = chat.getByTestId('seskar-chat-messages');
    await expect(messages.locator('[data-role="user"]')).toHaveText('Summarise');
    await expect(messages.locator('[data-role="assistant"] strong')).toHaveText('In short:');
    await expect(messages.locator('[data-role="assistant"]')).toContainText('<img src=x onerror="window.__pwned=6">');
    await expect(messages.locator('img, a')).toHaveCount(0);
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    const chats = (await (await page.request.get(`${standin.url}/_standin/seskar/chats`)).json()).chats;
    expect(chats[0]).toEqual({ run_id: 20, message: 'Reduce the open report to its question, result and consequence.', history: [] });
  });
});

test.describe('refusals', () => {
  test.use({ scenario: 'seskar-start-code=not_configured,seskar-chat-fail' });

  test('a refused start names its cause, a failed run shows its reason, a failed chat answer gives the text back', async ({ page, standin }) => {
    await openSeskar(page, standin);
    await page.getByRole('button', { name: 'New research' }).click();
    await page.getByLabel('Your question').fill('Anything');
    await page.getByLabel('Your question').press('Control+Enter');
    await expect(page.getByTestId('seskar-error')).toHaveText('A Tavily key is required for this web research.');

    await page.getByRole('button', { name: 'Back' }).click();
    await page.getByRole('alertdialog').getByRole('button', { name: 'Discard' }).click();
    await page.getByRole('button', { name: 'Open research: Balcony solar rules' }).click();
    await expect(page.getByTestId('seskar-error')).toHaveText('The Tavily quota has been exhausted.');
    await expect(page.getByTestId('seskar-badge')).toHaveText('Failed');
    await expect(page.getByTestId('seskar-status')).toHaveCount(0);

    const chat = page.getByTestId('seskar-chat');
    await chat.getByLabel('Question about the report').fill('Why did it fail?');
    await chat.getByLabel('Question about the report').press('Enter');
    await expect(chat.getByRole('alert')).toHaveText('The response failed. Please try again.');
    await expect(chat.locator('[data-role]')).toHaveCount(0);
    await expect(chat.getByLabel('Question about the report')).toHaveValue('Why did it fail?');
  });
});

test('a chat message forwarded to Seskar opens the wizard with it as the question', async ({ page, standin }) => {
  await page.addInitScript((url) => {
    window.localStorage.setItem('qel_backend_url', url);
    window.localStorage.setItem('qel_area_intro_seen:seskar', '1');
  }, standin.url);
  await page.goto('/app');
  const greeting = page.getByTestId('chat-message').first();
  await expect(greeting).toContainText('Hallo! Schön, dich zu sehen.');
  await greeting.getByRole('button', { name: 'Send to…' }).click();
  const dialog = page.getByTestId('send-dialog');
  await dialog.getByRole('radio', { name: /Seskar/ }).click();
  await dialog.locator('button[type="submit"]').click();
  await expect(page.getByLabel('Your question')).toHaveValue('Hallo! Schön, dich zu sehen.');
  await expect(page.getByRole('button', { name: 'Ask Seskar' })).toBeEnabled();
});

test('an answer about one run never lands in the chat of the run opened meanwhile', async ({ page, standin }) => {
  let release = () => {};
  const held = new Promise<void>((resolve) => (release = resolve));
  let answered = false;
  await page.route('**/api/seskar/chat', async (route) => {
    await held;
    await route.continue();
    answered = true;
  });
  await openSeskar(page, standin);
  await page.getByRole('button', { name: 'Open research: Heat pumps in old houses' }).click();
  const chat = page.getByTestId('seskar-chat');
  await chat.getByLabel('Question about the report').fill('Is the roof enough?');
  await chat.getByLabel('Question about the report').press('Enter');
  await expect(chat.locator('[data-role="user"]')).toHaveText('Is the roof enough?');

  await page.getByRole('button', { name: 'Back' }).click();
  await page.getByRole('button', { name: 'Open research: Balcony solar rules' }).click();
  await expect(page.getByTestId('seskar-badge')).toHaveText('Failed');
  await expect(chat.locator('[data-role]')).toHaveCount(0);
  release();
  await expect.poll(() => answered).toBe(true);
  // The chat of the new run stays empty and takes a question of its own.
  await expect(chat.getByText('Ask me about Balcony solar rules', { exact: false })).toBeVisible();
  await expect(chat.locator('[data-role]')).toHaveCount(0);
  await expect(chat.getByLabel('Question about the report')).toBeEnabled();
  await chat.getByLabel('Question about the report').fill('Why did it fail?');
  await chat.getByRole('button', { name: 'Send' }).click();
  await expect(chat.locator('[data-role="assistant"]')).toHaveCount(1);
  const chats = (await (await page.request.get(`${standin.url}/_standin/seskar/chats`)).json()).chats;
  expect(chats.map((c: { run_id: number; history: unknown[] }) => [c.run_id, c.history])).toEqual([
    [7, []],
    [6, []],
  ]);
});
