import type { Page } from '@playwright/test';
import { expect, test, type Standin } from './standin';

async function open(page: Page, standin: Standin, recent?: unknown) {
  await page.addInitScript(
    ({ url, stored }) => {
      window.localStorage.setItem('qel_backend_url', url);
      for (const key of ['notes', 'vault', 'journal']) window.localStorage.setItem(`qel_area_intro_seen:${key}`, '1');
      if (stored !== undefined && !window.sessionStorage.getItem('seeded')) {
        window.localStorage.setItem('qel_command_recent', JSON.stringify(stored));
        window.sessionStorage.setItem('seeded', '1');
      }
    },
    { url: standin.url, stored: recent },
  );
  await page.goto('/app');
  await expect(page.getByTestId('shell-root')).toBeVisible();
}

async function searches(page: Page, standin: Standin): Promise<unknown[]> {
  return (await page.request.get(`${standin.url}/_standin/search-requests`)).json();
}

const palette = (page: Page) => page.getByTestId('command-palette');

test.describe('command palette', () => {
  test.use({ viewport: { width: 1280, height: 900 } });

  test('one character asks for more, two search once after the pause; a hit opens and is remembered', async ({ page, standin }) => {
    await open(page, standin);
    await page.keyboard.press('Control+k');
    const field = palette(page).getByRole('combobox');
    await field.fill('g');
    await expect(palette(page)).toContainText('Type at least two characters');
    await field.pressSequentially('ar', { delay: 30 });
    await expect(
      palette(page)
        .getByRole('option', { name: /Ideas for the garden/ })
        .first(),
    ).toBeVisible();
    // Typing faster than the pause sends only the last text.
    expect(await searches(page, standin)).toEqual([{ q: 'gar' }]);
    await expect(palette(page).getByText('Top hit')).toBeVisible();

    await palette(page)
      .getByRole('option', { name: /Ideas for the garden/ })
      .last()
      .click();
    await expect(palette(page)).toHaveCount(0);
    await expect(page.getByTestId('shell-root')).toHaveAttribute('data-view', 'notes');

    await page.keyboard.press('Control+k');
    const recent = palette(page).getByRole('group', { name: 'Recently opened' });
    await expect(recent.getByRole('option', { name: /Ideas for the garden/ })).toBeVisible();
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('qel_command_recent') ?? '[]'));
    expect(stored).toHaveLength(1);
    expect(stored[0]).toMatchObject({ target: { kind: 'note', view: 'notes', noteId: 'n1' }, title: 'Ideas for the garden', view: 'notes' });

    // The remove button takes it out again.
    await recent.getByRole('button', { name: 'Remove from recent' }).click();
    await expect(palette(page).getByRole('group', { name: 'Recently opened' })).toHaveCount(0);
  });

  test('a scope prefix searches one group and hides the local entries', async ({ page, standin }) => {
    await open(page, standin);
    await page.keyboard.press('Control+k');
    await palette(page).getByRole('combobox').fill('NOTIZ: garden');
    await expect(palette(page).getByTestId('command-scope')).toBeVisible();
    await expect(palette(page).getByRole('option', { name: /Ideas for the garden/ })).toBeVisible();
    expect(await searches(page, standin)).toEqual([{ q: 'garden', groups: ['notes'], limit: 10 }]);
    await expect(palette(page).getByRole('group', { name: 'Go to' })).toHaveCount(0);

    // Clearing the scope searches the rest unscoped.
    await palette(page).getByRole('button', { name: 'Remove filter' }).click();
    await expect(palette(page).getByRole('combobox')).toHaveValue('garden');
    await expect(palette(page).getByRole('combobox')).toBeFocused();
    await expect.poll(async () => (await searches(page, standin)).at(-1)).toEqual({ q: 'garden' });
  });

  test('stored entries that a backup would refuse are dropped when the next item is recorded', async ({ page, standin }) => {
    const over = [
      { target: { kind: 'note', view: 'notes', noteId: 'n2' }, title: 'x'.repeat(300), view: 'notes', openedAt: '2026-01-01T00:00:00.000Z' },
      { target: { kind: 'document', view: 'vault', path: '/etc/hosts' }, title: 'Hosts', view: 'vault', openedAt: '2026-01-01T00:00:00.000Z' },
    ];
    await open(page, standin, over);
    await page.keyboard.press('Control+k');
    await palette(page).getByRole('combobox').fill('garden');
    await palette(page)
      .getByRole('option', { name: /Ideas for the garden/ })
      .last()
      .click();
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('qel_command_recent') ?? '[]'));
    expect(stored.map((e: { title: string }) => e.title)).toEqual(['Ideas for the garden']);
  });
});

test.describe('command palette, appearance', () => {
  test.use({ viewport: { width: 1280, height: 900 } });

  test('a colour theme found by its keywords is saved and applied', async ({ page, standin }) => {
    await open(page, standin);
    await page.keyboard.press('Control+k');
    await palette(page).getByRole('combobox').fill('leuke');
    const themes = palette(page).getByRole('group', { name: 'Appearance' });
    await themes.getByRole('option', { name: /Leuke/ }).first().click();
    await expect(palette(page)).toHaveCount(0);
    await expect(page.locator('html')).toHaveAttribute('data-theme', 'leuke');
    const { requests } = await (await page.request.get(`${standin.url}/_standin/appearance-requests`)).json();
    expect(requests.at(-1).body.schedule.manual_selection.color_theme_id).toBe('leuke');
  });
});

test.describe('command palette, search failing', () => {
  test.use({ viewport: { width: 1280, height: 900 }, scenario: 'search-fail' });

  test('a failed search shows its status and leaves the areas usable', async ({ page, standin }) => {
    await open(page, standin);
    await page.keyboard.press('Control+k');
    await palette(page).getByRole('combobox').fill('journal');
    await expect(palette(page)).toContainText('The search failed.');
    await palette(page).getByRole('option', { name: 'Journal' }).first().click();
    await expect(page.getByTestId('shell-root')).toHaveAttribute('data-view', 'journal');
  });
});

test.describe('command palette, its look and its remembered items', () => {
  test.use({ viewport: { width: 1280, height: 900 } });

  test('is drawn on an opaque surface over the chat', async ({ page, standin }) => {
    await open(page, standin);
    await page.keyboard.press('Control+k');
    await expect(palette(page)).toBeVisible();
    const background = await palette(page).evaluate((element) => getComputedStyle(element).backgroundColor);
    const channels = (background.match(/[\d.]+/g) ?? []).map(Number);
    expect(background).toMatch(/^rgba?\(/);
    expect(channels.length === 4 ? channels[3] : 1).toBe(1);
  });

  test('a recently opened item that no longer exists leaves the list', async ({ page, standin }) => {
    const gone = {
      target: { kind: 'note', view: 'notes', noteId: 'note-that-was-deleted' },
      title: 'A deleted note',
      view: 'notes',
      openedAt: '2026-01-02T10:00:00.000Z',
    };
    await open(page, standin, [gone]);
    await page.keyboard.press('Control+k');
    const recent = palette(page).getByRole('group', { name: 'Recently opened' });
    await recent.getByRole('option', { name: /A deleted note/ }).click();
    await expect(page.getByText('This item no longer exists.')).toBeVisible();
    await expect.poll(() => page.evaluate(() => JSON.parse(localStorage.getItem('qel_command_recent') ?? '[]'))).toEqual([]);
    await page.keyboard.press('Control+k');
    await expect(palette(page)).toBeVisible();
    await expect(palette(page).getByRole('group', { name: 'Recently opened' })).toHaveCount(0);
  });
});

// Hit dates follow the interface language, whatever language the browser itself runs in.
for (const { ui, browser, row } of [
  { ui: 'en', browser: 'de-DE', row: /^Entry of 12 Mar 2026Basil seedlings came up12 Mar 2026$/ },
  { ui: 'de', browser: 'en-US', row: /^Eintrag vom 12\.03\.2026Basil seedlings came up12\.03\.2026$/ },
]) {
  test.describe(`command palette in ${ui} on a ${browser} browser`, () => {
    test.use({ viewport: { width: 1280, height: 900 }, locale: browser, standinEnv: { ORVEL_STANDIN_USER: JSON.stringify({ ui_locale: ui }) } });

    test('an untitled journal hit is named by its date, and dates read as the interface language writes them', async ({ page, standin }) => {
      await open(page, standin);
      await page.keyboard.press('Control+k');
      await palette(page).getByRole('combobox').fill('basil');
      await expect(palette(page).getByRole('option', { name: /seedlings/ })).toHaveText(row);
    });
  });
}

test.describe('command palette for a user without notes', () => {
  test.use({ viewport: { width: 1280, height: 900 }, standinEnv: { ORVEL_STANDIN_USER: '{"allowed_views":["chat","journal","settings"]}' } });

  test('the service’s notes group is not shown, the journal group is', async ({ page, standin }) => {
    await open(page, standin);
    await page.keyboard.press('Control+k');
    await palette(page).getByRole('combobox').fill('basil');
    await expect(palette(page).getByRole('option', { name: /seedlings/ })).toBeVisible();
    await expect(palette(page).getByRole('option', { name: /Ideas for the garden/ })).toHaveCount(0);
    await expect(palette(page).getByText('Top hit')).toHaveCount(0);
  });
});
