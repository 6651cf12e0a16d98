// The approvals tab of the administration area against the stand-in.
import type { Page } from '@playwright/test';
import { expect, test, type Standin } from './standin';
import { openRunekTab } from './fixtures/runek';

async function openApprovals(page: Page, standin: Standin) {
  await openRunekTab(page, standin, 'freigaben');
}

test.describe('approvals tab', () => {
  test.use({ viewport: { width: 1280, height: 900 } });

  test('a contradicting proposal is accepted with the chosen resolution; a plain one without', async ({ page, standin, request }) => {
    await openApprovals(page, standin);
    const conflict = page.locator('[data-testid="approval-candidate"][data-id="c-conflict"]');
    await expect(conflict).toContainText('Stored: Drinks coffee without sugar');
    await expect(conflict).toContainText('Why: Does not fit what is already stored.');
    await expect(conflict.getByRole('button', { name: 'Keep', exact: true })).toHaveCount(0);

    await conflict.getByRole('button', { name: 'Replace' }).click();
    await expect(conflict).toHaveCount(0);
    await expect(page.getByTestId('approvals-notice')).toContainText('The fact is now part of the memory.');

    const plain = page.locator('[data-testid="approval-candidate"][data-id="c-plain"]');
    await expect(plain).toContainText('Why: You always decide this kind of fact.');
    await plain.getByRole('button', { name: 'Keep', exact: true }).click();
    await expect(plain).toHaveCount(0);

    const { decisions } = await (await request.get(`${standin.url}/_standin/memory/decisions`)).json();
    expect(decisions).toEqual([
      { id: 'c-conflict', op: 'accept', body: { resolution: 'replace' } },
      { id: 'c-plain', op: 'accept', body: {} },
    ]);

    await page.getByTestId('approvals-pairs').getByRole('button', { name: 'Apply' }).click();
    await expect(page.getByTestId('approvals-notice')).toContainText('Memories merged');
    await expect(page.getByText('Nothing waits for your decision.')).toBeVisible();
  });

  test('a decision on a fact that changed meanwhile is refused and the list shows the fact as it is now', async ({ page, standin, request }) => {
    await openApprovals(page, standin);
    const conflict = page.locator('[data-testid="approval-candidate"][data-id="c-conflict"]');
    await expect(conflict).toContainText('Stored: Drinks coffee without sugar');
    expect((await request.post(`${standin.url}/_standin/memory/facts/m-coffee`, { data: { content: 'Drinks coffee with honey' } })).ok()).toBe(true);
    await conflict.getByRole('button', { name: 'Replace' }).click();
    await expect(page.getByTestId('approvals-notice')).toContainText('The stored fact changed in the meantime.');
    await expect(conflict).toContainText('Stored: Drinks coffee with honey');
  });
});

test.describe('approvals tab with every kind of decision', () => {
  test.use({ viewport: { width: 1280, height: 1000 }, scenario: 'approvals-more' });

  test.beforeEach(async ({ page, standin }) => {
    await openApprovals(page, standin);
  });

  test('a style suggestion is accepted after reading its source; a task is created; a handoff runs once', async ({ page, standin, request }) => {
    const style = page.getByTestId('approvals-style');
    await expect(style).toContainText('Fewer jokes about work');
    await expect(style).toContainText('2 negative reactions');
    await style.getByRole('button', { name: 'Show sources (1)' }).click();
    await expect(style.getByTestId('reaction-learning-sources')).toContainText('Reply: Work, work, work – ha!');
    await style.getByRole('button', { name: 'Edit and accept' }).click();
    await style.getByLabel('Preference').fill('No jokes about work');
    await style.getByRole('button', { name: 'Accept' }).click();
    await expect(page.getByTestId('reaction-learnings-notice')).toHaveText('Preference accepted');
    await expect(style).toBeHidden();

    const action = page.getByTestId('approval-action');
    await expect(action).toContainText('Follow-up ·');
    await action.getByRole('button', { name: 'Create task' }).click();
    await expect(action).toHaveCount(0);
    await expect(page.getByTestId('approvals-notice')).toContainText('Task created');

    const handoffs = page.getByTestId('approvals-handoffs');
    await handoffs.getByRole('button', { name: /Ideas to reuse/ }).click();
    await handoffs.getByRole('button', { name: 'Prepare event (.ics)' }).click();
    await expect(handoffs.getByTestId('handoff-done')).toHaveText('Done');
    await expect(handoffs.getByRole('button', { name: 'Note in Notes' })).toBeEnabled();

    const { decisions } = await (await request.get(`${standin.url}/_standin/memory/decisions`)).json();
    expect(decisions).toEqual([
      { id: 'rl-p1', op: 'accept', body: { expected_revision: 1, statement: 'No jokes about work', applies_when: 'when talking about the office' } },
      { id: 'a1', op: 'confirm', body: { version: 2, digest: 'd-a1' } },
      { op: 'handoff', body: { event_id: 'e1', target: 'calendar_ics' } },
    ]);
  });

  test('an automatic end is undone; an unknown refusal shows the generic text and reads the list no more', async ({ page, standin, request }) => {
    const auto = page.getByTestId('approvals-auto');
    await expect(auto.getByTestId('approval-correction')).toHaveCount(3);
    await expect(auto.locator('[data-id="ac3"]')).toContainText('Cannot be undone: a fact involved was forgotten.');
    const reads = async () => (await (await request.get(`${standin.url}/_standin/memory/correction-reads`)).json()).reads as number;

    await auto.locator('[data-id="ac2"]').getByRole('button', { name: 'Undo' }).click();
    await expect(page.getByTestId('approvals-notice')).toContainText('Change undone');
    await expect(auto.locator('[data-id="ac2"]')).toHaveCount(0);
    await expect.poll(reads).toBe(2);

    await auto.locator('[data-id="ac1"]').getByRole('button', { name: 'Undo' }).click();
    await expect(page.getByTestId('approvals-notice')).toContainText('The change could not be undone.');
    await expect(auto.locator('[data-id="ac1"]')).toBeVisible();
    expect(await reads()).toBe(2);
  });

  test('an imported candidate is checked again with the local model, then can be kept', async ({ page, standin, request }) => {
    const imported = page.locator('[data-testid="approval-candidate"][data-id="c-import"]');
    await expect(imported).toContainText('Memory changed. Check again.');
    await expect(imported.getByRole('button', { name: 'Keep', exact: true })).toHaveCount(0);
    await imported.getByRole('button', { name: 'Check again' }).click();
    await page.getByRole('alertdialog').getByRole('button', { name: 'Check selection' }).click();
    await expect(imported.getByRole('button', { name: 'Keep', exact: true })).toBeVisible();
    const { decisions } = await (await request.get(`${standin.url}/_standin/memory/decisions`)).json();
    expect(decisions).toEqual([{ id: 'c-import', op: 'check', body: { scope_token: 'scope-1', provider_revision: 3 } }]);
  });
});

test.describe('approvals tab at the style limit', () => {
  test.use({ viewport: { width: 1280, height: 1000 }, scenario: 'approvals-more,learnings-limit' });

  test('accepting past the limit says so and keeps the suggestion', async ({ page, standin }) => {
    await openApprovals(page, standin);
    const style = page.getByTestId('approvals-style');
    await style.getByRole('button', { name: 'Accept', exact: true }).click();
    await expect(page.getByTestId('reaction-learnings-notice')).toHaveText('At most 20 accepted entries. Delete one first.');
    await expect(style.getByTestId('reaction-learning')).toHaveCount(1);
  });
});
