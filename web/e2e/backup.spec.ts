import { fileURLToPath } from 'node:url';
import type { Page } from '@playwright/test';
import {
  DIGEST,
  OPERATION,
  PREVIEW,
  allCalls,
  answerPrompt,
  backupCalls,
  failNext,
  installBackupShell,
  openDataSection,
  releaseStatusReads,
  setStatus,
  status,
} from './fixtures/backupShell';
import { expect, test } from './standin';

const ARTIFACTS = process.env.ORVEL_ARTIFACTS ?? fileURLToPath(new URL('../../artifacts/', import.meta.url));

const panel = (page: Page) => page.getByTestId('backup-panel');
const gate = (page: Page) => page.getByTestId('backup-recovery-gate');

const RESTORE_PREVIEW = {
  ...PREVIEW,
  created_at: '2026-04-30T08:15:00Z',
  managed_vault: 'managed-vault',
  reconnect_categories: ['provider', 'ical'],
  reacquire_categories: ['models'],
  ui_preferences: { version: 1, values: { 'qel.bookmarks.view-mode': 'list', runek_active_tab: 'wiki' } },
};

const completed = { completed_at: '2026-05-02T09:30:00+00:00', completed_files: 1234, completed_bytes: 56_780_000 };

test.use({ standinEnv: { ORVEL_STANDIN_ALLOW_NO_TOKEN: '0' } });

test('a backup runs from the passphrase dialog through the wait to the archive in the file manager', async ({ page, standin }) => {
  await installBackupShell(page, standin);
  await page.addInitScript(() => window.localStorage.setItem('qel.bookmarks.view-mode', 'grid'));
  await page.goto('/app');
  await expect(page.getByTestId('shell-root')).toBeVisible();
  await openDataSection(page);

  await expect(panel(page).getByTestId('backup-size')).toHaveText('56.78 MB in 1,234 files');
  await expect(panel(page)).toContainText('Vault: Notes');
  await expect(panel(page).getByTestId('backup-space')).toHaveText('Estimated 60 MB; 120 MB of free space required, 9,000 MB available');
  await expect(panel(page)).toContainText('Keys and tokens, Models, Caches');

  await panel(page).getByTestId('backup-create').click();
  const dialog = page.getByTestId('backup-passphrase-dialog');
  await expect(dialog).toContainText('Without this passphrase you cannot restore the archive.');
  const submit = dialog.getByTestId('backup-passphrase-submit');
  await dialog.getByTestId('backup-passphrase').fill('correct horse');
  await dialog.getByTestId('backup-confirmation').fill('correct hors');
  await expect(submit).toBeDisabled();
  await expect(dialog.getByTestId('backup-passphrase-error')).toHaveText('Passphrases must match and must not be empty.');
  await dialog.getByTestId('backup-confirmation').fill('correct horse');
  await submit.click();
  await expect(dialog).toHaveCount(0);

  const create = (await backupCalls(page)).find(([c]) => c === 'orvel_backup_create')!;
  expect(create[1]).toEqual({
    passphrase: 'correct horse',
    confirmation: 'correct horse',
    uiPreferences: { version: 1, values: { 'qel.bookmarks.view-mode': 'grid' } },
  });
  const id = '00000000-0000-4000-8000-000000000001';
  await expect(panel(page).getByTestId('backup-phase')).toHaveAttribute('data-phase', 'inventory');
  await expect(panel(page).getByTestId('backup-cancel')).toBeVisible();

  // The service still has writers: the panel names them and keeps "wait" closed until the deadline.
  const blockers = (required: boolean) => ({
    native: { native_writers: 1, ulko_sessions: 1 },
    backend_count: 2,
    wait_confirmation_required: required,
    backend: { 'chat:abc': 1, 'vault-index': 1, http: 0 },
  });
  await setStatus(page, status({ operation_id: id, phase: 'waiting', preview: { ...PREVIEW, blockers: blockers(false) } }));
  const waiting = panel(page).getByTestId('backup-waiting');
  await expect(waiting.getByTestId('backup-writers')).toHaveText('Active writers: 3');
  await expect(waiting).toContainText('Recordings/transcripts: 1');
  await expect(waiting.getByTestId('backup-writer-category')).toHaveText(['Chat: Active writers: 1', 'Vault index: Active writers: 1']);
  await expect(waiting.getByTestId('backup-wait')).toBeDisabled();
  await setStatus(page, status({ operation_id: id, phase: 'waiting', preview: { ...PREVIEW, blockers: blockers(true) } }));
  await expect(waiting).toContainText('120 seconds have elapsed. Confirm to keep waiting.');
  await waiting.getByTestId('backup-wait').click();
  await expect.poll(async () => (await backupCalls(page)).filter(([c]) => c === 'orvel_backup_wait').map(([, a]) => a)).toEqual([{ operationId: id }]);

  // While the snapshot is taken and the service restarts the whole page is held; afterwards the
  // user is where they were, in the Data section.
  await setStatus(page, status({ operation_id: id, phase: 'snapshot', preview: PREVIEW }));
  await expect(gate(page).getByTestId('backup-gate-title')).toHaveText('Backup in progress. Orvel pauses briefly for it.');
  await expect(page.getByTestId('shell-root')).not.toBeVisible();
  await setStatus(page, status({ operation_id: id, phase: 'restarting', preview: PREVIEW }));
  await expect(gate(page).getByTestId('backup-gate-phase')).toHaveAttribute('data-phase', 'restarting');
  await setStatus(page, status({ operation_id: id, phase: 'encrypting', preview: PREVIEW, completed_files: 600 }));
  await expect(gate(page)).toHaveCount(0);
  await expect(panel(page).getByTestId('backup-phase')).toHaveText('Encrypting');

  const receipt = { operation_id: id, cipher_digest: DIGEST, ...completed };
  await setStatus(
    page,
    status({
      operation_id: id,
      phase: 'complete',
      preview: PREVIEW,
      cipher_digest: DIGEST,
      result: { ...completed, restore_outcome: null },
      last_successful_backup: receipt,
    }),
  );
  const success = panel(page).getByTestId('backup-last-success');
  await expect(success).toContainText('The backup was created and verified.');
  await expect(success).toContainText('56.78 MB in 1,234 files');
  await expect(panel(page).getByTestId('backup-create')).toBeEnabled();
  await expect(panel(page).getByTestId('backup-cancel')).toHaveCount(0);
  await page.screenshot({ path: `${ARTIFACTS}/backup-panel.png`, fullPage: true });
  await success.getByTestId('backup-reveal').click();
  await expect.poll(async () => (await backupCalls(page)).filter(([c]) => c === 'orvel_backup_reveal').map(([, a]) => a)).toEqual([{ operationId: id }]);
});

test('a stored journal draft stops a backup before any command; an invalid preference too', async ({ page, standin }) => {
  await installBackupShell(page, standin);
  await page.addInitScript(() => {
    const doc = JSON.stringify({ type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: 'x' }] }] });
    window.localStorage.setItem('qel.journal.draft.2026-05-02', JSON.stringify({ doc, title: '', savedAt: 1, revision: 1 }));
  });
  await page.goto('/app');
  await openDataSection(page);
  await panel(page).getByTestId('backup-create').click();
  await page.getByTestId('backup-passphrase').fill('pw');
  await page.getByTestId('backup-confirmation').fill('pw');
  await page.getByTestId('backup-passphrase-submit').click();
  await expect(panel(page).getByTestId('backup-error')).toHaveText(
    'Save your pending journal and document drafts first. Resolve offline or conflicting drafts too.',
  );
  await page.evaluate(() => {
    window.localStorage.removeItem('qel.journal.draft.2026-05-02');
    window.localStorage.setItem('qel.bookmarks.view-mode', 'table');
  });
  await panel(page).getByTestId('backup-create').click();
  await page.getByTestId('backup-passphrase').fill('pw');
  await page.getByTestId('backup-confirmation').fill('pw');
  await page.getByTestId('backup-passphrase-submit').click();
  await expect(panel(page).getByTestId('backup-error')).toContainText('Some stored interface settings are invalid.');
  expect((await backupCalls(page)).map(([c]) => c)).not.toContain('orvel_backup_create');
});

test('an earlier failed backup is noted once; a verified restore can be discarded', async ({ page, standin }) => {
  await installBackupShell(page, standin, { current: status({ phase: 'failed', error_code: 'insufficient_space' }) });
  await page.goto('/app');
  await openDataSection(page);
  const note = panel(page).getByTestId('backup-last-failed');
  await expect(note).toContainText('The last attempt failed: There is not enough free space');
  // The failed status is replaced by a fresh inventory, which tracks nothing.
  await expect(panel(page).getByTestId('backup-size')).toBeVisible();
  await expect(panel(page).getByTestId('backup-phase')).toHaveCount(0);
  await note.getByTestId('backup-hide-last-failed').click();
  await expect(note).toHaveCount(0);
  // Besides the gate's status reads, the panel only took the inventory.
  expect((await backupCalls(page)).map(([c]) => c).filter((c) => c !== 'orvel_backup_status')).toEqual(['orvel_backup_inventory']);

  await panel(page).getByTestId('backup-restore').click();
  await page.getByTestId('backup-passphrase').fill('secret');
  await page.getByTestId('backup-passphrase-submit').click();
  const id = '00000000-0000-4000-8000-000000000001';
  await setStatus(page, status({ operation_id: id, kind: 'restore', phase: 'prepared', cipher_digest: DIGEST, preview: RESTORE_PREVIEW }));
  await expect(panel(page).getByTestId('backup-apply')).toBeVisible();
  await panel(page).getByTestId('backup-cancel').click();
  await expect(panel(page).getByTestId('backup-phase')).toHaveText('Cancelled');
  await expect(panel(page).getByTestId('backup-restore')).toBeEnabled();
  await expect(panel(page).getByTestId('backup-apply')).toHaveCount(0);
  expect((await backupCalls(page)).filter(([c]) => c === 'orvel_backup_cancel').map(([, a]) => a)).toEqual([{ operationId: id }]);
  await expect(gate(page)).toHaveCount(0);
});

test('a verified restore is applied, halts, survives a reload, and is acknowledged once', async ({ page, standin }) => {
  await installBackupShell(page, standin);
  await page.goto('/app');
  await openDataSection(page);
  await panel(page).getByTestId('backup-restore').click();
  await expect(page.getByTestId('backup-confirmation')).toHaveCount(0);
  await page.getByTestId('backup-passphrase').fill('secret');
  await page.getByTestId('backup-passphrase-submit').click();
  const id = '00000000-0000-4000-8000-000000000001';
  await expect(panel(page).getByTestId('backup-phase')).toHaveAttribute('data-phase', 'inventory');
  expect((await backupCalls(page)).find(([c]) => c === 'orvel_restore_prepare')![1]).toEqual({ passphrase: 'secret' });

  // A wrong passphrase surfaces as the archive text.
  await setStatus(page, status({ operation_id: id, kind: 'restore', phase: 'failed', error_code: 'archive_authentication_failed' }));
  await expect(panel(page).getByTestId('backup-error')).toContainText('The archive could not be authenticated');
  await panel(page).getByTestId('backup-restore').click();
  await page.getByTestId('backup-passphrase').fill('secret');
  await page.getByTestId('backup-passphrase-submit').click();
  const id2 = '00000000-0000-4000-8000-000000000002';
  await expect(panel(page).getByTestId('backup-phase')).toHaveAttribute('data-phase', 'inventory');

  const prepared = status({ operation_id: id2, kind: 'restore', phase: 'prepared', cipher_digest: DIGEST, preview: RESTORE_PREVIEW });
  await setStatus(page, prepared);
  const block = panel(page).getByTestId('backup-prepared');
  await expect(block).toContainText('Created with Orvel 0.4.0 (archive format 1)');
  await expect(block).toContainText('Managed vault: managed-vault');
  await expect(block).toContainText('Model providers, Calendar subscriptions');
  await expect(block).toContainText('Applying replaces all active Orvel data');

  await block.getByTestId('backup-apply').click();
  const ask = page.getByRole('alertdialog');
  await expect(ask).toContainText('Apply this verified snapshot?');
  await ask.getByRole('button', { name: 'Apply snapshot' }).click();
  // The panel's answer holds the page at once, before any poll.
  await expect(gate(page).getByTestId('backup-gate-phase')).toHaveText('Applying snapshot');
  expect((await backupCalls(page)).find(([c]) => c === 'orvel_restore_apply')![1]).toEqual({
    operationId: id2,
    cipherDigest: DIGEST,
    generation: 2,
    locale: 'en',
  });

  await setStatus(page, { ...prepared, phase: 'recovery_halt', error_code: 'worker_failed' });
  await expect(gate(page).getByTestId('backup-gate-title')).toHaveText('Restore paused');
  await page.reload();
  await expect(gate(page).getByTestId('backup-gate-title')).toHaveText('Restore paused');
  await expect(gate(page)).toContainText('Normal app startup and background actions remain blocked.');
  await expect(gate(page).getByTestId('backup-gate-error')).toBeVisible();
  await expect(page.getByTestId('shell-root')).toHaveCount(0);
  await page.screenshot({ path: `${ARTIFACTS}/backup-recovery-gate.png`, fullPage: true });

  // Rolling back asks first; "cancel" leaves everything as it was.
  await gate(page).getByTestId('backup-rollback').click();
  await page.getByRole('alertdialog').getByRole('button', { name: 'Cancel' }).click();
  expect((await backupCalls(page)).map(([c]) => c)).not.toContain('orvel_restore_rollback');

  await gate(page).getByTestId('backup-resume').click();
  await expect(gate(page).getByTestId('backup-gate-phase')).toHaveText('Resuming restore');
  expect((await backupCalls(page)).find(([c]) => c === 'orvel_restore_resume')![1]).toEqual({ operationId: id2, generation: 2, locale: 'en' });

  await page.evaluate(() => window.sessionStorage.setItem('qel_auth', JSON.stringify({ token: 'old', user: null })));
  await setStatus(page, { ...prepared, phase: 'complete', error_code: null, result: { ...completed, restore_outcome: 'restored' } });
  await expect(gate(page).getByTestId('backup-gate-title')).toHaveText('Restore complete');
  await gate(page).getByTestId('backup-dismiss').click();
  await expect(page.getByTestId('shell-root')).toBeVisible();
  expect(
    await page.evaluate(() => ({
      view: window.localStorage.getItem('qel.bookmarks.view-mode'),
      tab: window.localStorage.getItem('runek_active_tab'),
      applied: window.localStorage.getItem('qel.backup.applied-operation'),
      acknowledged: window.localStorage.getItem('qel.backup.acknowledged-operation'),
      session: window.sessionStorage.getItem('qel_auth'),
    })),
  ).toEqual({ view: 'list', tab: 'wiki', applied: id2, acknowledged: id2, session: expect.not.stringContaining('old') });

  // The same finished restore no longer holds the page after a reload.
  await page.reload();
  await expect(page.getByTestId('shell-root')).toBeVisible();
  await expect(gate(page)).toHaveCount(0);
});

test('a locked start reads nothing until unlocked; a failed read holds the page until retried', async ({ page, standin }) => {
  await installBackupShell(page, standin, {
    locked: true,
    current: status({ operation_id: OPERATION, kind: 'restore', phase: 'rolled_back', cipher_digest: DIGEST, preview: RESTORE_PREVIEW }),
  });
  await page.goto('/app');
  await expect(page.getByRole('dialog', { name: 'App locked' })).toBeVisible();
  await page.waitForTimeout(1000);
  expect(await backupCalls(page)).toEqual([]);
  await failNext(page, 'orvel_backup_status', 'native_io_failed');
  await page.getByRole('button', { name: 'Unlock' }).click();
  await expect(gate(page).getByTestId('backup-gate-error')).toHaveText('The operation could not be completed. Check the status and try again.');
  // Nothing is known of a restore yet, so nothing is said to be paused.
  await expect(gate(page).getByTestId('backup-gate-title')).toHaveText('Backup');
  await gate(page).getByTestId('backup-gate-retry').click();
  await expect(gate(page).getByTestId('backup-gate-title')).toHaveText('Restore paused');
  await expect(gate(page).getByTestId('backup-gate-phase')).toHaveText('Returned to previous snapshot');
  // After a rollback the user can only go forward again: no second rollback.
  await expect(gate(page).getByTestId('backup-resume')).toBeVisible();
  await expect(gate(page).getByTestId('backup-rollback')).toHaveCount(0);
});

test('a reload shows the start-up screen until the backup status is known, never a paused restore', async ({ page, standin }) => {
  await installBackupShell(page, standin, { holdStatusReads: true });
  await page.goto('/app');
  await expect.poll(async () => (await backupCalls(page)).length).toBeGreaterThan(0);
  await expect(page.getByTestId('startup-screen')).toBeVisible();
  await expect(page.locator('body')).not.toContainText('paused');
  await expect(gate(page)).toHaveCount(0);
  await releaseStatusReads(page);
  await expect(page.getByTestId('shell-root')).toBeVisible();
});

test('changing the app lock keeps the settings page while the owner prompt refuses status reads', async ({ page, standin }) => {
  await installBackupShell(page, standin);
  await page.goto('/app');
  await expect(page.getByTestId('shell-root')).toBeVisible();
  await page.getByTestId('navigation-rail').locator('button[data-area="settings"]').click();
  await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: 'App lock' }).click();
  const section = page.getByRole('region', { name: 'App lock' });
  const delay = section.getByRole('combobox', { name: 'Lock after leaving the app' });
  await delay.selectOption('1');

  // The prompt stays open over several reads of the gate, each refused.
  const refusedReads = async () => {
    const calls = await allCalls(page);
    const asked = calls.findIndex(([c]) => c === 'app_lock_configure');
    return asked < 0 ? 0 : calls.slice(asked).filter(([c]) => c === 'orvel_backup_status').length;
  };
  await expect.poll(refusedReads, { timeout: 20_000 }).toBeGreaterThanOrEqual(2);
  await expect(gate(page)).toHaveCount(0);
  await expect(section).toBeVisible();

  await answerPrompt(page);
  await expect(delay).toHaveValue('1');
  await expect(delay).toBeEnabled();
  await expect(gate(page)).toHaveCount(0);
});

test('a failed first read of the panel shows the error with a retry, which reads the inventory again', async ({ page, standin }) => {
  await installBackupShell(page, standin);
  await page.goto('/app');
  await failNext(page, 'orvel_backup_inventory', 'native_io_failed');
  await openDataSection(page);
  await expect(panel(page).getByTestId('backup-error')).toHaveText('The operation could not be completed. Check the status and try again.');
  await expect(panel(page).getByTestId('backup-size')).toHaveCount(0);
  await panel(page).getByTestId('backup-retry').click();
  await expect(panel(page).getByTestId('backup-size')).toHaveText('56.78 MB in 1,234 files');
  await expect(panel(page).getByTestId('backup-error')).toHaveCount(0);
  await expect(panel(page).getByTestId('backup-retry')).toHaveCount(0);
  await expect(panel(page).getByTestId('backup-create')).toBeEnabled();
  expect((await backupCalls(page)).map(([c]) => c).filter((c) => c === 'orvel_backup_inventory')).toHaveLength(2);
});
