import type { Page } from '@playwright/test';
import { expect, test, type Standin } from './standin';

async function openDialog(page: Page, standin: Standin) {
  await page.addInitScript((url) => {
    window.localStorage.setItem('qel_backend_url', url);
    window.localStorage.setItem('qel_area_intro_seen:runek', '1');
  }, standin.url);
  await page.goto('/app');
  await expect(page.getByTestId('shell-root')).toBeVisible();
  await page.getByTestId('navigation-rail').locator('button[data-area="runek"]').click();
  await page.getByRole('button', { name: 'Import memories' }).click();
  const dialog = page.getByTestId('memory-import-dialog');
  await expect(dialog).toContainText('Memory of Dorune');
  return dialog;
}

test.describe('memory import', () => {
  test.use({ viewport: { width: 1280, height: 900 } });

  test('a pasted list becomes facts that are checked and staged', async ({ page, standin }) => {
    const dialog = await openDialog(page, standin);
    await dialog
      .getByRole('textbox', { name: 'Your facts' })
      .fill('# About me\n- I enjoy green tea.\n- I like coffee in the morning.\n- My new job starts tomorrow.');
    await dialog.getByRole('button', { name: 'Open preview' }).click();
    const facts = dialog.getByTestId('memory-import-fact');
    await expect(facts).toHaveCount(3);
    await expect(facts.first()).toContainText('From line 2');

    const check = dialog.getByRole('button', { name: 'Check selection' });
    await expect(check).toBeDisabled();
    for (let i = 0; i < 3; i++) await facts.nth(i).getByRole('combobox', { name: 'Category' }).selectOption('preferences');
    // The relative date still blocks the check until a date is added.
    await expect(facts.nth(2)).toContainText('Add a date to the text');
    await expect(check).toBeDisabled();
    await facts.nth(2).getByRole('textbox', { name: 'Full fact' }).fill('My new job starts on 2026-09-01.');
    await expect(check).toBeEnabled();
    await check.click();

    await expect(facts.nth(0).getByTestId('memory-import-status')).toHaveText('Already present');
    await expect(facts.nth(1).getByTestId('memory-import-status')).toContainText('Possible contradiction · I enjoy green tea.');
    await expect(facts.nth(2).getByTestId('memory-import-status')).toHaveText('No contradiction detected');
    await dialog.getByRole('button', { name: 'Stage for review' }).click();
    await expect(dialog.getByTestId('memory-import-summary')).toHaveText('2 staged · 1 already present · 0 not imported');

    const { checks, stages } = await (await page.request.get(`${standin.url}/_standin/memory-import`)).json();
    expect(checks).toHaveLength(1);
    expect(checks[0]).toMatchObject({ scope_token: 'scope-1', provider_revision: 3, source_label: 'Pasted text' });
    expect(checks[0].items.map((i: { client_id: string }) => i.client_id)).toEqual(['2', '3', '4']);
    expect(stages[0].handle).toBe('h-1');

    // The staged facts wait in the approvals, and the dialog leads there, showing only them.
    await dialog.getByRole('button', { name: 'Open new approvals' }).click();
    await expect(dialog).toHaveCount(0);
    await expect(page.getByRole('tab', { name: /Approvals/ })).toHaveAttribute('aria-selected', 'true');
    const approvals = page.getByTestId('runek-approvals');
    await expect(approvals.getByRole('status').filter({ hasText: 'New import approvals' })).toBeVisible();
    await expect(approvals.getByTestId('approval-candidate')).toHaveText([/I like coffee in the morning\./, /My new job starts on 2026-09-01\./]);
    await approvals.getByRole('button', { name: 'Show all approvals' }).click();
    await expect(approvals.getByTestId('approval-candidate')).toHaveCount(4);
  });

  test('a browser file sets the label, bad files and mixed structure show their codes', async ({ page, standin }) => {
    const dialog = await openDialog(page, standin);
    const chooser = dialog.getByTestId('memory-import-file');
    await chooser.setInputFiles({ name: 'latin.txt', mimeType: 'text/plain', buffer: Buffer.from([0x4d, 0xfc, 0x6c]) });
    await expect(dialog.getByRole('alert')).toHaveText('The file is not valid UTF-8.');
    await chooser.setInputFiles({ name: 'notes.pdf', mimeType: 'application/pdf', buffer: Buffer.from('x') });
    await expect(dialog.getByRole('alert')).toHaveText('Please select a .txt or .md file.');
    await chooser.setInputFiles({ name: 'big.md', mimeType: 'text/markdown', buffer: Buffer.alloc(262145, 0x61) });
    await expect(dialog.getByRole('alert')).toHaveText('The file exceeds 256 KiB.');

    await chooser.setInputFiles({ name: 'Ideen.MD', mimeType: 'text/markdown', buffer: Buffer.from('\ufeffA paragraph\n\n- then a list', 'utf8') });
    await expect(dialog.getByRole('textbox', { name: 'Source label (no path)' })).toHaveValue('Ideen.MD');
    await dialog.getByRole('button', { name: 'Open preview' }).click();
    await expect(dialog.getByRole('alert')).toContainText('Use simple lists or paragraphs.');
  });

  test.describe('with a lost stage answer', () => {
    test.use({ scenario: 'memory-import-stage-lost' });

    test('the outcome is asked for, never resent', async ({ page, standin }) => {
      const dialog = await openDialog(page, standin);
      await dialog.getByRole('textbox', { name: 'Your facts' }).fill('- I keep bees.');
      await dialog.getByRole('button', { name: 'Open preview' }).click();
      await dialog.getByRole('combobox', { name: 'Category' }).selectOption('identity');
      await dialog.getByRole('button', { name: 'Check selection' }).click();
      await dialog.getByRole('button', { name: 'Stage for review' }).click();
      await expect(dialog.getByRole('alert')).toContainText('The response was lost.');
      await expect(dialog.getByRole('button', { name: 'Stage for review' })).toBeDisabled();
      await dialog.getByRole('button', { name: 'Retrieve saved result' }).click();
      await expect(dialog.getByTestId('memory-import-summary')).toHaveText('1 staged · 0 already present · 0 not imported');
      const { stages } = await (await page.request.get(`${standin.url}/_standin/memory-import`)).json();
      expect(stages).toHaveLength(1);
    });
  });
});
