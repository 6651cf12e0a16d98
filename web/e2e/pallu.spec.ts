// The memory timeline against the stand-in: a moment kept from the chat and edited on the timeline,
// a removal confirmed with its receipt, the drafts drawer, and the read-only mode.
import type { Page } from '@playwright/test';
import { mkdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { expect, test, type Standin } from './standin';

const ARTIFACTS = process.env.ORVEL_ARTIFACTS ?? fileURLToPath(new URL('../../artifacts/', import.meta.url));

async function open(page: Page, standin: Standin) {
  await page.addInitScript((url) => {
    window.localStorage.setItem('qel_backend_url', url);
    window.localStorage.setItem('qel_area_intro_seen:pallu', '1');
  }, standin.url);
  await page.goto('/app');
  await expect(page.getByTestId('shell-root')).toBeVisible();
}

async function openTimeline(page: Page) {
  await page.getByTestId('navigation-rail').locator('button[data-area="pallu"]').click();
  await expect(page.getByTestId('area-pallu')).toBeVisible();
}

const card = (page: Page, title: string) => page.getByTestId('pallu-card').filter({ has: page.getByRole('heading', { name: title, exact: true }) });

async function writes(standin: Standin): Promise<Array<{ op: string; id?: string; body?: Record<string, unknown> }>> {
  return (await (await fetch(`${standin.url}/_standin/pallu`)).json()).requests;
}

test.describe('memory timeline', () => {
  test.use({ viewport: { width: 1280, height: 900 }, scenario: 'chat-piece-ms=5' });

  test('a chat message kept as a moment is edited on the timeline', async ({ page, standin }) => {
    await open(page, standin);
    const box = page.getByRole('textbox', { name: 'Write to Lumen…' });
    await box.fill('Heute waren wir am Fluss. Es war ruhig und warm.');
    await box.press('Enter');
    const question = page.getByTestId('chat-message').filter({ hasText: 'Heute waren wir am Fluss.' }).first();
    // Offered once the question and its reply are both stored; never on the greeting, which has no turn.
    await expect(question.getByRole('button', { name: 'Keep in Pallu' })).toBeVisible({ timeout: 10_000 });
    await expect(page.getByTestId('chat-message').first().getByRole('button', { name: 'Keep in Pallu' })).toHaveCount(0);
    await question.getByRole('button', { name: 'Keep in Pallu' }).click();

    const editor = page.getByTestId('pallu-editor');
    await expect(editor.getByRole('heading', { name: 'Keep in Pallu' })).toBeVisible();
    await expect(editor.getByRole('textbox', { name: 'Title' })).toHaveValue('Heute waren wir am Fluss.');
    await expect(editor.getByRole('textbox', { name: 'What does this moment mean?' })).toHaveValue('Heute waren wir am Fluss. Es war ruhig und warm.');
    await expect(editor.getByRole('switch', { name: 'Lumen may return to this moment later' })).toBeChecked();
    await expect(editor.getByRole('radio', { name: /Companion/ })).toHaveCount(0);
    await editor.getByRole('button', { name: 'Home' }).click();
    await editor.getByRole('textbox', { name: 'Create a new topic thread' }).fill('  Quiet   evenings ');
    await editor.getByRole('button', { name: 'Capture moment' }).click();
    await expect(page.getByText('The moment is now part of your Pallu chronicle.')).toBeVisible();
    await expect(editor).toBeHidden();

    const created = (await writes(standin)).find((w) => w.op === 'create');
    expect(created?.body).toMatchObject({ title: 'Heute waren wir am Fluss.', perspective: 'shared', recall_policy: 'presence', kind: 'moment' });
    expect(created?.body?.source_message_ids).toHaveLength(2);
    expect(created?.body?.topic_ids).toHaveLength(2);
    expect((await writes(standin)).find((w) => w.op === 'topic')?.body).toEqual({ label: 'Quiet evenings' });

    await openTimeline(page);
    const moment = card(page, 'Heute waren wir am Fluss.');
    await expect(moment).toContainText('Quiet evenings');
    await expect(moment).toContainText('Presence Recall allowed');
    await moment.getByRole('button', { name: 'Edit moment' }).click();
    await expect(editor.getByRole('heading', { name: 'Edit moment' })).toBeVisible();
    await expect(editor).toContainText('2 saved messages');
    mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: `${ARTIFACTS}/pallu-editor.png` });
    // The limit counts characters: 85 emoji become 80, none of them cut in half.
    const title = editor.getByRole('textbox', { name: 'Title' });
    await title.fill('🌊'.repeat(85));
    await expect(title).toHaveValue('🌊'.repeat(80));
    await expect(editor.getByTestId('pallu-title-counter')).toHaveText('80 of 80 characters');
    await editor.getByRole('textbox', { name: 'What does this moment mean?' }).fill('  ');
    await editor.getByRole('button', { name: 'Save changes' }).click();
    await expect(editor.getByTestId('pallu-editor-error')).toHaveText('Presence Recall requires a meaning confirmed by you.');
    await editor.getByRole('textbox', { name: 'What does this moment mean?' }).fill('A calm evening by the water.');
    await title.fill('Evening by the river 🌊');
    await editor.getByRole('button', { name: 'Save changes' }).click();
    await expect(page.getByText('The moment was updated.')).toBeVisible();
    const edited = card(page, 'Evening by the river 🌊');
    await expect(edited).toContainText('A calm evening by the water.');
    await expect(card(page, 'Heute waren wir am Fluss.')).toHaveCount(0);

    // Back to the source in the chat.
    await edited.getByRole('button', { name: 'Open source in Presence chat' }).click();
    await expect(page.getByTestId('shell-root')).toHaveAttribute('data-view', 'chat');
  });

  test('removing a moment shows the checked scope and confirms with the receipt', async ({ page, standin }) => {
    await open(page, standin);
    await openTimeline(page);
    await expect(page.getByTestId('pallu-month')).toHaveText(['November 2026', 'October 2026']);
    const walk = card(page, 'The first walk by the river');
    await expect(walk).toContainText('highlighted');
    await expect(walk.getByRole('link', { name: 'Open River walk map externally' })).toHaveAttribute('rel', 'noopener noreferrer');
    await expect(card(page, 'Lumen noticed the new routine').getByRole('button', { name: 'Source no longer available' })).toBeDisabled();
    mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: `${ARTIFACTS}/pallu-timeline.png`, fullPage: true });

    await walk.getByRole('button', { name: 'Remove from Pallu' }).click();
    const dialog = page.getByTestId('pallu-removal');
    await expect(dialog.getByRole('heading', { name: 'Really remove from Pallu?' })).toBeVisible();
    await expect(dialog).toContainText('The original Presence chat and shared media will remain.');
    await expect(dialog.getByTestId('pallu-removal-counts').locator('dt')).toHaveText([
      'Pallu entry',
      'Topic links',
      'Recall projection',
      'Derived search data',
      'Additional derived data',
    ]);
    await dialog.getByRole('button', { name: 'Remove permanently' }).click();
    await expect(page.getByText('The moment was removed from Pallu. The Presence chat and shared media remain.')).toBeVisible();
    await expect(dialog).toBeHidden();
    await expect(walk).toHaveCount(0);
    const forget = (await writes(standin)).find((w) => w.op === 'forget');
    expect(forget?.body?.operation_id).toMatch(/^[0-9a-f]{32}$/);
    expect(forget?.body?.confirmation_token).toBeTruthy();

    // Recall for a moment without a meaning asks for one first instead of writing.
    await card(page, 'A song for rainy days').getByRole('button', { name: 'Allow Presence Recall' }).click();
    const editor = page.getByTestId('pallu-editor');
    await expect(editor.getByRole('switch', { name: 'Lumen may return to this moment later' })).toBeChecked();
    await editor.getByRole('button', { name: 'Cancel' }).click();
    expect((await writes(standin)).filter((w) => w.op === 'update')).toHaveLength(0);

    // Hiding moves a moment to the hidden view.
    await card(page, 'A song for rainy days').getByRole('button', { name: 'Hide moment' }).click();
    await expect(page.getByText('The moment was hidden.')).toBeVisible();
    await expect(card(page, 'A song for rainy days')).toHaveCount(0);
    await page.getByRole('button', { name: 'Hidden', exact: true }).click();
    await expect(card(page, 'A song for rainy days')).toBeVisible();
    await expect(card(page, 'An old argument')).toBeVisible();
  });

  test('drafts come from the local scan and join the chronicle when kept', async ({ page, standin }) => {
    await open(page, standin);
    await openTimeline(page);
    await page.getByRole('button', { name: /^Drafts/ }).click();
    const drawer = page.getByTestId('pallu-drafts');
    await expect(drawer).toContainText('has not been initialized yet');
    await expect(drawer).toContainText('Historical check not started yet');
    await drawer.getByRole('button', { name: 'Check new images and links' }).click();
    await expect(page.getByText('The local check for new Presence findings is ready.', { exact: false })).toBeVisible();
    await drawer.getByRole('button', { name: 'Check new images and links' }).click();
    await expect(page.getByText('1 finding is ready as a draft.')).toBeVisible();
    await expect(drawer.getByTestId('pallu-draft')).toHaveCount(2);

    await drawer.getByRole('button', { name: 'Check Presence history' }).click();
    await expect(drawer.getByTestId('pallu-backfill')).toHaveText('Historical check · ready to resume');
    await expect(drawer).toContainText('Own backfill cursor 20 · pinned target 40');
    await drawer.getByRole('button', { name: 'Pause history check' }).click();
    await expect(drawer.getByTestId('pallu-backfill')).toHaveText('Historical check · paused');
    await expect(drawer.getByRole('button', { name: 'Resume history check' })).toBeEnabled();

    const birds = drawer.getByTestId('pallu-draft').filter({ hasText: 'A shared link about birds' });
    await expect(birds).toContainText('Recognized locally as a finding');
    await birds.getByRole('button', { name: 'Keep', exact: true }).click();
    await expect(page.getByText('The moment is now part of your chronicle.')).toBeVisible();
    await expect(birds).toHaveCount(0);
    await drawer.getByRole('button', { name: 'Close' }).click();
    await expect(card(page, 'A shared link about birds')).toBeVisible();
  });
});

test.describe('memory timeline switched off', () => {
  test.use({ viewport: { width: 1280, height: 900 }, scenario: 'pallu-off,chat-piece-ms=5' });

  test('stays readable, offers no changes and writes nothing from the chat', async ({ page, standin }) => {
    await open(page, standin);
    const box = page.getByRole('textbox', { name: 'Write to Lumen…' });
    await box.fill('Ein Abend am Meer.');
    await box.press('Enter');
    const question = page.getByTestId('chat-message').filter({ hasText: 'Ein Abend am Meer.' }).first();
    await question.getByRole('button', { name: 'Keep in Pallu' }).click({ timeout: 10_000 });
    await expect(page.getByText('Pallu is off. No data was written.')).toBeVisible();
    await expect(page.getByTestId('pallu-editor')).toHaveCount(0);

    await openTimeline(page);
    await expect(page.getByTestId('pallu-off')).toContainText('Pallu is off');
    await expect(page.getByRole('button', { name: 'Capture moment' })).toBeDisabled();
    const walk = card(page, 'The first walk by the river');
    await expect(walk).toContainText('read only');
    await expect(walk.getByRole('button', { name: 'Edit moment' })).toHaveCount(0);
    await page.getByRole('button', { name: /^Drafts/ }).click();
    await expect(page.getByTestId('pallu-drafts').getByRole('button', { name: 'Keep', exact: true })).toHaveCount(0);
    await expect(page.getByTestId('pallu-drafts').getByRole('button', { name: 'Check new images and links' })).toHaveCount(0);
    expect((await writes(standin)).filter((w) => w.op !== 'topic')).toHaveLength(0);
  });
});
