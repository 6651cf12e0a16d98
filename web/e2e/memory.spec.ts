// The memory tab of the administration area against the stand-in: forgetting in two steps and restoring.
import type { Page } from '@playwright/test';
import { mkdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { expect, test, type Standin } from './standin';
import { openRunekTab } from './fixtures/runek';

const ARTIFACTS = process.env.ORVEL_ARTIFACTS ?? fileURLToPath(new URL('../../artifacts/', import.meta.url));

async function openMemory(page: Page, standin: Standin) {
  await openRunekTab(page, standin, 'gedaechtnis');
  await expect(page.getByTestId('runek-memory')).toBeVisible();
}

const row = (page: Page, content: string) => page.getByTestId('memory-list').getByRole('button', { name: content });
const dialog = (page: Page) => page.getByRole('alertdialog');

test.describe('memory tab', () => {
  test.use({ viewport: { width: 1280, height: 900 } });

  test('forgetting an imported fact asks twice; cancelling the second question keeps it, confirming removes it', async ({ page, standin }) => {
    await openMemory(page, standin);
    const chips = page.getByRole('group', { name: 'Facts' });
    await expect(chips.getByRole('button')).toHaveText(['All 3', 'Identity 1', 'Preferences 1', 'Moments 1', 'Learned 1', 'History 2']);
    mkdirSync(ARTIFACTS, { recursive: true });
    await row(page, 'Drinks coffee without sugar').click();
    await expect(page.getByTestId('memory-detail')).toContainText('Origin: imported on 12 Oct 2026');
    await page.screenshot({ path: `${ARTIFACTS}/memory-tab.png`, fullPage: true });

    await page.getByRole('button', { name: 'Forget', exact: true }).click();
    await expect(dialog(page)).toContainText('Affected: 3 managed entries.');
    await expect(dialog(page)).toContainText('“Drinks coffee without sugar”');
    await expect(dialog(page)).toContainText('Managed import copies: 1 · Candidates:');
    await dialog(page).getByRole('button', { name: 'Forget' }).click();
    await expect(dialog(page)).toContainText('This action is permanent and cannot be undone. Continue?');
    await dialog(page).getByRole('button', { name: 'Cancel' }).click();
    await expect(dialog(page)).toHaveCount(0);
    await expect(row(page, 'Drinks coffee without sugar')).toBeVisible();
    await expect(page.getByTestId('memory-notice')).toHaveCount(0);

    await page.getByRole('button', { name: 'Forget', exact: true }).click();
    await dialog(page).getByRole('button', { name: 'Forget' }).click();
    await expect(dialog(page)).toContainText('cannot be undone');
    await dialog(page).getByRole('button', { name: 'Forget' }).click();
    await expect(page.getByTestId('memory-notice')).toContainText('Forgotten');
    await expect(row(page, 'Drinks coffee without sugar')).toHaveCount(0);
    await expect(chips.getByRole('button', { name: 'All 2' })).toBeVisible();
  });

  test('an expired fact is restored; a replaced one offers no restore', async ({ page, standin }) => {
    await openMemory(page, standin);
    await page.getByRole('group', { name: 'Facts' }).getByRole('button', { name: 'History 2' }).click();
    await row(page, 'Likes green tea').click();
    await expect(page.getByTestId('memory-restore-not-allowed')).toHaveText(
      'Only expired or archived memories can be brought back. A replaced memory stays replaced.',
    );
    await expect(page.getByRole('button', { name: 'Restore' })).toHaveCount(0);

    await row(page, 'Lives in Hamburg').click();
    await expect(page.getByTestId('memory-detail')).toContainText('Valid until 30 Jun 2026');
    await page.getByRole('button', { name: 'Restore' }).click();
    await expect(page.getByTestId('memory-notice')).toContainText('The fact is active again.');
    await expect(page.getByRole('group', { name: 'Facts' }).getByRole('button', { name: 'All 4' })).toHaveAttribute('aria-pressed', 'true');
    await expect(page.getByTestId('memory-detail')).toContainText('Lives in Hamburg');
    await expect(page.getByRole('button', { name: 'Forget', exact: true })).toBeVisible();
  });
});

test.describe('memory tab, learned preferences', () => {
  test.use({ viewport: { width: 1280, height: 900 } });

  test('an accepted style preference is edited with the revision it was read at', async ({ page, standin, request }) => {
    await openMemory(page, standin);
    await page.getByRole('group', { name: 'Facts' }).getByRole('button', { name: 'Learned 1' }).click();
    const learned = page.getByTestId('reaction-learnings-accepted');
    await expect(learned).toContainText('Shorter answers in the morning');
    await expect(learned).toContainText('Active');
    await learned.getByRole('button', { name: 'Edit' }).click();
    await learned.getByLabel('Applies when').fill('   ');
    await expect(learned.getByRole('button', { name: 'Save' })).toBeDisabled();
    await learned.getByLabel('Applies when').fill('before ten');
    await learned.getByRole('button', { name: 'Save' }).click();
    await expect(page.getByTestId('reaction-learnings-notice')).toHaveText('Preference saved');
    await expect(learned).toContainText('Applies when: before ten');
    const { decisions } = await (await request.get(`${standin.url}/_standin/memory/decisions`)).json();
    expect(decisions).toEqual([
      { id: 'rl-1', op: 'edit', body: { expected_revision: 1, statement: 'Shorter answers in the morning', applies_when: 'before ten' } },
    ]);
  });
});
