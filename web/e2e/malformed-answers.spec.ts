// Every screen meets answers of the wrong shape: the stand-in bends its JSON bodies (null bodies, empty
// objects, null where a list belongs, swapped types) and each screen must keep the shell drawn and show
// at most its own error, never the window's service-failure screen.
import type { Page, Route } from '@playwright/test';
import { expect, test, type Standin } from './standin';

test.describe.configure({ mode: 'parallel' });

const SHAPES = ['null', 'empty', 'lists', 'types', 'items'] as const;

const INTROS = [
  'inbox',
  'pallu',
  'notes',
  'vault',
  'ulko',
  'vandry',
  'mail',
  'quarridel',
  'calvesh',
  'seskar',
  'harrowel',
  'kueche',
  'learning',
  'travel',
  'mental',
  'bookmarks',
  'runek',
  'journal',
  'merrowan',
  'quennarath',
];
const SECONDARY: Record<string, string> = {
  mail: 'More work',
  quarridel: 'More work',
  calvesh: 'More work',
  seskar: 'More work',
  harrowel: 'More work',
  travel: 'More life',
  mental: 'More life',
};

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
    await page
      .getByRole('menuitem')
      .and(page.locator(`[data-area="${id}"]`))
      .click();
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
  ...[
    'pallu',
    'vault',
    'ulko',
    'calendar',
    'seskar',
    'harrowel',
    'vandry',
    'mail',
    'calvesh',
    'mental',
    'journal',
    'kueche',
    'learning',
    'merrowan',
    'travel',
    'bookmarks',
    'settings',
  ].map(areaScreen),
  ...['notes', 'quarridel'].map((id) => ({ ...areaScreen(id), checked: true })),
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
    if (failed > 0 || shell === 0 || fallback > 0)
      fallen.push(`${screen.name}${fallback ? ' (fell back)' : ''}${errors.length ? `: ${errors.join(' | ')}` : ''}`);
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

    test.describe("the home view's cards", () => {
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

// An answer out of shape in one part of the notes or the news area shows that part's own error with a
// retry; the rest of the area stays usable, and the retry loads the part again.
const PARTS: { area: string; path: string; body: unknown; loaded: (page: Page) => Promise<void> }[] = [
  {
    area: 'notes',
    path: '/tasks',
    body: { tasks: [{ id: 't1', content: 7, done: 'x' }] },
    loaded: (page) => expect(page.getByTestId('notes-tasks')).toContainText('Call the plumber'),
  },
  {
    area: 'notes',
    path: '/api/notes',
    body: { notes: 'list' },
    loaded: (page) => expect(page.getByTestId('area-notes-list')).toContainText('Ideas for the garden'),
  },
  {
    area: 'quarridel',
    path: '/api/quarridel/today',
    body: { cards: [{ id: 7, title: ['x'] }] },
    loaded: (page) => expect(page.getByTestId('area-quarridel-list')).toContainText('Rain expected this afternoon'),
  },
  {
    area: 'quarridel',
    path: '/api/quarridel/days',
    body: { days: 'list' },
    loaded: (page) => expect(page.getByText(/Earlier editions: \d{4}-\d\d-\d\d · /)).toBeVisible(),
  },
  {
    area: 'quarridel',
    path: '/settings',
    body: { quarridel_read_along: 'x' },
    loaded: (page) => expect(page.getByLabel('Let your companion read along each morning')).toBeEnabled(),
  },
  ...(
    [
      ['kueche', '/api/kitchen/recipes', { recipes: [{ id: 'r1', title: ['Lentil soup'] }] }, 'Lentil soup'],
      ['journal', '/api/journal/entries', { entries: [{ id: 'j1', entry_date: 20270101 }] }, 'A quiet Sunday'],
      ['merrowan', '/api/media/items', { items: [{ id: { n: 1 }, title: 'x' }] }, 'The Long Way Home'],
      ['bookmarks', '/api/bookmarks', { items: [{ id: 'b1', url: false }] }, 'Weather service'],
      ['vault', '/api/vault/documents', { documents: [{ name: 'meeting.md' }] }, 'meeting.md'],
      ['learning', '/api/learning/courses', { courses: [{ id: 'l1', progress: [40] }] }, 'Spanish A2'],
      ['calendar', '/calendars/events', { events: [{ uid: 'e1', summary: 'x', start: 9 }] }, 'Team meeting'],
      ['travel', '/api/travel/trips', { trips: ['Lisbon'] }, 'Lisbon in May'],
    ] as const
  ).map(([area, path, body, shown]) => ({ area, path, body, loaded: (page: Page) => expect(page.getByTestId(`area-${area}-list`)).toContainText(shown) })),
];

test.describe('a part out of shape', () => {
  for (const part of PARTS) {
    test(`${part.area}: ${part.path} shows its own error and loads again with its retry`, async ({ page, standin }) => {
      await load(page, standin);
      let bent = true;
      await page.route(
        (url) => url.origin === standin.url && url.pathname === part.path,
        async (route: Route) => {
          if (!bent || route.request().method() !== 'GET') return route.continue();
          // The service's own answer (with its headers), its body swapped for one out of shape.
          return route.fulfill({ response: await route.fetch(), json: part.body });
        },
      );
      await area(page, part.area);
      const own = page.getByTestId(`area-${part.area}`).getByTestId('area-load-error');
      await expect(own).toHaveCount(1);
      await expect(page.getByTestId('area-error')).toHaveCount(0);
      await expect(page.getByTestId('service-failure-screen')).toHaveCount(0);
      bent = false;
      await own.getByRole('button', { name: 'Try again' }).click();
      await part.loaded(page);
      await expect(page.getByTestId('area-load-error')).toHaveCount(0);
    });
  }
});

// An answer the area does not check fails it while it draws: its own boundary shows the area's error
// inside the shell, and once the service answers well again the boundary's retry draws the area.
test('an area that fails while drawing comes back with its retry', async ({ page, standin }) => {
  await load(page, standin);
  let bent = true;
  await page.route(
    (url) => url.origin === standin.url && url.pathname === '/settings/providers',
    async (route: Route) =>
      bent && route.request().method() === 'GET' ? route.fulfill({ response: await route.fetch(), json: { connections: 'list' } }) : route.continue(),
  );
  await area(page, 'harrowel');
  const own = page.getByTestId('area-error');
  await expect(own).toContainText('Harrowel could not be shown.');
  await expect(page.getByTestId('navigation-rail')).toBeVisible();
  await expect(page.getByTestId('service-failure-screen')).toHaveCount(0);
  bent = false;
  await own.getByRole('button', { name: 'Try again' }).click();
  await expect(page.getByTestId('area-error')).toHaveCount(0);
  await expect(page.getByTestId('area-harrowel')).toBeVisible();
});
