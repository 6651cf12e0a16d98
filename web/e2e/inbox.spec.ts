// The inbox of drafts against the stand-in: deciding drafts, a second writer, and the badge.
import type { Page } from '@playwright/test';
import { mkdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { expect, test, type Standin } from './standin';

const ARTIFACTS = process.env.ORVEL_ARTIFACTS ?? fileURLToPath(new URL('../../artifacts/', import.meta.url));

async function openInbox(page: Page, standin: Standin) {
  await page.addInitScript((url) => {
    window.localStorage.setItem('qel_backend_url', url);
    for (const key of ['inbox', 'runek']) window.localStorage.setItem(`qel_area_intro_seen:${key}`, '1');
  }, standin.url);
  await page.goto('/app');
  await expect(page.getByTestId('shell-root')).toBeVisible();
  await page.getByTestId('navigation-rail').locator('button[data-area="inbox"]').click();
  await expect(page.getByTestId('area-inbox')).toBeVisible();
}

const card = (page: Page, id: string) => page.locator(`[data-testid="inbox-card"][data-id="${id}"]`);

test.describe('inbox', () => {
  test.use({ viewport: { width: 1280, height: 900 } });

  test('confirming a task draft carries it out, moves it to the history and lowers the badge', async ({ page, standin }) => {
    await openInbox(page, standin);
    const rail = page.getByTestId('navigation-rail');
    await expect(rail.getByRole('button', { name: 'Inbox, 2 waiting' })).toBeVisible();
    const task = card(page, 'task-1');
    await expect(task).toContainText('Call the dentist');
    await expect(task).toContainText('Destination: Notes · Tasks · Active · Priority: High · 20 Dec 2026 · 09:30');
    await expect(card(page, 'mail-1')).toContainText('Mail drafts are paused until Mail V2.');
    await expect(card(page, 'mail-1').getByRole('button', { name: 'Open in Mail' })).toHaveCount(0);
    mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: `${ARTIFACTS}/inbox.png`, fullPage: true });

    await task.getByRole('button', { name: 'Create task' }).click();
    await expect(task).toHaveCount(0);
    await expect(page.getByTestId('inbox-list')).toBeFocused();
    await expect(rail.getByRole('button', { name: 'Inbox, 1 waiting' })).toBeVisible();

    await page.getByRole('tab', { name: 'History' }).click();
    await expect(card(page, 'task-1')).toContainText('Task created: Call the dentist');
    await expect(card(page, 'doc-1')).toContainText('Failed draft discarded');
    await expect(card(page, 'cal-1').getByRole('button', { name: 'Download ICS' })).toBeVisible();
    const download = page.waitForEvent('download');
    await card(page, 'cal-1').getByRole('button', { name: 'Download ICS' }).click();
    expect((await download).suggestedFilename()).toBe('postfach-cal-1.ics');
  });

  test('a draft changed elsewhere is refreshed and can be saved only after the user reviewed it', async ({ page, standin, request }) => {
    await openInbox(page, standin);
    const note = card(page, 'note-1');
    await note.getByRole('button', { name: 'Edit' }).click();
    await expect(note.getByLabel('Title')).toBeFocused();
    await note.getByLabel('Title').fill('Gift ideas for Anna');
    await note.getByLabel('Labels (comma-separated)').fill('family, , birthday ');
    expect((await request.post(`${standin.url}/_standin/inbox/touch/note-1`)).ok()).toBe(true);

    await note.getByRole('button', { name: 'Save' }).click();
    await expect(note.getByTestId('inbox-card-error')).toHaveText('The draft changed in the meantime. Reload it and review the current version.');
    await expect(note.getByTestId('inbox-stale')).toContainText('Your local edit remains visible');
    await expect(note.getByRole('heading')).toHaveText('Gift ideas (changed elsewhere)');
    await expect(note.getByLabel('Title')).toHaveValue('Gift ideas for Anna');
    await expect(note.getByRole('button', { name: 'Save' })).toBeDisabled();

    await note.getByRole('button', { name: 'Cancel' }).click();
    await expect(note.getByTestId('inbox-stale')).toContainText('The current server version is loaded.');
    await expect(note.getByRole('button', { name: 'Create note' })).toBeDisabled();
    await expect(note.getByRole('button', { name: 'Reject' })).toBeDisabled();
    await note.getByRole('button', { name: 'Review current version' }).click();
    await expect(note.getByTestId('inbox-stale')).toHaveCount(0);
    await expect(note.getByRole('button', { name: 'Create note' })).toBeEnabled();

    await note.getByRole('button', { name: 'Edit' }).click();
    await expect(note.getByLabel('Title')).toHaveValue('Gift ideas (changed elsewhere)');
    await note.getByLabel('Title').fill('Gift ideas for Anna');
    await note.getByLabel('Labels (comma-separated)').fill('family, , birthday ');
    await note.getByRole('button', { name: 'Save' }).click();
    await expect(note.getByRole('heading')).toHaveText('Gift ideas for Anna');
    await expect(note.getByRole('button', { name: 'Edit' })).toBeFocused();
    await expect(note).toContainText('Labels: family, birthday');

    const { requests } = await (await request.get(`${standin.url}/_standin/inbox/requests`)).json();
    const saves = requests.filter((r: { op: string }) => r.op === 'save');
    expect(saves.map((r: { body: { revision: number } }) => r.body.revision)).toEqual([1, 2]);
    expect(saves[1].body.payload).toMatchObject({ title: 'Gift ideas for Anna', labels: ['family', 'birthday'], note_type: 'note' });
  });
});

test('a routine draft in the past is not saved; confirming it opens the routines', async ({ page, standin, request }) => {
  expect((await request.post(`${standin.url}/_standin/inbox/add-routine`)).ok()).toBe(true);
  await openInbox(page, standin);
  const routine = card(page, 'routine-1');
  await expect(routine).toContainText('Morning news');
  await routine.getByRole('button', { name: 'Edit' }).click();
  await routine.getByLabel('Schedule').selectOption('once');
  await routine.getByLabel('Date').fill('2020-01-01');
  await routine.getByRole('button', { name: 'Save' }).click();
  await expect(routine).toContainText('This time is in the past.');
  await routine.getByRole('button', { name: 'Cancel' }).click();
  const { requests } = await (await request.get(`${standin.url}/_standin/inbox/requests`)).json();
  expect(requests).toEqual([]);

  await routine.getByRole('button', { name: 'Create routine' }).click();
  await expect(page.getByRole('tab', { name: 'Routines' })).toHaveAttribute('aria-selected', 'true');
  await expect(page.getByTestId('routines-tab')).toBeVisible();
});

test.describe('inbox tabs', () => {
  test.use({ viewport: { width: 1280, height: 900 } });

  test('an action that ends after a tab switch reloads the tab now shown', async ({ page, standin }) => {
    let release = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    await page.route('**/api/runek/proposals/note-1/reject', async (route) => {
      await held;
      await route.continue();
    });
    await openInbox(page, standin);
    await card(page, 'note-1').getByRole('button', { name: 'Reject' }).click();
    await page.getByRole('tab', { name: 'History' }).click();
    await expect(card(page, 'cal-1')).toBeVisible();
    release();
    await expect(card(page, 'note-1')).toContainText('Draft discarded');
    await expect(card(page, 'task-1')).toHaveCount(0);
    await expect(page.getByTestId('inbox-card')).toHaveCount(3);
  });

  test('a tab that fails to load shows no cards of the tab before', async ({ page, standin }) => {
    let failing = true;
    await page.route(
      (url) => url.pathname === '/api/runek/inbox' && url.searchParams.get('bucket') === 'history',
      (route) => (failing ? route.fulfill({ status: 500, contentType: 'application/json', body: '{"detail":"down"}' }) : route.continue()),
    );
    await openInbox(page, standin);
    await expect(card(page, 'task-1')).toBeVisible();
    await page.getByRole('tab', { name: 'History' }).click();
    await expect(page.getByTestId('inbox-error')).toContainText('The inbox could not be refreshed.');
    await expect(page.getByTestId('inbox-card')).toHaveCount(0);
    failing = false;
    await page.getByTestId('inbox-error').getByRole('button', { name: 'Try again' }).click();
    await expect(card(page, 'cal-1')).toBeVisible();
    await expect(card(page, 'task-1')).toHaveCount(0);
  });

  test('a draft of an unknown type or status offers nothing it cannot do', async ({ page, standin, request }) => {
    expect((await request.post(`${standin.url}/_standin/inbox/add-odd`)).ok()).toBe(true);
    await openInbox(page, standin);
    const odd = card(page, 'odd-1');
    await expect(odd).toContainText('Other draft');
    await expect(odd).toContainText('Unknown status');
    await expect(odd).not.toContainText('shell.inbox');
    await expect(odd.getByRole('button')).toHaveCount(0);
    const strange = card(page, 'odd-2');
    await expect(strange).toContainText('Other draft');
    await expect(strange.getByRole('button', { name: 'Create note' })).toHaveCount(0);
    await expect(strange.getByRole('button', { name: 'Edit' })).toHaveCount(0);
    await strange.getByRole('button', { name: 'Reject' }).click();
    await expect(strange).toHaveCount(0);
  });
});

test('a routine draft is edited with its sources and notification, and confirming it creates the routine', async ({ page, standin, request }) => {
  expect((await request.post(`${standin.url}/_standin/inbox/add-routine`)).ok()).toBe(true);
  await openInbox(page, standin);
  const routine = card(page, 'routine-1');
  await expect(routine).toContainText('With system notification');
  await routine.getByRole('button', { name: 'Edit' }).click();
  await routine.getByLabel('Title').fill('Evening digest');
  const notify = routine.getByRole('switch', { name: 'System notification' });
  await expect(notify).toBeChecked();
  await routine.getByRole('button', { name: 'Add web address' }).click();
  await routine.getByRole('button', { name: 'Add web address' }).click();
  await routine.getByLabel('Web address 1').fill('https://example.org/first');
  await routine.getByLabel('Web address 2').fill('https://news.example.com/second');
  // With a source the rule reads no notification; the user asks for one all the same.
  await expect(notify).not.toBeChecked();
  await notify.check();
  await routine.getByRole('button', { name: 'Remove web address' }).first().click();
  await expect(routine.getByLabel('Web address 1')).toHaveValue('https://news.example.com/second');
  await routine.getByRole('button', { name: 'Save' }).click();
  await expect(routine).toContainText('Reads: news.example.com');
  await expect(routine).toContainText('With system notification');
  const { requests } = await (await request.get(`${standin.url}/_standin/inbox/requests`)).json();
  expect(requests.find((r: { op: string }) => r.op === 'save').body.payload).toMatchObject({
    title: 'Evening digest',
    sources: ['https://news.example.com/second'],
    notify: true,
  });

  await routine.getByRole('button', { name: 'Create routine' }).click();
  await expect(page.getByRole('tab', { name: 'Routines' })).toHaveAttribute('aria-selected', 'true');
  const created = page.getByTestId('routine-card').filter({ hasText: 'Evening digest' });
  await expect(created).toContainText('Reads: news.example.com');
  await expect(created).toContainText('Daily at 07:00');
});
