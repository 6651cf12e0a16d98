// The operations tab of the administration area against the stand-in: health, balance, costs, activity.
import type { Page } from '@playwright/test';
import { expect, test, type Standin } from './standin';
import { openRunekTab } from './fixtures/runek';

async function openOperations(page: Page, standin: Standin) {
  await openRunekTab(page, standin, 'betrieb');
  await expect(page.getByTestId('runek-operations')).toBeVisible();
}

test.describe('operations tab', () => {
  test.use({ viewport: { width: 1280, height: 900 } });

  test('shows the failed job, the balance, the cost cards and breakdown, and the activity by day', async ({ page, standin }) => {
    await openOperations(page, standin);
    const health = page.getByTestId('operations-health');
    await expect(health).toHaveAttribute('data-state', 'error');
    await expect(health).toContainText('Memory consolidation failed');

    const balance = page.getByTestId('operations-balance');
    await expect(balance).toContainText('$12.34');
    await expect(balance).toContainText('left of US$20.00');
    await expect(page.getByTestId('operations-balance-bar')).toHaveAttribute('style', /width: 61\.7/);

    const last30 = page.getByTestId('operations-cost-30d');
    await expect(last30).toContainText('$4.50');
    await expect(last30).toContainText('2 requests with unknown cost');
    await expect(page.getByTestId('operations-sparkline').locator('circle')).toHaveCount(1);
    await expect(page.getByTestId('operations-cost-today')).toContainText('$0.42');
    await expect(page.getByTestId('operations-cost-today')).toContainText('7 requests');

    const breakdown = page.getByTestId('operations-breakdown');
    const rows = breakdown.locator('tr');
    await expect(rows).toHaveCount(3);
    await expect(rows.nth(0)).toContainText('$3.10');
    await expect(rows.nth(0)).toContainText('partial');
    await expect(rows.nth(2)).toContainText('Embeddings');
    await expect(rows.nth(2)).toContainText('Cost unknown');
    await breakdown.getByRole('button', { name: 'Provider' }).click();
    await expect(breakdown.locator('tr', { hasText: 'Ollama' })).toContainText('Free');

    const activity = page.getByTestId('operations-activity');
    await expect(activity.getByRole('heading', { name: 'Today' })).toBeVisible();
    await expect(activity.getByRole('heading', { name: 'Yesterday' })).toBeVisible();
    await activity.getByRole('button', { name: 'Load more' }).click();
    await expect(activity.getByRole('heading', { name: 'Undated' })).toBeVisible();
    await expect(activity).toContainText('Mail digest prepared');
    await expect(activity.getByRole('button', { name: 'Load more' })).toHaveCount(0);

    await page.getByRole('button', { name: 'Advanced' }).click();
    await expect(page.getByTestId('operations-advanced')).toContainText('±55.0%');
    await page.getByRole('button', { name: 'Show technical details' }).click();
    await expect(balance).toContainText('$12.3400');
  });

  test.describe('with a balance limit of 0', () => {
    test.use({ scenario: 'balance-limit=0' });
    test('draws an empty bar', async ({ page, standin }) => {
      await openOperations(page, standin);
      await expect(page.getByTestId('operations-balance')).toContainText('left of US$0.00');
      await expect(page.getByTestId('operations-balance-bar')).toHaveAttribute('style', 'width: 0%;');
      await expect(page.getByTestId('operations-balance')).not.toContainText('NaN');
    });
  });

  test('the advanced section exports the last voice session and opens the system log', async ({ page, standin }) => {
    const record = {
      schemaVersion: 1,
      voiceSessionId: 'v-2',
      startedAt: '2026-12-17T08:00:00Z',
      endedAt: '2026-12-17T08:05:00Z',
      endReason: 'user_ended',
      telemetry: { turns: 3 },
    };
    await page.addInitScript(
      (value) => window.localStorage.setItem('presence_voice_dogfood_metrics_v1', value),
      JSON.stringify([record, { ...record, voiceSessionId: 'v-1', endedAt: '2026-12-10T08:00:00Z' }]),
    );
    await openOperations(page, standin);
    await page.getByRole('button', { name: 'Advanced' }).click();
    const metrics = page.getByTestId('operations-voice-metrics');
    await expect(metrics).toContainText('Last voice session');
    const download = page.waitForEvent('download');
    await metrics.getByRole('button', { name: 'Export as JSON' }).click();
    const file = await download;
    expect(file.suggestedFilename()).toBe('presence-voice-dogfood-2026-12-17.json');
    const { readFile } = await import('node:fs/promises');
    expect(JSON.parse(await readFile((await file.path())!, 'utf8'))).toEqual(record);

    await page.getByRole('button', { name: 'Diagnostics' }).click();
    // Log times read as the interface language writes them, never as the service's raw text.
    await expect(page.getByTestId('operations-advanced').getByRole('list', { name: 'System log' }).getByRole('listitem')).toHaveText([
      /^1 Dec 2026, \d{2}:00:00 Morning routine ran$/,
      /^1 Dec 2026, \d{2}:00:00 Service started$/,
    ]);
  });
});
