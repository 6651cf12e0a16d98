// The knowledge tab of the administration area against the stand-in.
import { expect, test } from './standin';

test('knowledge: pages, renders the summary as text-only Markdown, marks it seen and opens its source', async ({ page, standin }) => {
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.addInitScript((url) => {
    window.localStorage.setItem('qel_backend_url', url);
    for (const key of ['runek', 'seskar']) window.localStorage.setItem(`qel_area_intro_seen:${key}`, '1');
    window.localStorage.setItem('runek_active_tab', 'wiki');
  }, standin.url);
  const dialogs: string[] = [];
  page.on('dialog', (d) => (dialogs.push(d.message()), void d.dismiss()));
  await page.goto('/app');
  await page.getByTestId('navigation-rail').locator('button[data-area="runek"]').click();
  const list = page.getByTestId('knowledge-list');
  await expect(list.getByRole('button')).toHaveCount(2);
  await page.getByRole('button', { name: 'Load more' }).click();
  await expect(list.getByRole('button')).toHaveCount(3);

  const entry = list.locator('[data-entry-id="kn1"]');
  await expect(entry.getByTestId('knowledge-unseen')).toBeVisible();
  await entry.click();
  const detail = page.getByTestId('knowledge-detail');
  await expect(detail.getByTestId('safe-markdown')).toContainText('<script>alert(1)</script>');
  await expect(detail.locator('script')).toHaveCount(0);
  await detail.getByRole('button', { name: 'Mark as seen' }).click();
  await expect(detail.getByRole('button', { name: 'Mark as seen' })).toHaveCount(0);
  await expect(entry.getByTestId('knowledge-unseen')).toHaveCount(0);

  await page
    .getByRole('searchbox')
    .or(page.getByPlaceholder(/Search what/))
    .first()
    .fill('heat');
  await page.getByRole('button', { name: 'Search', exact: true }).click();
  const results = page.getByTestId('knowledge-results');
  await expect(results).toContainText('2 results');
  await expect(results.locator('[data-entry-id="kn1"]').getByTestId('knowledge-unseen')).toHaveCount(0);

  await detail.getByRole('button', { name: /^Open in / }).click();
  await expect(page.getByTestId('shell-root')).toHaveAttribute('data-view', 'seskar');
  expect(dialogs).toEqual([]);
});
