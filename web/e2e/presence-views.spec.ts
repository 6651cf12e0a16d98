import type { Page } from '@playwright/test';
import { expect, test, type Standin } from './standin';

async function open(page: Page, standin: Standin) {
  await page.addInitScript((url) => window.localStorage.setItem('qel_backend_url', url), standin.url);
  await page.goto('/app');
}

async function send(page: Page, text: string) {
  const box = page.getByRole('textbox', { name: 'Write to Lumen…' });
  await box.fill(text);
  await box.press('Enter');
}

test.describe('after a long pause', () => {
  test.use({ scenario: 'presence-resting,chat-piece-ms=10' });

  test('the chat opens on the home view with its cards, and sending returns to the thread', async ({ page, standin }) => {
    await open(page, standin);
    const home = page.getByTestId('home-view');
    await expect(home).toBeVisible();
    await expect(page.getByTestId('home-greeting')).toHaveText('Schön, dass du wieder da bist.');
    // Today's meeting is at nine; later in the day the card lists tomorrow's day off instead.
    await expect(page.getByTestId('home-card-day')).toContainText(/Team meeting|Day off/);
    await expect(page.getByTestId('weather-line')).toContainText('cloudy');
    await expect(page.getByTestId('home-card-tasks')).toContainText('Call the plumber');
    await expect(page.getByTestId('home-card-news')).toContainText('Rain expected this afternoon');
    await expect(page.getByTestId('home-summary')).toContainText('1 open task');
    await expect(page.getByTestId('home-opener')).toContainText('Was hat dich heute überrascht?');

    // Without memories the message needs a session of its own; the opener is claimed before it goes.
    await page.getByRole('checkbox', { name: 'Memories for the new conversation' }).uncheck();
    await page.getByTestId('home-opener').click();
    await expect(page.getByTestId('presence-chat')).toBeVisible();
    const thread = page.getByTestId('chat-thread');
    await expect(thread).toContainText('Was hat dich heute überrascht?');
    await expect(thread).not.toContainText('Hallo! Schön, dich zu sehen.');
    const made = await (await fetch(`${standin.url}/_standin/presence-views`)).json();
    expect(made.claims).toEqual(['o1']);
  });
});

test.describe('a Markdown reply', () => {
  test.use({ scenario: 'presence-reply=markdown,chat-piece-ms=5' });

  test('renders headings, lists, tables and a diagram, and goes on to a task', async ({ page, standin }) => {
    await open(page, standin);
    await expect(page.getByTestId('chat-message').first()).toContainText('Hallo! Schön, dich zu sehen.');
    await send(page, 'Was steht an?');
    const reply = page.getByTestId('chat-message').nth(2);
    await expect(reply.getByRole('heading', { name: 'Plan für heute' })).toBeVisible({ timeout: 10_000 });
    await expect(reply.locator('strong')).toHaveText('das Wichtigste');
    await expect(reply.locator('li')).toHaveText(['Einkaufen gehen', 'Den Klempner anrufen']);
    await expect(reply.locator('table td')).toHaveText(['09:00', 'Team']);
    const diagram = reply.getByTestId('diagram');
    await expect(diagram.locator('svg')).toBeVisible({ timeout: 10_000 });
    await expect(diagram).toContainText('Start');
    await expect(reply.getByTestId('bubble')).toHaveCount(5);

    await reply.getByRole('button', { name: 'Send to…' }).click();
    const dialog = page.getByTestId('send-dialog');
    await expect(dialog.getByRole('radio', { name: /Note/ })).toBeFocused();
    await dialog.getByRole('radio', { name: /Task/ }).click();
    await expect(dialog.getByRole('textbox', { name: 'Title' })).toHaveValue('Plan für heute');
    await dialog.getByRole('button', { name: 'Create task' }).click();
    await expect(dialog).toBeHidden();
    await expect(page.getByText('Task created.')).toBeVisible();
    const made = await (await fetch(`${standin.url}/_standin/presence-views`)).json();
    expect(made.tasks).toHaveLength(1);
    expect(made.tasks[0]).toMatchObject({ content: 'Plan für heute', priority: 'medium', list: 'active' });
    expect(made.tasks[0].task_id).toMatch(/^presence\d+$/);
    expect(made.tasks[0].description).toContain('Den Klempner anrufen');
  });
});

test.describe('a reply with formulas', () => {
  test.use({ scenario: 'presence-reply=formula,chat-piece-ms=5' });

  test('typesets inline and displayed formulas with the bundled fonts and leaves prices as text', async ({ page, standin }) => {
    const foreign: string[] = [];
    page.on('request', (request) => {
      const { hostname, protocol } = new URL(request.url());
      if (!['localhost', '127.0.0.1'].includes(hostname) && protocol !== 'data:') foreign.push(request.url());
    });
    await open(page, standin);
    await expect(page.getByTestId('chat-message').first()).toContainText('Hallo! Schön, dich zu sehen.');
    await send(page, 'Wie groß ist ein Kreis?');
    const reply = page.getByTestId('chat-message').nth(2);
    const formulas = reply.getByTestId('formula');
    await expect(formulas).toHaveCount(2, { timeout: 10_000 });
    await expect(formulas.first().locator('.katex .katex-html')).toBeVisible();
    await expect(formulas.first().locator('annotation')).toHaveText('A = \\pi r^2');
    await expect(formulas.nth(1).locator('.katex-display .mfrac')).toBeVisible();
    await expect(reply).toContainText('das kostet dich $5 und $6 nicht.');
    // The formula fonts come from the application's own assets.
    await expect.poll(() => page.evaluate(() => [...document.fonts].some((face) => face.family.includes('KaTeX_Math') && face.status === 'loaded'))).toBe(true);
    const fontFamily = await formulas
      .first()
      .locator('.mord.mathnormal')
      .first()
      .evaluate((node) => getComputedStyle(node).fontFamily);
    expect(fontFamily).toContain('KaTeX_Math');
    expect(foreign).toEqual([]);
  });
});

// The service has answered task creation both as {error?} and as {status}; either success form counts.
const taskAnswers = [
  { scenario: 'presence-task-status', created: true },
  { scenario: '', created: true },
  { scenario: 'presence-task-error', created: false },
];
for (const row of taskAnswers) {
  test.describe(`a task answered ${row.scenario || 'without an error'}`, () => {
    test.use({ scenario: `chat-piece-ms=5${row.scenario ? `,${row.scenario}` : ''}` });

    test(row.created ? 'is created and the dialog closes' : 'keeps the dialog open with the error', async ({ page, standin }) => {
      await open(page, standin);
      const greeting = page.getByTestId('chat-message').first();
      await expect(greeting).toContainText('Hallo! Schön, dich zu sehen.');
      await greeting.getByRole('button', { name: 'Send to…' }).click();
      const dialog = page.getByTestId('send-dialog');
      await dialog.getByRole('radio', { name: /Task/ }).click();
      await expect(dialog.getByRole('textbox', { name: 'Title' })).toHaveValue('Hallo! Schön, dich zu sehen.');
      await dialog.getByRole('button', { name: 'Create task' }).click();
      if (row.created) {
        await expect(dialog).toBeHidden();
        await expect(page.getByText('Task created.')).toBeVisible();
      } else {
        await expect(dialog.getByTestId('send-error')).toHaveText('The task could not be saved.');
        await expect(dialog).toBeVisible();
      }
    });
  });
}

test.describe('a note sent twice', () => {
  test.use({ scenario: 'chat-piece-ms=5' });

  test('is saved once; the second time says it already exists', async ({ page, standin }) => {
    await open(page, standin);
    const greeting = page.getByTestId('chat-message').first();
    for (const toast of ['Note saved.', 'This is already saved.']) {
      await greeting.getByRole('button', { name: 'Send to…' }).click();
      const dialog = page.getByTestId('send-dialog');
      await dialog.getByRole('button', { name: 'Save note' }).click();
      await expect(dialog).toBeHidden();
      await expect(page.getByText(toast)).toBeVisible();
    }
    const made = await (await fetch(`${standin.url}/_standin/presence-views`)).json();
    expect(made.notes).toHaveLength(1);
  });
});

test.describe('attachments', () => {
  test.use({ scenario: 'chat-piece-ms=5' });

  test('a document is read before sending; a fifth image and an oversized document are refused', async ({ page, standin }) => {
    await open(page, standin);
    await expect(page.getByTestId('chat-message').first()).toContainText('Hallo! Schön, dich zu sehen.');
    const picker = page.getByTestId('composer-file');
    const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
    await picker.setInputFiles([1, 2, 3, 4, 5].map((n) => ({ name: `bild-${n}.png`, mimeType: 'image/png', buffer: png })));
    await expect(page.getByText('At most 4 images per message.')).toBeVisible();
    await expect(page.getByTestId('composer-attachments').locator('img')).toHaveCount(4);
    await picker.setInputFiles({ name: 'gross.txt', mimeType: 'text/plain', buffer: Buffer.alloc(11 * 1024 * 1024, 'a') });
    await expect(page.getByText('The document is larger than 10 MB.')).toBeVisible();
    await picker.setInputFiles({ name: 'notizen.md', mimeType: 'text/markdown', buffer: Buffer.from('# Einkauf\nMilch') });
    await expect(page.getByTestId('composer-document')).toHaveAttribute('data-state', 'ready');
    const made = await (await fetch(`${standin.url}/_standin/presence-views`)).json();
    expect(made.documents).toEqual(['notizen.md']);
  });
});

test.describe('continuing an earlier conversation', () => {
  test.use({ scenario: 'chat-piece-ms=5' });

  test('the home view offers it with its last messages, and the next message continues it', async ({ page, standin }) => {
    await open(page, standin);
    await send(page, 'Reisepläne für Lissabon');
    await expect(page.getByTestId('chat-message')).toHaveCount(3);
    await page.getByRole('button', { name: 'New chat' }).click();
    await expect(page.getByTestId('home-view')).toBeVisible();

    await page.getByRole('button', { name: /New conversation/ }).click();
    await page.getByRole('menuitem', { name: /Reisepläne für Lissabon/ }).click();
    const continuation = page.getByTestId('continuation');
    await expect(continuation).toContainText('Continuing “Reisepläne für Lissabon”');
    await expect(continuation).toContainText('You: Reisepläne für Lissabon');
    await expect(page.getByRole('checkbox', { name: 'Memories for the new conversation' })).toBeDisabled();

    await send(page, 'Weiter mit Lissabon');
    await expect(page.getByTestId('presence-chat')).toBeVisible();
    await expect(page.getByTestId('chat-thread')).toContainText('Weiter mit Lissabon');
    const list = await (await fetch(`${standin.url}/api/history/sessions?limit=10`, { headers: { 'X-Qel-Token': standin.token } })).json();
    const current = list.sessions.find((s: { is_current: boolean }) => s.is_current);
    const earlier = list.sessions.find((s: { title: string }) => s.title === 'Reisepläne für Lissabon');
    expect(current.continued_from_session_id).toBe(earlier.id);
  });
});

test.describe('a home view with nothing set up', () => {
  test.use({ scenario: 'presence-resting,areas-empty' });

  test('postpones the calendar setup, lists it as open and reopens it; quick-added tasks are not doubled', async ({ page, standin }) => {
    await open(page, standin);
    const setup = page.getByTestId('setup-calendar');
    await expect(setup).toContainText('No calendar connected yet.');
    await setup.getByRole('button', { name: 'Later' }).click();
    await expect(setup).toHaveCount(0);
    const openList = page.getByTestId('setup-open');
    await expect(openList).toContainText('Still open:');
    await expect
      .poll(async () => (await (await fetch(`${standin.url}/settings`, { headers: { 'X-Qel-Token': standin.token } })).json()).home_setup_dismissed)
      .toEqual(['calendar']);
    await openList.getByRole('button', { name: 'Calendar' }).click();
    await expect(page.getByRole('textbox', { name: 'Calendar link (iCal/ICS)' })).toBeFocused();

    const tasks = page.getByTestId('home-card-tasks');
    for (let i = 0; i < 2; i += 1) {
      await tasks.getByRole('button', { name: 'Add a task' }).click();
      const field = tasks.getByRole('textbox', { name: 'Add a task' });
      await field.fill('Milch #einkauf, !h');
      await field.press('Enter');
      await expect(field).toHaveCount(0);
    }
    const made = await (await fetch(`${standin.url}/_standin/presence-views`)).json();
    expect(made.tasks).toHaveLength(1);
    expect(made.tasks[0]).toMatchObject({ content: 'Milch', priority: 'high', list: 'active', tags: ['einkauf'] });
  });
});

test.describe('bookmarks', () => {
  test.use({ scenario: 'chat-piece-ms=5' });

  test('a companion message is kept in the bookmarks', async ({ page, standin }) => {
    await open(page, standin);
    const greeting = page.getByTestId('chat-message').first();
    await greeting.getByRole('button', { name: 'Save to bookmarks' }).click();
    await expect(page.getByText('1 bookmark saved.')).toBeVisible();
    const made = await (await fetch(`${standin.url}/_standin/presence-views`)).json();
    expect(made.bookmarks).toHaveLength(1);
  });
});

test.describe('two installed companions', () => {
  const LUMEN = '3f2b8c1e-5d4a-4b6c-9e7f-1a2b3c4d5e6f';
  const MIRA = 'a7c4e2d1-9b3f-4e6a-8c5d-2f1e0b9a8c7d';
  test.use({ scenario: 'presence-resting,catalogue=pair', standinEnv: { ORVEL_STANDIN_USER: JSON.stringify({ companion_id: LUMEN }) } });

  test('the home view switches to the other one', async ({ page, standin }) => {
    await open(page, standin);
    await expect(page.getByTestId('home-view')).toBeVisible();
    await page.getByRole('button', { name: 'Switch companion' }).click();
    const menu = page.getByRole('menu', { name: 'Switch companion' });
    await expect(menu.getByRole('menuitem')).toHaveText(['Mira']);
    await menu.getByRole('menuitem', { name: 'Mira' }).click();
    await expect(page.getByRole('textbox', { name: 'Write to Mira…' })).toBeVisible();
    const { requests } = await (await fetch(`${standin.url}/_standin/appearance-requests`, { headers: { 'X-Qel-Token': standin.token } })).json();
    expect(requests.map((r: { path: string; body: { companion_id?: string } }) => [r.path, r.body.companion_id])).toContainEqual([
      '/settings/appearance/persona',
      MIRA,
    ]);
    // Now the first one is the other one.
    await page.getByRole('button', { name: 'Switch companion' }).click();
    await expect(page.getByRole('menu', { name: 'Switch companion' }).getByRole('menuitem')).toHaveText(['Lumen']);
    // And stays chosen after a reload.
    await page.reload();
    await expect(page.getByRole('textbox', { name: 'Write to Mira…' })).toBeVisible();
  });
});

test.describe('two installed companions, the appearance slow to save', () => {
  const LUMEN = '3f2b8c1e-5d4a-4b6c-9e7f-1a2b3c4d5e6f';
  test.use({
    scenario: 'presence-resting,catalogue=pair,appearance-delay-ms=6000',
    standinEnv: { ORVEL_STANDIN_USER: JSON.stringify({ companion_id: LUMEN }) },
  });

  test('while the next companion arrives the status line says so and nothing can be sent', async ({ page, standin }) => {
    await open(page, standin);
    const box = page.getByRole('textbox', { name: 'Write to Lumen…' });
    await expect(box).toBeEnabled();
    await page.getByRole('button', { name: 'Switch companion' }).click();
    await page.getByRole('menu', { name: 'Switch companion' }).getByRole('menuitem', { name: 'Mira' }).click();
    await expect(page.getByTestId('chat-status')).toHaveText('Mira will be right with you.');
    // A draft can be written, but it stays a draft until she is here.
    await box.fill('Hallo?');
    await box.press('Enter');
    await expect(page.getByRole('button', { name: 'Send', exact: true })).toBeDisabled();
    const after = page.getByRole('textbox', { name: 'Write to Mira…' });
    await expect(after).toBeVisible({ timeout: 20_000 });
    await expect(page.getByTestId('chat-status')).toHaveCount(0);
    await expect(after).toHaveValue('Hallo?');
    await expect(page.getByTestId('home-view')).toBeVisible();
    await expect(page.getByRole('button', { name: 'Send', exact: true })).toBeEnabled();
  });
});

test.describe('the home view cards', () => {
  test.use({ scenario: 'presence-resting' });

  test('the day card shows the next event in the morning in detail and opens the calendar', async ({ page, standin }) => {
    const morning = new Date();
    morning.setHours(8, 0, 0, 0);
    await page.clock.setFixedTime(morning);
    await open(page, standin);
    const detail = page.getByTestId('day-event-detail');
    await expect(detail).toContainText('Team meeting');
    await expect(detail).toContainText('Room 2');
    await expect(detail).toContainText('Work');
    await detail.getByRole('button', { name: 'Open in calendar' }).click();
    await expect(page.getByTestId('shell-root')).toHaveAttribute('data-view', 'calendar');
    await page.getByTestId('area-intro').getByRole('button', { name: 'Understood' }).click();
    // The calendar writes its times as the interface language does: a date and time, or a date alone.
    const events = page.getByTestId('area-calendar-list').getByRole('listitem');
    await expect(events.filter({ hasText: 'Team meeting' })).toContainText(/Team meeting\s*\d{1,2} [A-Z][a-z]{2,3} \d{4}, 09:00 · Room 2$/);
    await expect(events.filter({ hasText: 'Day off' })).toContainText(/Day off\s*\d{1,2} [A-Z][a-z]{2,3} \d{4}$/);
  });

  test('offers to let the companion read the news along each morning', async ({ page, standin }) => {
    await open(page, standin);
    const offer = page.getByTestId('news-read-along');
    await expect(offer).toContainText('Should Lumen read along each morning?');
    await offer.getByRole('button', { name: 'Yes, each morning' }).click();
    await expect(page.getByTestId('home-card-news')).toContainText('Lumen reads along each morning from now on.');
    const settings = await (await fetch(`${standin.url}/settings`, { headers: { 'X-Qel-Token': standin.token } })).json();
    expect(settings.quarridel_read_along).toBe(true);
  });
});

test.describe('news without a feed', () => {
  test.use({ scenario: 'presence-resting,areas-empty' });

  test('the news card sets up a first feed, after postponing it once', async ({ page, standin }) => {
    await open(page, standin);
    const setup = page.getByTestId('setup-news');
    await expect(setup).toContainText('No news feed yet.');
    await setup.getByRole('button', { name: 'Later' }).click();
    await expect(setup).toHaveCount(0);
    await expect
      .poll(async () => (await (await fetch(`${standin.url}/settings`, { headers: { 'X-Qel-Token': standin.token } })).json()).home_setup_dismissed)
      .toContain('news');
    await page.getByTestId('setup-open').getByRole('button', { name: 'News' }).click();
    const field = page.getByRole('textbox', { name: 'Feed address (RSS or Atom)' });
    await expect(field).toBeFocused();
    await field.fill('keine adresse');
    await field.press('Enter');
    await expect(setup.getByRole('alert')).toHaveText('That is not a valid link.');
    const added = page.waitForRequest((r) => r.url().endsWith('/api/quarridel/feeds') && r.method() === 'POST');
    await field.fill('https://example.com/feed.xml');
    await field.press('Enter');
    expect((await added).postDataJSON()).toEqual({ url: 'https://example.com/feed.xml' });
    await expect(page.getByTestId('home-card-news')).toContainText('Feed added.');
    await expect(setup).toHaveCount(0);
  });
});
