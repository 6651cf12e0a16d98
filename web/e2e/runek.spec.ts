// The administration area, the routines of the inbox and the automations panel against the stand-in.
import type { Page } from '@playwright/test';
import { mkdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { expect, test, type Standin } from './standin';

const SAMPLE = '6f0c1d2e-3a4b-4c5d-8e9f-0a1b2c3d4e5f';
const ARTIFACTS = process.env.ORVEL_ARTIFACTS ?? fileURLToPath(new URL('../../artifacts/', import.meta.url));

async function open(page: Page, standin: Standin, storage: Record<string, string> = {}) {
  await page.addInitScript(
    ({ url, extra }) => {
      if (window.sessionStorage.getItem('runek-e2e-seeded')) return;
      window.sessionStorage.setItem('runek-e2e-seeded', '1');
      window.localStorage.setItem('qel_backend_url', url);
      for (const key of ['inbox', 'runek']) window.localStorage.setItem(`qel_area_intro_seen:${key}`, '1');
      for (const [key, value] of Object.entries(extra)) window.localStorage.setItem(key, value);
    },
    { url: standin.url, extra: storage },
  );
  await page.goto('/app');
  await expect(page.getByTestId('shell-root')).toBeVisible();
}

async function openArea(page: Page, id: string) {
  await page.getByTestId('navigation-rail').locator(`button[data-area="${id}"]`).click();
  await expect(page.getByTestId('shell-root')).toHaveAttribute('data-view', id);
}

async function openRoutines(page: Page) {
  await openArea(page, 'inbox');
  await page.getByRole('tab', { name: 'Routines' }).click();
  await expect(page.getByTestId('routines-tab')).toBeVisible();
}

async function shot(page: Page, name: string) {
  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: `${ARTIFACTS}/${name}.png`, fullPage: true });
}

test.describe('administration area', () => {
  test.use({ viewport: { width: 1280, height: 900 } });

  test('the overview shows decisions, failures, new knowledge and the glance; marking a group sends its ids at once', async ({ page, standin }) => {
    await open(page, standin);
    await openArea(page, 'runek');
    const status = page.getByTestId('runek-now-status');
    await expect(status).toContainText('4 decisions wait for you');
    await expect(status).toContainText('3 memory proposals · 1 style suggestion');
    await expect(status).not.toContainText('suggestions');
    await expect(status).toContainText('Memory consolidation failed');
    await expect(status).toContainText(/Reported \d+ hr ago/);
    await expect(status).toContainText('Research: solar panels is running');
    await expect(page.getByTestId('runek-approvals-badge')).toHaveText('4');
    const glance = page.getByTestId('runek-now-glance');
    await expect(glance).toContainText('128');
    await expect(glance).toContainText('$4.50');
    await expect(glance).toContainText('$12.34');
    await shot(page, 'runek-overview');

    const group = page.getByTestId('runek-now-groups').locator('li[data-area="seskar"]').first();
    await group.getByRole('button', { expanded: false }).click();
    await expect(group).toContainText('Result Air beats ground for small houses');
    // Source references only with technical details, which every tab keeps across reloads.
    await expect(group).not.toContainText('seskar:run/41 #k1');
    await page.getByRole('button', { name: 'Show technical details' }).click();
    await expect(group).toContainText('seskar:run/41 #k1');
    expect(await page.evaluate(() => window.localStorage.getItem('runek_tech_details'))).toBe('1');
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/runek/events/surface') && r.method() === 'POST');
    await group.getByRole('button', { name: 'Mark Seskar as seen' }).click();
    expect((await sent).postDataJSON()).toEqual({ ids: ['k1', 'k2', 'k3'] });
    await expect(page.getByTestId('runek-now-groups').locator('li[data-area="seskar"]')).toHaveCount(0);

    // Tabs stay mounted; the remembered tab comes back after leaving the area.
    await page.getByRole('tab', { name: 'Knowledge' }).click();
    await page.getByRole('tab', { name: 'Overview' }).click();
    await expect(page.getByTestId('runek-now')).toBeVisible();
    await page.getByRole('tab', { name: 'Operations' }).click();
    await openArea(page, 'inbox');
    await openArea(page, 'runek');
    await expect(page.getByRole('tab', { name: 'Operations' })).toHaveAttribute('aria-selected', 'true');
  });

  test('an older stored tab opens its successor and is written back', async ({ page, standin }) => {
    await open(page, standin, { runek_active_tab: 'automationen' });
    await openArea(page, 'runek');
    await expect(page.getByRole('tab', { name: 'Operations' })).toHaveAttribute('aria-selected', 'true');
    expect(await page.evaluate(() => window.localStorage.getItem('runek_active_tab'))).toBe('betrieb');
    // Another part of the app opens the style suggestions: the mounted frame moves to the approvals.
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('qel:runek-section', { detail: 'reaction-learnings' })));
    await expect(page.getByRole('tab', { name: /Approvals/ })).toHaveAttribute('aria-selected', 'true');
    // The badge is fetched even though the overview never opened.
    await expect(page.getByTestId('runek-approvals-badge')).toHaveText('4');
  });

  test('the overview reads as German in German', async ({ page, standin }) => {
    await open(page, standin, { 'qel.ui_locale': 'de' });
    await openArea(page, 'runek');
    const status = page.getByTestId('runek-now-status');
    await expect(status).toContainText('3 Gedächtnisvorschläge · 1 Stilvorschlag');
    await expect(status).toContainText('Gedächtnis ordnen ist fehlgeschlagen');
    await expect(status).toContainText(/Gemeldet vor \d+ Std\./);
    await expect(status).not.toContainText('seit vor');
  });
});

test.describe('routines', () => {
  test.use({ viewport: { width: 1280, height: 900 }, scenario: 'run-ms=300' });

  test('a new routine is saved, runs now and finishes in the chat', async ({ page, standin }) => {
    await open(page, standin);
    await openRoutines(page);
    await page.getByRole('button', { name: 'New routine' }).click();
    const form = page.getByTestId('routine-form');
    await form.getByRole('button', { name: 'Save' }).click();
    await expect(form).toContainText('Give the routine a title.');
    await expect(form).toContainText('Describe the task.');
    await form.getByLabel('Title').fill('Evening digest');
    await form.getByLabel('Task').fill('Summarise my day.\n\n---\n\nKeep it short.');
    await form.getByLabel('On certain weekdays').check();
    await form.getByRole('button', { name: 'Mon' }).click();
    await form.getByRole('button', { name: 'Fri' }).click();
    await form.getByLabel('Time').fill('18:05');
    await form.getByRole('button', { name: 'Add web address' }).click();
    await form.getByLabel('Web address 1').fill('http://example.org/today');
    await form.getByRole('button', { name: 'Save' }).click();
    await expect(form).toContainText('Only https addresses are allowed.');
    await form.getByLabel('Web address 1').fill('https://www.example.org/today');
    const created = page.waitForRequest((r) => r.url().endsWith('/api/automations/v3/user-files') && r.method() === 'POST');
    await form.getByRole('button', { name: 'Save' }).click();
    const content: string = (await created).postDataJSON().content;
    expect(content).toContain('  expression: "5 18 * * 1,5"\n');
    expect(content).toContain('\n---\nSummarise my day.\n\n---\n\nKeep it short.\n');
    await expect(page.getByText('Routine saved')).toBeVisible();

    const card = page.getByTestId('routine-card').filter({ hasText: 'Evening digest' });
    await expect(card).toContainText('Mon, Fri at 18:05');
    await expect(card).toContainText('Reads: example.org');
    await expect(card).toContainText('Last: has not run yet');
    await card.getByRole('button', { name: 'Run now' }).click();
    await page.getByRole('alertdialog').getByRole('button', { name: 'Run now' }).click();
    await expect(card.getByTestId('routine-run')).toHaveText('Running. The message reaches the Presence chat in a moment.');
    await expect(card.getByTestId('routine-run')).toHaveText('Done and delivered to the Presence chat.', { timeout: 10_000 });
    await expect(card.getByTestId('routine-last')).toContainText('run manually');

    // Editing reads the prompt back whole, rule included.
    await card.getByRole('button', { name: 'Edit' }).click();
    await expect(page.getByTestId('routine-form').getByLabel('Task')).toHaveValue('Summarise my day.\n\n---\n\nKeep it short.');
    await page.getByTestId('routine-form').getByRole('button', { name: 'Cancel' }).click();

    // Pause, then delete.
    await card.getByRole('button', { name: 'Pause' }).click();
    await expect(card).toContainText('Paused');
    await card.getByRole('button', { name: 'Delete' }).click();
    await page.getByRole('alertdialog').getByRole('button', { name: 'Delete' }).click();
    await expect(page.getByText('Routine deleted')).toBeVisible();
    await expect(card).toHaveCount(0);
  });

  test('a save over a change from elsewhere is refused as a revision conflict', async ({ page, standin, request }) => {
    await open(page, standin);
    await openRoutines(page);
    const card = page.getByTestId('routine-card').filter({ hasText: 'Morning news' });
    await expect(card).toContainText('Mon, Tue, Wed, Thu, Fri at 07:30');
    await card.getByRole('button', { name: 'Edit' }).click();
    const form = page.getByTestId('routine-form');
    await form.getByLabel('Title').fill('Morning headlines');
    expect((await request.post(`${standin.url}/_standin/automations/touch/${SAMPLE}`)).ok()).toBe(true);
    await form.getByRole('button', { name: 'Save' }).click();
    await expect(form.getByRole('alert')).toHaveText('Not saved. The routine changed in the meantime. Reload the list and try again.');
    await expect(form.getByLabel('Title')).toHaveValue('Morning headlines');
  });
});

test.describe('routines not enabled', () => {
  test.use({ scenario: 'routines-gate' });
  test('a missing list shows the gate, not an error', async ({ page, standin }) => {
    await open(page, standin);
    await openArea(page, 'inbox');
    await page.getByRole('tab', { name: 'Routines' }).click();
    await expect(page.getByTestId('routines-gate')).toHaveText('Routines are not enabled on this installation.');
  });
});

async function openPanel(page: Page) {
  await openArea(page, 'settings');
  await page.getByRole('button', { name: 'Automations', exact: true }).click();
}

test.describe('automations panel', () => {
  test.use({ viewport: { width: 1280, height: 1000 }, scenario: 'run-ms=300' });

  test('shows the machinery, runs a definition and watches the run finish', async ({ page, standin }) => {
    await open(page, standin);
    await openPanel(page);
    const panel = page.getByTestId('automations-panel');
    await expect(panel.getByTestId('automations-overview')).toContainText('Everything runs');
    await expect(panel.getByTestId('automations-overview')).toContainText('Recovery clean');
    // The incremental index is shown inside the index worker, not alone.
    await expect(panel.getByTestId('external-runtime')).toHaveCount(1);
    await shot(page, 'automations-panel');

    const card = panel.locator('[data-definition="presence.behavior.spontaneous"]');
    // Each definition is named by the text its title key points at.
    await expect(card.getByRole('heading')).toHaveText('Spontaneous messages');
    await expect(card).toContainText('Your companion starts a conversation now and then');
    await expect(panel.getByTestId('definition-card').filter({ hasText: 'Unknown' })).toHaveCount(0);
    await expect(panel.getByTestId('external-runtime').getByRole('heading')).toHaveText('Vault index');
    // Switching a definition off sends the stored revision and shows the next one.
    const activation = card.getByRole('switch', { name: 'On' });
    await expect(card).toContainText('Revision 1');
    await activation.click();
    await expect(card.getByRole('switch', { name: 'Off' })).not.toBeChecked();
    await expect(card).toContainText('Revision 2');
    await card.getByRole('button', { name: 'Run', exact: true }).click();
    await expect(card.getByRole('status')).toContainText('Run run-1 accepted (running)');
    const history = panel.getByTestId('run-history');
    await expect(history.locator('[data-run="run-1"]')).toContainText('running');
    await page.waitForTimeout(400);
    await history.locator('[data-run="run-1"]').getByRole('button', { name: 'Details' }).click();
    await expect(history.getByTestId('run-detail')).toContainText('Status: completed');
    await expect(history.getByTestId('run-detail')).toContainText('Delivery: delivered');

    // A confirm-mode definition asks for a check first and names the expiry.
    const confirmCard = panel.locator('[data-definition="memory.lifecycle.dream"]');
    await expect(confirmCard.getByRole('button', { name: 'Confirm and run' })).toHaveCount(0);
    await confirmCard.getByRole('button', { name: 'Check' }).click();
    await expect(confirmCard).toContainText('Confirmation valid until');
    await confirmCard.getByRole('button', { name: 'Confirm and run' }).click();
    await expect(confirmCard.getByRole('status')).toContainText('accepted');
  });

  test('the file editor creates a draft, refuses unsafe imports and reports a revision conflict', async ({ page, standin, request }) => {
    await open(page, standin);
    await openPanel(page);
    const editor = page.getByTestId('file-editor');
    await editor.getByRole('button', { name: 'New draft' }).click();
    const draft = editor.getByTestId('file-draft');
    // The new draft holds the template at once; validating it sends that text, not an empty one.
    const validated = page.waitForRequest((r) => r.url().endsWith('/user-files/validate'));
    await draft.getByRole('button', { name: 'Validate' }).click();
    const sent = (await validated).postDataJSON();
    expect(sent.content).toContain('title: "Neue Automation"');
    expect(sent.content).toContain(`timezone: ${JSON.stringify(await page.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone))}`);
    expect(sent.content).toContain(`id: ${sent.automation_id}\n`);
    await expect(draft.getByLabel('Document')).toHaveValue(sent.content);
    await expect(editor.getByTestId('file-preview')).toContainText('Neue Automation · revision 1');
    await expect(draft.getByRole('button', { name: 'Create' })).toBeDisabled();
    await editor.getByTestId('file-preview').getByRole('checkbox').check();
    await draft.getByRole('button', { name: 'Create' }).click();
    await expect(editor.getByRole('status')).toHaveText('Automation created.');
    await expect(editor.getByTestId('file-card')).toHaveCount(2);
    // After the save the draft carries the next revision.
    await expect(draft.getByLabel('Document')).toHaveValue(/\nrevision: 2\n/);

    const input = editor.getByTestId('file-import');
    await input.setInputFiles({ name: 'big.md', mimeType: 'text/markdown', buffer: Buffer.alloc(70 * 1024, 'a') });
    await expect(editor.getByRole('alert')).toContainText('Only Markdown or text files up to 64 KB');
    await input.setInputFiles({ name: '..%2Fescape.md', mimeType: 'text/markdown', buffer: Buffer.from('---\n---\nx\n') });
    await expect(editor.getByRole('alert')).toContainText('Only Markdown or text files up to 64 KB');
    await input.setInputFiles({ name: 'Morning-Brief.md', mimeType: 'text/markdown', buffer: Buffer.from('---\nrevision: 1\n---\nBrief\n') });
    await expect(editor.getByRole('status')).toHaveText('File imported as a draft.');
    await expect(draft.getByLabel('Identifier')).toHaveValue('morning-brief');
    // The imported file keeps the name it came with.
    await expect(draft.getByLabel('Identifier')).not.toBeEditable();

    // A typed identifier that could leave the automations folder never leaves the editor.
    await editor.getByRole('button', { name: 'New draft' }).click();
    await draft.getByLabel('Identifier').fill('../../escape');
    await expect(draft.getByRole('alert')).toHaveText('The identifier may hold only lower-case letters, digits and "-" (at most 64).');
    await expect(draft.getByRole('button', { name: 'Validate' })).toBeDisabled();
    await expect(draft.getByRole('button', { name: 'Create' })).toBeDisabled();

    // Editing moves only the front matter's revision line; a change elsewhere refuses the save.
    const sample = editor.locator(`[data-file="${SAMPLE}"]`);
    await sample.getByRole('button', { name: 'Edit' }).click();
    await expect(draft.getByLabel('Document')).toHaveValue(/\nrevision: 3\n/);
    expect((await request.post(`${standin.url}/_standin/automations/touch/${SAMPLE}`)).ok()).toBe(true);
    await draft.getByRole('button', { name: 'Validate' }).click();
    await editor.getByTestId('file-preview').getByRole('checkbox').check();
    await draft.getByRole('button', { name: 'Save changes' }).click();
    await expect(editor.getByRole('alert')).toHaveText('Could not be saved. It may have changed in the meantime.');
  });

  test('a failed check is tried again as a check, and the run still waits for the confirmation', async ({ page, standin }) => {
    const checks: string[] = [];
    let runs = 0;
    let failFirst = true;
    await page.route('**/definitions/memory.lifecycle.dream/run-confirmations', async (route) => {
      checks.push(route.request().postDataJSON().request_id);
      if (failFirst) {
        failFirst = false;
        await route.fulfill({ status: 503, contentType: 'application/json', body: '{"detail":"busy"}' });
      } else await route.continue();
    });
    page.on('request', (r) => {
      if (r.url().endsWith('/definitions/memory.lifecycle.dream/runs')) runs += 1;
    });
    await open(page, standin);
    await openPanel(page);
    const card = page.getByTestId('automations-panel').locator('[data-definition="memory.lifecycle.dream"]');
    await card.getByRole('button', { name: 'Check' }).click();
    await expect(card.getByRole('alert')).toContainText('The run could not be started.');
    await card.getByRole('button', { name: 'Try again' }).click();
    await expect(card).toContainText('Confirmation valid until');
    expect(checks).toHaveLength(2);
    expect(checks[1]).toBe(checks[0]);
    expect(runs).toBe(0);
    await card.getByRole('button', { name: 'Confirm and run' }).click();
    await expect(card.getByRole('status')).toContainText('accepted');
    expect(runs).toBe(1);
  });

  test('saving the background models keeps an unsaved delivery mode', async ({ page, standin }) => {
    await open(page, standin);
    await openPanel(page);
    const delivery = page.getByTestId('automations-delivery');
    await delivery.getByRole('combobox', { name: 'Mode' }).selectOption('quiet');
    await delivery.getByRole('switch', { name: 'Allow external models for background work' }).uncheck();
    const saved = page.waitForResponse((r) => r.url().endsWith('/delivery-provider-policy') && r.request().method() === 'PATCH');
    await delivery.getByRole('button', { name: 'Save models and limit' }).click();
    expect((await saved).ok()).toBe(true);
    await expect(delivery.getByRole('button', { name: 'Save models and limit' })).toBeEnabled();
    await expect(delivery.getByRole('switch', { name: 'Allow external models for background work' })).not.toBeChecked();
    await expect(delivery.getByRole('combobox', { name: 'Mode' })).toHaveValue('quiet');
    const mode = page.waitForRequest((r) => r.url().endsWith('/delivery-mode') && r.method() === 'PATCH');
    await delivery.getByRole('button', { name: 'Save mode', exact: true }).click();
    expect((await mode).postDataJSON()).toMatchObject({ expected_revision: 1, mode: 'quiet' });
  });
});

test.describe('without the current family', () => {
  test.use({ viewport: { width: 1280, height: 900 }, scenario: 'automations-legacy' });
  test('the panel shows the older job list and runs a job', async ({ page, standin }) => {
    await open(page, standin);
    await openPanel(page);
    const legacy = page.getByTestId('legacy-jobs');
    await expect(legacy).toContainText('1 active · 1 inactive · scheduler active');
    const job = legacy.locator('[data-job="qel-morning-briefing"]');
    await expect(job).toContainText('The morning briefing for');
    await expect(job).toContainText('Small Model 2 · default');
    await job.getByRole('button', { name: 'Run now' }).click();
    await expect(legacy.getByRole('status')).toHaveText('Done · 420 characters · delivered');
    await expect(legacy.locator('[data-job="qel-memory-dreaming"]')).toContainText('2 failures in a row');
    const toggle = legacy.getByRole('switch', { name: 'qel-memory-dreaming' });
    await toggle.click();
    await expect(toggle).toBeChecked();
    await expect(legacy).toContainText('2 active · scheduler active');
  });
});

test.describe('current family failing', () => {
  test.use({ scenario: 'automations-offline' });
  test('an overview outage is shown as such, never as the older list', async ({ page, standin }) => {
    await open(page, standin);
    await openPanel(page);
    await expect(page.getByTestId('automations-offline')).toContainText('V3 operations are currently offline.');
    await expect(page.getByTestId('legacy-jobs')).toHaveCount(0);
  });
});

test.describe('delivery settings', () => {
  test.use({ viewport: { width: 1280, height: 900 }, scenario: 'delivery-fail-next=1' });
  test('a failed save is sent again unchanged', async ({ page, standin }) => {
    await open(page, standin);
    await openPanel(page);
    const delivery = page.getByTestId('automations-delivery');
    await delivery.getByRole('combobox', { name: 'Mode' }).selectOption('away');
    await expect(delivery.getByRole('button', { name: 'Save mode', exact: true })).toBeDisabled();
    await delivery.getByLabel('Away until').fill('2031-05-01T09:30');
    await delivery.getByRole('switch', { name: 'Quiet hours', exact: true }).check();
    await delivery.getByLabel('Time zone').fill('');
    await expect(delivery.getByRole('button', { name: 'Save mode', exact: true })).toBeDisabled();
    await delivery.getByLabel('Time zone').fill('Europe/Lisbon');
    const first = page.waitForRequest((r) => r.url().endsWith('/delivery-mode') && r.method() === 'PATCH');
    await delivery.getByRole('button', { name: 'Save mode', exact: true }).click();
    const body = (await first).postDataJSON();
    expect(body).toMatchObject({ expected_revision: 1, mode: 'away', quiet_hours: { timezone: 'Europe/Lisbon', start: '22:00', end: '07:00' } });
    await expect(delivery.getByRole('alert')).toHaveText('Could not be saved.');
    await delivery.getByRole('combobox', { name: 'Mode' }).selectOption('normal');
    const again = page.waitForRequest((r) => r.url().endsWith('/delivery-mode') && r.method() === 'PATCH');
    await delivery.getByRole('button', { name: 'Retry unchanged' }).click();
    expect((await again).postDataJSON()).toEqual(body);
    await expect(delivery.getByRole('combobox', { name: 'Mode' })).toHaveValue('away');
  });
});

test.describe('a routine that is already running', () => {
  test.use({ viewport: { width: 1280, height: 900 }, scenario: 'run-ms=2000' });
  test('turns into watching the run with the already-running note', async ({ page, standin, request }) => {
    await open(page, standin);
    await openRoutines(page);
    const card = page.getByTestId('routine-card').filter({ hasText: 'Morning news' });
    await expect(card).toBeVisible();
    const started = await request.post(`${standin.url}/api/automations/v3/user-files/${SAMPLE}/run-now`, { data: { request_id: 'elsewhere' } });
    expect(started.ok()).toBe(true);
    await card.getByRole('button', { name: 'Run now' }).click();
    await page.getByRole('alertdialog').getByRole('button', { name: 'Run now' }).click();
    await expect(card.getByTestId('routine-run')).toHaveText('This routine is already running. The result will show here.');
    await expect(card.getByTestId('routine-run')).toHaveText('Done and delivered to the Presence chat.', { timeout: 10_000 });
  });
});

test.describe('overview failing', () => {
  test.use({ scenario: 'runek-now-fail' });
  test('a failed first load shows the alert with a retry, and the badge stays empty', async ({ page, standin }) => {
    await open(page, standin);
    await openArea(page, 'runek');
    const alert = page.getByTestId('area-runek').getByRole('alert');
    await expect(alert).toContainText('The overview could not be loaded.');
    const again = page.waitForRequest((r) => r.url().includes('/api/runek/now'));
    await alert.getByRole('button', { name: 'Try again' }).click();
    await again;
    await expect(page.getByTestId('runek-approvals-badge')).toHaveCount(0);
  });
});
