// Every screen meets answers of the wrong shape: the stand-in bends its JSON bodies (null bodies, empty
// objects, null where a list belongs, swapped types) and each screen must keep the shell drawn and show
// at most its own error, never the window's service-failure screen.
import type { Page } from '@playwright/test';
import { expect, test, type Standin } from './standin';

test.describe.configure({ mode: 'parallel' });

const SHAPES = ['null', 'empty', 'lists', 'types', 'items'] as const;

const INTROS = ['inbox', 'pallu', 'notes', 'vault', 'ulko', 'vandry', 'mail', 'quarridel', 'calvesh', 'seskar', 'harrowel', 'kueche', 'learning', 'travel', 'mental', 'bookmarks', 'runek'];
const SECONDARY: Record<string, string> = { quarridel: 'More work', seskar: 'More work', harrowel: 'More work', travel: 'More life' };

interface Screen {
  name: string;
  open: (page: Page) => Promise<void>;
  /** The screen checks its answers itself: not even its area's fallback may show. */
  checked?: boolean;
}

async function area(page: Page, id: string) {
  const rail = page.getByTestId('navigation-rail');
  if (SECONDARY[id]) {
    await rail.getByRole('button', { name: SECONDARY[id] }).click();
    await page.getByRole('menuitem').and(page.locator(`[data-area="${id}"]`)).click();
  } else {
    await rail.locator(`button[data-area="${id}"]`).click();
  }
  await expect(page.getByTestId('shell-root')).toHaveAttribute('data-view', id);
}

const areaScreen = (id: string): Screen => ({ name: id, open: (page) => area(page, id) });

const runekTab = (tab: string): Screen => ({
  name: `runek ${tab}`,
  checked: true,
  open: async (page) => {
    await page.evaluate((stored) => window.localStorage.setItem('runek_active_tab', stored), tab);
    await area(page, 'runek');
  },
});

const inboxTab = (name: string): Screen => ({
  name: `inbox ${name}`,
  checked: true,
  open: async (page) => {
    await area(page, 'inbox');
    await page.getByTestId('area-inbox').getByRole('tab', { name }).click();
  },
});

const palette = (query: string): Screen => ({
  name: `palette "${query}"`,
  checked: true,
  open: async (page) => {
    await page.keyboard.press('Control+k');
    await expect(page.getByTestId('command-palette')).toBeVisible();
    if (query) await page.getByTestId('command-palette').getByRole('combobox').fill(query);
  },
});

const SCREENS: Screen[] = [
  { name: 'chat', open: async () => {} },
  { ...areaScreen('inbox'), checked: true },
  ...['pallu', 'notes', 'vault', 'ulko', 'calendar', 'quarridel', 'seskar', 'harrowel', 'journal', 'kueche', 'learning', 'merrowan', 'travel', 'bookmarks', 'settings'].map(areaScreen),
  inboxTab('History'),
  inboxTab('Routines'),
  ...['jetzt', 'gedaechtnis', 'wiki', 'freigaben', 'betrieb'].map(runekTab),
  palette(''),
  palette('ab'),
];

async function load(page: Page, standin: Standin) {
  await page.addInitScript(
    ({ url, intros }) => {
      window.localStorage.setItem('qel_backend_url', url);
      for (const key of intros) window.localStorage.setItem(`qel_area_intro_seen:${key}`, '1');
    },
    { url: standin.url, intros: INTROS },
  );
  await page.goto('/app');
  await expect(page.getByTestId('shell-root')).toBeVisible();
}

// Opens each screen on a fresh page and names every screen that took the window down.
async function walk(page: Page, standin: Standin, screens: readonly Screen[]): Promise<string[]> {
  const fallen: string[] = [];
  const errors: string[] = [];
  page.on('pageerror', (error) => errors.push(error.message));
  for (const screen of screens) {
    await load(page, standin);
    errors.length = 0;
    await screen.open(page);
    // Every answer the screen asked for has arrived and been drawn.
    await page.waitForLoadState('networkidle');
    const failed = await page.getByTestId('service-failure-screen').count();
    const shell = await page.getByTestId('shell-root').count();
    const fallback = screen.checked ? await page.getByTestId('area-error').count() : 0;
    if (failed > 0 || shell === 0 || fallback > 0) fallen.push(`${screen.name}${fallback ? ' (fell back)' : ''}${errors.length ? `: ${errors.join(' | ')}` : ''}`);
  }
  return fallen;
}

for (const shape of SHAPES) {
  test.describe(`answers bent as "${shape}"`, () => {
    test.describe('every route', () => {
      test.use({ scenario: `malformed=${shape}` });
      test('no screen takes the shell down', async ({ page, standin }) => {
        test.setTimeout(240_000);
        expect(await walk(page, standin, SCREENS)).toEqual([]);
      });
    });

    test.describe('the home view\'s cards', () => {
      test.use({ scenario: `presence-resting,malformed=${shape},malformed-path=/openers|/tasks|/calendars|/dashboard|/quennarath|/api/quarridel` });
      test('the home view stays drawn', async ({ page, standin }) => {
        await load(page, standin);
        await expect(page.getByTestId('home-view')).toBeVisible();
        await page.waitForLoadState('networkidle');
        await expect(page.getByTestId('service-failure-screen')).toHaveCount(0);
        await expect(page.getByTestId('area-error')).toHaveCount(0);
        await expect(page.getByTestId('home-view')).toBeVisible();
      });
    });
  });
}
