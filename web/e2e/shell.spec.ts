import type { Page } from '@playwright/test';
import { installFakeShell } from './fixtures/fakeShell';
import { expect, test, type Standin } from './standin';

const SAMPLE = '3f2b8c1e-5d4a-4b6c-9e7f-1a2b3c4d5e6f';
const AREAS_WITH_VIEWS = [
  'inbox',
  'pallu',
  'notes',
  'vault',
  'ulko',
  'calendar',
  'quarridel',
  'seskar',
  'harrowel',
  'journal',
  'kueche',
  'learning',
  'merrowan',
  'travel',
  'bookmarks',
  'runek',
  'settings',
];
const EMPTY_AREAS = ['vandry', 'mail', 'calvesh', 'mental'];
const SECONDARY: Record<string, string> = {
  mail: 'More work',
  quarridel: 'More work',
  calvesh: 'More work',
  seskar: 'More work',
  harrowel: 'More work',
  travel: 'More life',
  mental: 'More life',
};

async function open(page: Page, standin: Standin, path = '/app', { introsSeen = true } = {}) {
  await page.addInitScript(
    ({ url, seen }) => {
      window.localStorage.setItem('qel_backend_url', url);
      if (seen) {
        for (const key of [
          'inbox',
          'pallu',
          'notes',
          'vault',
          'ulko',
          'vandry',
          'quennarath',
          'mail',
          'quarridel',
          'calvesh',
          'seskar',
          'harrowel',
          'journal',
          'kueche',
          'learning',
          'merrowan',
          'travel',
          'mental',
          'bookmarks',
          'runek',
        ]) {
          window.localStorage.setItem(`qel_area_intro_seen:${key}`, '1');
        }
      }
    },
    { url: standin.url, seen: introsSeen },
  );
  await page.goto(path);
  await expect(page.getByTestId('shell-root')).toBeVisible();
}

const shown = (page: Page) => page.getByTestId('shell-root');

test.describe('wide window', () => {
  test.use({ viewport: { width: 1280, height: 900 } });

  test('every area opens from the rail, the secondary ones from their menus', async ({ page, standin }) => {
    await open(page, standin);
    await expect(shown(page)).toHaveAttribute('data-view', 'chat');
    const rail = page.getByTestId('navigation-rail');
    for (const id of [...AREAS_WITH_VIEWS, ...EMPTY_AREAS]) {
      if (SECONDARY[id]) {
        await rail.getByRole('button', { name: SECONDARY[id] }).click();
        await page
          .getByRole('menuitem')
          .and(page.locator(`[data-area="${id}"]`))
          .click();
      } else {
        await rail.locator(`button[data-area="${id}"]`).click();
      }
      await expect(shown(page)).toHaveAttribute('data-view', id);
      if (AREAS_WITH_VIEWS.includes(id)) {
        await expect(page.getByTestId(id === 'settings' ? 'settings-page' : `area-${id}`)).toBeVisible();
      } else {
        await expect(page.getByTestId('area-host')).toBeEmpty();
      }
    }
    // Lists come from the service.
    await rail.locator('button[data-area="kueche"]').click();
    await expect(page.getByTestId('area-kueche-list')).toContainText('Lentil soup');
    await expect(rail.locator('button[data-area="kueche"]')).toHaveAttribute('aria-current', 'page');
    // Only bookmarks and travel change the address.
    await expect(page).toHaveURL(/\/app$/);
  });

  test('the rail names the inbox with its count and shows the connection', async ({ page, standin }) => {
    await open(page, standin);
    await expect(page.getByTestId('navigation-rail').getByRole('button', { name: 'Inbox, 2 waiting' })).toBeVisible();
    await expect(page.getByTestId('navigation-rail').getByTestId('connection-indicator')).toHaveAttribute('data-status', 'online');
  });

  test('keys: Ctrl+B opens bookmarks outside text fields and types inside them; the more menu follows the arrows', async ({ page, standin }) => {
    await open(page, standin);
    await page.keyboard.press('Control+b');
    await expect(shown(page)).toHaveAttribute('data-view', 'bookmarks');
    await expect(page).toHaveURL(/\/app\/bookmarks$/);

    await page.getByTestId('navigation-rail').locator('button[data-area="settings"]').click();
    await page.getByRole('button', { name: 'Connection', exact: true }).click();
    const field = page.getByRole('textbox', { name: 'Address' });
    await field.fill('b');
    await field.press('Control+b');
    await expect(shown(page)).toHaveAttribute('data-view', 'settings');

    const more = page.getByTestId('navigation-rail').getByRole('button', { name: 'More life' });
    await more.click();
    await expect(page.getByRole('menu')).toBeVisible();
    await page.keyboard.press('Escape');
    await expect(page.getByRole('menu')).toBeHidden();
    await more.click();
    await expect(page.getByRole('menu')).toBeVisible();
    await page.keyboard.press('Tab');
    await expect(page.getByRole('menu')).toBeHidden();
    await more.click();
    await page.getByTestId('area-host').click({ position: { x: 400, y: 300 } });
    await expect(page.getByRole('menu')).toBeHidden();
    await more.focus();
    await page.keyboard.press('Enter');
    await expect(page.getByRole('menuitem', { name: 'Travel' })).toBeFocused();
    await page.keyboard.press('ArrowDown');
    await expect(page.getByRole('menuitem', { name: 'Reflection' })).toBeFocused();
    await page.keyboard.press('ArrowDown');
    await expect(page.getByRole('menuitem', { name: 'Travel' })).toBeFocused();
    await page.keyboard.press('ArrowUp');
    await expect(page.getByRole('menuitem', { name: 'Reflection' })).toBeFocused();
    await page.keyboard.press('Enter');
    await expect(shown(page)).toHaveAttribute('data-view', 'mental');
    await more.focus();
    await page.keyboard.press('Enter');
    // End only counts once the opened menu holds the focus.
    await expect(page.getByRole('menuitem', { name: 'Travel' })).toBeFocused();
    await page.keyboard.press('End');
    await expect(page.getByRole('menuitem', { name: 'Reflection' })).toBeFocused();
    await page.keyboard.press('Home');
    await expect(page.getByRole('menuitem', { name: 'Travel' })).toBeFocused();
    await page.keyboard.press('Enter');
    await expect(shown(page)).toHaveAttribute('data-view', 'travel');
    await expect(page).toHaveURL(/\/app\/travel$/);
  });

  test('a first visit shows the area introduction once; the header brings it back', async ({ page, standin }) => {
    await open(page, standin, '/app', { introsSeen: false });
    await page.getByTestId('navigation-rail').locator('button[data-area="notes"]').click();
    const intro = page.getByTestId('area-intro');
    await expect(intro).toContainText('Welcome to Notes');
    await intro.getByRole('button', { name: 'Understood' }).click();
    await expect(intro).toBeHidden();
    await page.getByTestId('navigation-rail').locator('button[data-area="vault"]').click();
    await page.getByRole('button', { name: 'Understood' }).click();
    await page.getByTestId('navigation-rail').locator('button[data-area="notes"]').click();
    await expect(page.getByTestId('area-notes')).toBeVisible();
    await expect(intro).toBeHidden();
    await page.getByRole('button', { name: 'About Notes' }).click();
    await expect(intro).toBeVisible();
  });
});

test.describe('the application window at its default size', () => {
  test.use({ viewport: { width: 1200, height: 800 } });

  for (const edition of ['alpha', 'tovik']) {
    test.describe(`for the ${edition} edition`, () => {
      test.use({ standinEnv: { ORVEL_STANDIN_USER: JSON.stringify({ edition }) } });

      test('the rail shows every entry and the connection without scrolling', async ({ page, standin }) => {
        await open(page, standin);
        const rail = page.getByTestId('navigation-rail');
        await expect(rail.getByTestId('connection-indicator')).toHaveAttribute('data-status', 'online');
        const fits = await rail.evaluate((nav) => {
          const indicator = nav.querySelector('[data-testid="connection-indicator"]')!.getBoundingClientRect();
          return { overflow: nav.scrollHeight - nav.clientHeight, indicatorBottom: Math.ceil(indicator.bottom), height: window.innerHeight };
        });
        expect(fits.overflow).toBeLessThanOrEqual(0);
        expect(fits.indicatorBottom).toBeLessThanOrEqual(fits.height);
      });
    });
  }
});

test.describe('areas with an introduction of their own', () => {
  test.use({ viewport: { width: 1280, height: 900 } });

  for (const { id, label, purpose } of [
    { id: 'calendar', label: 'Calendar', purpose: 'Your appointments of the coming days.' },
    { id: 'journal', label: 'Journal', purpose: 'Your journal, day by day.' },
    { id: 'merrowan', label: 'Media Library', purpose: 'Everything you watch, read, hear and play.' },
  ]) {
    test(`${label} introduces itself on the first visit; its header brings the introduction back`, async ({ page, standin }) => {
      await open(page, standin, '/app', { introsSeen: false });
      await page.getByTestId('navigation-rail').locator(`button[data-area="${id}"]`).click();
      const intro = page.getByTestId('area-intro');
      await expect(intro).toContainText(`Welcome to ${label}`);
      await expect(intro).toContainText(purpose);
      await intro.getByRole('button', { name: 'Understood' }).click();
      await expect(intro).toBeHidden();
      await page.reload();
      await page.getByTestId('navigation-rail').locator(`button[data-area="${id}"]`).click();
      await expect(page.getByTestId(`area-${id}`)).toBeVisible();
      await expect(intro).toBeHidden();
      await page
        .getByTestId(`area-${id}`)
        .getByRole('button', { name: `About ${label}` })
        .click();
      await expect(intro).toBeVisible();
    });
  }
});

test.describe('narrow window', () => {
  test.use({ viewport: { width: 600, height: 900 } });

  test('every area opens from the header menu', async ({ page, standin }) => {
    await open(page, standin);
    await expect(page.getByTestId('navigation-rail')).toBeHidden();
    for (const id of [...AREAS_WITH_VIEWS, ...EMPTY_AREAS]) {
      await page.getByRole('button', { name: 'Open menu' }).click();
      const sheet = page.getByRole('dialog');
      const entry = sheet.locator(`button[data-area="${id}"]`);
      if (!(await entry.isVisible())) await sheet.getByRole('button', { name: SECONDARY[id] }).click();
      await entry.click();
      await expect(sheet).toBeHidden();
      await expect(shown(page)).toHaveAttribute('data-view', id);
    }
    await expect(page.getByTestId('header-area-label')).toHaveText('Reflection');
  });

  test('the header menu opens the more section that holds the shown area', async ({ page, standin }) => {
    await open(page, standin, '/app/travel');
    await page.getByRole('button', { name: 'Open menu' }).click();
    await expect(page.getByRole('dialog').locator('button[data-area="travel"]')).toHaveAttribute('aria-current', 'page');
    await expect(page.getByRole('dialog').locator('button[data-area="seskar"]')).toBeHidden();
  });
});

test.describe('deep links', () => {
  test('bookmarks and travel paths open their areas, and the back button returns', async ({ page, standin }) => {
    await open(page, standin, '/app/bookmarks');
    await expect(shown(page)).toHaveAttribute('data-view', 'bookmarks');
    await page.goto('/app/travel/trip-1/pages/p%202');
    await expect(shown(page)).toHaveAttribute('data-view', 'travel');
    await page.getByTestId('navigation-rail').locator('button[data-area="notes"]').click();
    await expect(page).toHaveURL(/\/app$/);
    await page.goBack();
    await expect(shown(page)).toHaveAttribute('data-view', 'travel');
    await expect(page).toHaveURL(/\/app\/travel\/trip-1\/pages\/p%202$/);
  });

  test.describe('for a user without travel', () => {
    test.use({ standinEnv: { ORVEL_STANDIN_USER: '{"allowed_views":["inbox","settings"]}' } });
    test('starts in the inbox, and a travel address is replaced by /app', async ({ page, standin }) => {
      await open(page, standin, '/app/travel');
      await expect(page).toHaveURL(/\/app$/);
      await expect(shown(page)).toHaveAttribute('data-view', 'inbox');
      const rail = page.getByTestId('navigation-rail');
      await expect(rail.locator('button[data-area]')).toHaveCount(2);
    });
  });

  test.describe('for a user without allowed views', () => {
    test.use({ standinEnv: { ORVEL_STANDIN_USER: '{"allowed_views":null,"edition":"tovik"}' } });
    test('shows the Presence view alone, with logout and the status', async ({ page, standin }) => {
      await open(page, standin);
      const rail = page.getByTestId('navigation-rail');
      await expect(rail.locator('button[data-area]')).toHaveCount(1);
      await expect(rail.getByRole('button', { name: 'Log out Alex' })).toBeVisible();
      await expect(rail.getByTestId('connection-indicator')).toBeVisible();
    });
  });

  test('an automation-run link with a run id that is not 32 hex digits ends in a toast and the chat path', async ({ page, standin }) => {
    await open(page, standin, '/app?automation_run=xyz');
    await expect(page.getByText('This Presence source is no longer available.')).toBeVisible();
    await expect(page).toHaveURL(/\/app$/);
    await expect(shown(page)).toHaveAttribute('data-view', 'chat');
  });

  test('a known automation run opens the chat and drops the parameter', async ({ page, standin }) => {
    await open(page, standin, `/app?automation_run=${'a'.repeat(32)}`);
    await expect(page).toHaveURL(/\/app$/);
    await expect(page.getByText('This Presence source is no longer available.')).toBeHidden();
  });
});

test.describe('leave guard', () => {
  test('an unsaved research question keeps the user in Seskar until they agree to discard it', async ({ page, standin }) => {
    await open(page, standin);
    const rail = page.getByTestId('navigation-rail');
    await rail.getByRole('button', { name: 'More work' }).click();
    await page.getByRole('menuitem', { name: 'Seskar' }).click();
    await page.getByRole('button', { name: 'New research' }).click();
    await page.getByLabel('Your question').fill('Balcony batteries?');

    await rail.locator('button[data-area="notes"]').click();
    const question = page.getByRole('alertdialog');
    await expect(question).toContainText('Discard unsaved research question?');
    await question.getByRole('button', { name: 'Cancel' }).click();
    await expect(shown(page)).toHaveAttribute('data-view', 'seskar');

    await page.keyboard.press('Control+b');
    await question.getByRole('button', { name: 'Cancel' }).click();
    await expect(shown(page)).toHaveAttribute('data-view', 'seskar');
    await expect(page).toHaveURL(/\/app$/);

    await rail.locator('button[data-area="notes"]').click();
    await question.getByRole('button', { name: 'Discard' }).click();
    await expect(shown(page)).toHaveAttribute('data-view', 'notes');
  });
});

test.describe('provider failure', () => {
  for (const [name, scenario, label, focus] of [
    ['an editable key', 'provider-failure=/api/notes', 'Add API key', 'key'],
    ['a key from the environment', 'provider-failure=/api/notes,providers-env', 'Check connection', 'connection'],
  ] as const) {
    test.describe(name, () => {
      test.use({ scenario });
      test(`offers "${label}", which opens the model settings at the connection`, async ({ page, standin }) => {
        await open(page, standin);
        await page.getByTestId('navigation-rail').locator('button[data-area="notes"]').click();
        const notice = page.getByTestId('provider-failure');
        await expect(notice).toContainText('This connection needs an API key.');
        const action = notice.getByRole('button', { name: label });
        await action.click();
        const dialog = page.getByTestId('settings-dialog');
        await expect(dialog.getByRole('heading', { name: 'Models and connections' })).toBeVisible();
        await expect(dialog.getByTestId('settings-section-models')).toBeVisible();
        await expect(dialog.getByRole('tab', { name: 'Connections' })).toHaveAttribute('aria-selected', 'true');
        await expect(dialog.locator('li[aria-current="true"]')).toContainText('OpenAI');
        await expect(dialog.locator('li[aria-current="true"]')).toHaveAttribute('data-focus', focus);
        await dialog.getByRole('button', { name: 'Close' }).click();
        await expect(dialog).toBeHidden();
        await expect(action).toBeFocused();
        await expect(shown(page)).toHaveAttribute('data-view', 'notes');
      });
    });
  }

  test.describe('navigating from inside the dialog', () => {
    test.use({ scenario: 'provider-failure=/api/notes' });
    test('closes it first', async ({ page, standin }) => {
      await open(page, standin);
      await page.getByTestId('navigation-rail').locator('button[data-area="notes"]').click();
      await page.getByTestId('provider-failure').getByRole('button', { name: 'Add API key' }).click();
      const dialog = page.getByTestId('settings-dialog');
      await dialog.getByRole('button', { name: 'Behaviour' }).click();
      await dialog.getByRole('button', { name: 'View suggestions' }).click();
      await expect(dialog).toBeHidden();
      await expect(shown(page)).toHaveAttribute('data-view', 'runek');
    });
  });
});

test.describe('appearance schedule', () => {
  const selection = (outfit: string) => ({ visual_theme_id: `${SAMPLE}-${outfit}`, color_theme_id: `${SAMPLE}-${outfit}` });
  const schedule = {
    version: 2,
    manual_selection: selection('standard'),
    markers: [
      { at: '07:00', selection: selection('office') },
      { at: '22:00', selection: selection('cozy') },
    ],
  };
  test.use({
    timezoneId: 'Europe/Berlin',
    scenario: 'catalogue=sample',
    standinEnv: { ORVEL_STANDIN_USER: JSON.stringify({ companion_id: SAMPLE }), ORVEL_STANDIN_SETTINGS: JSON.stringify({ appearance_schedule: schedule }) },
  });

  test('switches the colour theme at its marker, and keeps the schedule across a reload', async ({ page, standin }) => {
    await page.clock.install({ time: new Date('2026-12-14T21:59:30+01:00') });
    await open(page, standin);
    const root = page.locator('html');
    await expect(root).toHaveAttribute('data-companion-theme', `${SAMPLE}-office`);
    await expect(root).toHaveAttribute('data-theme', 'leuke');
    await page.clock.runFor(31_000);
    await expect(root).toHaveAttribute('data-companion-theme', `${SAMPLE}-cozy`);
    await expect(root).toHaveAttribute('data-theme', 'tartaros');
    expect(await page.evaluate(() => window.localStorage.getItem('qel-theme'))).toBe(`${SAMPLE}-cozy`);

    await page.reload();
    await expect(shown(page)).toBeVisible();
    await expect(root).toHaveAttribute('data-companion-theme', `${SAMPLE}-cozy`);
    await page.getByTestId('navigation-rail').locator('button[data-area="settings"]').click();
    await page.getByRole('button', { name: 'Appearance' }).click();
    await expect(page.getByTestId('appearance-active')).toHaveText('Active since 22:00');
    await expect(page.getByTestId('appearance-error')).toBeHidden();
  });
});

test.describe('handoffs into the areas', () => {
  test.use({ standinEnv: { ORVEL_STANDIN_CONTROL: '1' } });

  test('a task reminder from the event socket opens the notes with that task marked', async ({ page, standin }) => {
    await open(page, standin);
    await expect(page.getByTestId('connection-indicator').first()).toHaveAttribute('data-status', 'online');
    const reminder = { type: 'task_reminder', task_id: 't1', fire_at: '2026-12-14T09:00:00', content: 'Call the plumber', list: 'active' };
    for (let i = 0; i < 2; i += 1) {
      await page.request.post(`${standin.url}/_standin/emit`, { data: reminder });
    }
    const toast = page.locator('[data-sonner-toast]');
    await expect(toast).toHaveCount(1);
    await toast.getByRole('button', { name: 'Open' }).click();
    await expect(shown(page)).toHaveAttribute('data-view', 'notes');
    await expect(page.getByTestId('notes-tasks').locator('li[aria-current="true"]')).toHaveText(/Call the plumber/);
  });

  test('choosing a trip gives it its address; adding a feed checks the address', async ({ page, standin }) => {
    await open(page, standin, '/app/travel');
    await page.getByRole('button', { name: 'Lisbon in May' }).click();
    await expect(page).toHaveURL(/\/app\/travel\/trip-1$/);
    await expect(page.getByRole('button', { name: 'Lisbon in May' }).locator('xpath=ancestor::li')).toHaveAttribute('aria-current', 'true');

    const rail = page.getByTestId('navigation-rail');
    await rail.getByRole('button', { name: 'More work' }).click();
    await page.getByRole('menuitem', { name: 'News' }).click();
    await expect(page.getByTestId('area-quarridel-list')).toContainText('Rain expected this afternoon');
    const feed = page.getByRole('textbox', { name: 'Feed address' });
    await feed.fill('ftp://example.com/feed');
    await page.getByRole('button', { name: 'Add feed' }).click();
    await expect(page.getByRole('status').filter({ hasText: 'POST /api/quarridel/feeds failed: 422' })).toBeVisible();
    await feed.fill('https://example.com/feed.xml');
    await page.getByRole('button', { name: 'Add feed' }).click();
    await expect(page.getByText('The feed was added.')).toBeVisible();
  });
});

test.describe('settings page', () => {
  test('switches the interface language and keeps it', async ({ page, standin }) => {
    await open(page, standin);
    await page.getByTestId('navigation-rail').locator('button[data-area="settings"]').click();
    await page.getByRole('button', { name: 'Language', exact: true }).click();
    await page.getByRole('combobox', { name: 'Interface language' }).selectOption('de');
    await expect(page.getByRole('heading', { name: 'Einstellungen' })).toBeVisible();
    await expect(page.locator('html')).toHaveAttribute('lang', 'de');
    expect(await page.evaluate(() => window.localStorage.getItem('qel.ui_locale'))).toBe('de');
    const settings = await (await page.request.get(`${standin.url}/settings`)).json();
    expect(settings.ui_locale).toBe('de');
  });

  test('a colour theme chosen in the appearance section is saved and applied', async ({ page, standin }) => {
    await open(page, standin);
    await page.getByTestId('navigation-rail').locator('button[data-area="settings"]').click();
    await page.getByRole('button', { name: 'Appearance' }).click();
    await page.getByRole('radio', { name: /Leuke/ }).click();
    await expect(page.locator('html')).toHaveAttribute('data-theme', 'leuke');
    await expect(page.getByRole('radio', { name: /Leuke/ })).toHaveAttribute('aria-checked', 'true');
    const { requests } = await (await page.request.get(`${standin.url}/_standin/appearance-requests`)).json();
    expect(requests).toHaveLength(1);
    expect(requests[0].path).toBe('/settings/appearance/schedule');
    expect(requests[0].body.schedule.manual_selection.color_theme_id).toBe('leuke');
    expect(requests[0].body.expected_companion_id).toBe('lumen');
  });

  test('the system log lists system and schedule entries, newest first', async ({ page, standin }) => {
    await open(page, standin);
    await page.getByTestId('navigation-rail').locator('button[data-area="settings"]').click();
    await page.getByRole('button', { name: 'System', exact: true }).click();
    const log = page.getByRole('list', { name: 'System log' }).getByRole('listitem');
    await expect(log).toHaveCount(2);
    await expect(log.nth(0)).toContainText('Morning routine ran');
    await expect(log.nth(1)).toContainText('Service started');
  });

  test.describe('notification permission', () => {
    const section = async (page: Page, standin: Standin) => {
      await open(page, standin);
      await page.getByTestId('navigation-rail').locator('button[data-area="settings"]').click();
      await page.getByRole('button', { name: 'Notifications', exact: true }).click();
      return page.getByTestId('notification-permission');
    };

    test('is offered while the browser has not asked yet', async ({ page, standin }) => {
      const line = await section(page, standin);
      await expect(line).toHaveText(/Permission: not asked yet/);
      await expect(line.getByRole('button', { name: 'Allow notifications' })).toBeVisible();
      // The test notification goes through the desktop shell only.
      await page.getByRole('button', { name: 'Send a test notification' }).click();
      await expect(page.getByTestId('settings-section-notifications').getByRole('status')).toHaveText('This system offers no notifications.');
    });

    test('inside the desktop shell asks the system and shows its answer', async ({ page, standin }) => {
      await installFakeShell(page, standin, () => {
        let state = 'prompt';
        const notification = {
          permissionState: async () => state,
          requestPermission: async () => {
            state = 'granted';
            return state;
          },
          sendNotification: async (sent: unknown) => {
            (window as unknown as { __sent: unknown[] }).__sent = [...((window as unknown as { __sent?: unknown[] }).__sent ?? []), sent];
            return null;
          },
          onAction: async () => () => {},
        };
        return { bridge: { notification } };
      });
      const line = await section(page, standin);
      await expect(line).toHaveText(/Permission: not asked yet/);
      await line.getByRole('button', { name: 'Allow notifications' }).click();
      await expect(line).toHaveText('Permission: allowed');
      await expect(line).toHaveAttribute('data-permission', 'granted');
      await page.getByRole('button', { name: 'Send a test notification' }).click();
      await expect(page.getByTestId('settings-section-notifications').getByRole('status')).toHaveText('Sent.');
      expect(await page.evaluate(() => (window as unknown as { __sent: unknown[] }).__sent)).toEqual([{ title: 'Orvel', body: 'Notifications work.' }]);
    });

    test('shows a granted permission without offering to ask', async ({ page, context, standin }) => {
      await context.grantPermissions(['notifications']);
      const line = await section(page, standin);
      await expect(line).toHaveText('Permission: allowed');
      await expect(line.getByRole('button')).toHaveCount(0);
    });
  });

  test.describe('with a stored marker schedule that names unknown outfits', () => {
    test.use({
      standinEnv: {
        ORVEL_STANDIN_SETTINGS: JSON.stringify({
          appearance_schedule: { version: 2, manual_selection: { visual_theme_id: 'gone', color_theme_id: 'qel' }, markers: [] },
        }),
      },
    });
    test('shows that the schedule is invalid', async ({ page, standin }) => {
      await open(page, standin);
      await page.getByTestId('navigation-rail').locator('button[data-area="settings"]').click();
      await page.getByRole('button', { name: 'Appearance' }).click();
      await expect(page.getByTestId('appearance-error')).toHaveText('The saved appearance schedule is invalid.');
    });
  });
});
