// The approvals tab of the administration area against the stand-in.
import { expect, test } from './standin';

test.describe('approvals tab', () => {
  test.use({ viewport: { width: 1280, height: 900 } });

  test('a contradicting proposal is accepted with the chosen resolution; a plain one without', async ({ page, standin, request }) => {
    await page.addInitScript((url) => {
      window.localStorage.setItem('qel_backend_url', url);
      window.localStorage.setItem('qel_area_intro_seen:runek', '1');
      window.localStorage.setItem('runek_active_tab', 'freigaben');
    }, standin.url);
    await page.goto('/app');
    await page.getByTestId('navigation-rail').locator('button[data-area="runek"]').click();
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
});
