// The backup panel: the whole content of the settings section "data".
//
// Flow and test ids (kept stable for tests that drive the panel):
// - section "backup-panel"; "backup-unavailable" outside the main window of the desktop shell;
//   "backup-loading" while the status and the inventory are read; "backup-error" (the error line)
//   and "backup-retry" after a failure; "backup-last-failed" with "backup-hide-last-failed".
// - Idle: "backup-create" (enabled once the inventory preview is loaded) and "backup-restore" each
//   open the passphrase dialog "backup-passphrase-dialog" with "backup-passphrase",
//   "backup-confirmation" (backup only) and "backup-passphrase-submit"; submitting closes it and
//   the native file dialog follows (save for a backup, open for a restore).
// - While an operation runs: "backup-phase" (data-phase holds the phase), "backup-cancel";
//   in "waiting" the block "backup-waiting" with "backup-wait".
// - A verified restore ("prepared"): block "backup-prepared" with "backup-apply", which asks in the
//   confirmation dialog (role alertdialog, confirm button labelled with the apply text). From
//   "applying" on, the recovery gate holds the whole page until the restore is acknowledged.
// - "backup-last-success" with "backup-reveal" (shows the archive in the file manager).
// While a backup takes its snapshot the recovery gate holds the page; the settings page comes back
// on its first section, and the panel picks the running operation up again when reopened.
import * as Dialog from '@radix-ui/react-dialog';
import { useQuery } from '@tanstack/react-query';
import { useCallback, useEffect, useId, useRef, useState, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { useConfirm } from '../../lib/confirm/useConfirm';
import { Button } from '../../lib/ui/button';
import {
  BACKUP_STATUS_EVENT,
  backupCancel,
  backupCreate,
  backupInventory,
  backupReveal,
  backupStatus,
  backupWait,
  nativeBackupAvailable,
  restoreApply,
  restorePrepare,
} from './backupBridge';
import { backupErrorKey, errorCode } from './errors';
import { formatCount, formatDate, formatMegabytes, writerCategory } from './format';
import { PreviewDetails } from './PreviewDetails';
import type { BackupKind, BackupPhase, BackupPreview, BackupStatus, LastSuccessfulBackup } from './status';

const POLL_MS = 750;
const ENDED: ReadonlySet<BackupPhase> = new Set(['complete', 'failed', 'cancelled']);
const AT_REST: ReadonlySet<BackupPhase> = new Set(['inventory', 'complete', 'failed', 'cancelled']);
const NEEDS_INVENTORY: ReadonlySet<BackupPhase> = new Set(['inventory', 'failed', 'cancelled']);
const CANCELLABLE: ReadonlySet<BackupPhase> = new Set(['inventory', 'waiting', 'snapshot', 'encrypting', 'verifying', 'publishing', 'prepared']);
// Phases whose status error names why the operation stopped where it is.
const SHOWS_STATUS_ERROR: ReadonlySet<BackupPhase> = new Set(['failed', 'cancelled', 'prepared']);

interface ShownError {
  code: string;
  kind: BackupKind | null;
}

type DialogKind = 'create' | 'restore';

/** What the panel opens on: the operation to follow, if any, and the inventory's preview. */
interface Overview {
  status: BackupStatus | null;
  tracked: string | null;
  preview: BackupPreview | null;
  lastFailed: ShownError | null;
}

/** A failed overview read, with the kind of operation it was about when that was known. */
class OverviewError extends Error {
  constructor(
    readonly failure: unknown,
    readonly kind: BackupKind | null,
  ) {
    super('backup overview failed');
  }
}

async function loadOverview(): Promise<Overview> {
  let kind: BackupKind | null = null;
  try {
    const found = await backupStatus();
    kind = found?.kind ?? null;
    let shown = found;
    let follow = found?.operation_id ?? null;
    let preview = found?.preview ?? null;
    let lastFailed: ShownError | null = null;
    const finishedBackup = found?.phase === 'complete' && found.kind === 'backup';
    if (!found || NEEDS_INVENTORY.has(found.phase) || finishedBackup) {
      kind = 'backup';
      const inventory = await backupInventory();
      if (inventory.error_code || !inventory.preview) throw new Error(inventory.error_code ?? 'invalid_status');
      preview = inventory.preview;
      if (found?.phase === 'failed') lastFailed = { code: found.error_code ?? '', kind: found.kind };
      if (!found || NEEDS_INVENTORY.has(found.phase)) {
        shown = inventory;
        follow = null;
      }
    }
    return { status: shown, tracked: follow, preview, lastFailed };
  } catch (failure) {
    throw new OverviewError(failure, kind);
  }
}

export function BackupPanel() {
  const { t } = useTranslation();
  if (!nativeBackupAvailable()) {
    return (
      <section
        aria-label={t('backup.title')}
        data-testid="backup-panel"
        className="flex flex-col gap-3 rounded-xl border border-[hsl(var(--border))] bg-[hsl(var(--card))] p-4"
      >
        <h2 className="text-base font-semibold">{t('backup.title')}</h2>
        <p data-testid="backup-unavailable" className="text-sm">
          {t('backup.unavailable')}
        </p>
      </section>
    );
  }
  return <NativeBackupPanel />;
}

function NativeBackupPanel() {
  const { t, i18n } = useTranslation();
  const language = i18n.language;
  const { confirm, confirmDialog } = useConfirm();
  const [status, setStatus] = useState<BackupStatus | null>(null);
  const [inventoryPreview, setInventoryPreview] = useState<BackupPreview | null>(null);
  const [tracked, setTracked] = useState<string | null>(null);
  const [error, setError] = useState<ShownError | null>(null);
  const [lastFailed, setLastFailed] = useState<ShownError | null>(null);
  const [busy, setBusy] = useState(false);
  const [dialog, setDialog] = useState<DialogKind | null>(null);
  const [passphrase, setPassphrase] = useState('');
  const [confirmation, setConfirmation] = useState('');
  const mounted = useRef(true);
  const passphraseId = useId();
  const confirmationId = useId();

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const clearSecrets = useCallback(() => {
    setPassphrase('');
    setConfirmation('');
  }, []);

  // Every read is a new answer, so each one (the first and each retry) resets what the panel follows.
  const overview = useQuery({
    queryKey: ['backup', 'overview'],
    queryFn: loadOverview,
    retry: false,
    refetchOnWindowFocus: false,
    gcTime: 0,
    structuralSharing: false,
  });
  const loading = overview.isFetching;
  const [seenAnswer, setSeenAnswer] = useState<Overview | undefined>(undefined);
  if (overview.data && overview.data !== seenAnswer) {
    const answer = overview.data;
    setSeenAnswer(answer);
    setStatus(answer.status);
    setTracked(answer.tracked);
    setInventoryPreview(answer.preview);
    if (answer.lastFailed) setLastFailed(answer.lastFailed);
  }
  const [seenFailure, setSeenFailure] = useState<Error | null>(null);
  if (overview.error && overview.error !== seenFailure) {
    setSeenFailure(overview.error);
    const { failure, kind } = overview.error instanceof OverviewError ? overview.error : { failure: overview.error, kind: null };
    setError({ code: errorCode(failure), kind });
  }
  const { refetch } = overview;
  const load = useCallback(() => {
    setError(null);
    void refetch();
  }, [refetch]);

  const trackedShown = tracked !== null && status?.operation_id === tracked;
  const idle = (!trackedShown || ENDED.has(status!.phase)) && (!status || AT_REST.has(status.phase));
  const ownRunning = !idle;
  const pollPhasePrepared = status?.phase === 'prepared';

  useEffect(() => {
    if (idle) clearSecrets();
  }, [idle, clearSecrets]);

  // Follows the tracked operation until it comes to rest; a prepared restore waits for the user.
  useEffect(() => {
    if (loading || idle || tracked === null || pollPhasePrepared) return;
    let active = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = async () => {
      try {
        const answer = await backupStatus(tracked);
        if (!active) return;
        if (answer) setStatus(answer);
        setError(null);
      } catch (failure) {
        if (!active) return;
        setError({ code: errorCode(failure), kind: status?.kind ?? null });
      }
      if (active) timer = setTimeout(() => void poll(), POLL_MS);
    };
    void poll();
    return () => {
      active = false;
      if (timer) clearTimeout(timer);
    };
    // The poll restarts only when what it follows changes, not with every answer.
    // eslint-disable-next-line react-hooks/exhaustive-deps -- see above
  }, [loading, idle, tracked, pollPhasePrepared]);

  const act = useCallback(
    async (kind: BackupKind, action: () => Promise<BackupStatus | null | void>) => {
      setBusy(true);
      setError(null);
      try {
        const answer = await action();
        if (!mounted.current) return;
        if (answer) {
          setStatus(answer);
          setTracked(answer.operation_id);
          window.dispatchEvent(new CustomEvent(BACKUP_STATUS_EVENT, { detail: answer }));
        }
      } catch (failure) {
        if (mounted.current) setError({ code: errorCode(failure), kind });
      } finally {
        if (mounted.current) {
          clearSecrets();
          setBusy(false);
        }
      }
    },
    [clearSecrets],
  );

  const openDialog = (kind: DialogKind) => {
    clearSecrets();
    setDialog(kind);
  };

  const forBackup = dialog === 'create';
  const submittable = passphrase.length > 0 && (!forBackup || passphrase === confirmation);
  const showMismatch = !submittable && (passphrase.length > 0 || confirmation.length > 0);

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (!submittable || busy) return;
    const secret = passphrase;
    const repeated = confirmation;
    setDialog(null);
    clearSecrets();
    setLastFailed(null);
    if (forBackup) void act('backup', () => backupCreate(secret, repeated));
    else void act('restore', () => restorePrepare(secret));
  };

  const apply = async () => {
    if (!status) return;
    const target = status;
    const yes = await confirm(t('backup.confirm'), { destructive: true, confirmLabel: t('backup.apply') });
    if (!yes) return;
    await act('restore', () => restoreApply(target, language));
  };

  const phase = status?.phase ?? null;
  const statusError: ShownError | null =
    status && status.error_code && SHOWS_STATUS_ERROR.has(status.phase) ? { code: status.error_code, kind: status.kind } : null;
  const shownError = error ?? statusError;
  const errorText = (e: ShownError) => t(`backup.errors.${backupErrorKey(e.code, e.kind ?? 'backup')}`);
  const finishedBackup = status?.phase === 'complete' && status.kind === 'backup' && status.result ? status : null;
  const success: LastSuccessfulBackup | null =
    status?.last_successful_backup ??
    (finishedBackup && finishedBackup.result
      ? {
          operation_id: finishedBackup.operation_id,
          cipher_digest: finishedBackup.cipher_digest ?? '',
          completed_at: finishedBackup.result.completed_at,
          completed_files: finishedBackup.result.completed_files,
          completed_bytes: finishedBackup.result.completed_bytes,
        }
      : null);
  const detailsKind: BackupKind = status?.kind === 'restore' ? 'restore' : 'backup';
  const detailsPreview = status?.kind === 'restore' ? status.preview : (status?.preview ?? inventoryPreview);
  const blockers = status?.preview?.blockers;
  const showPhase = !!status && (ownRunning || status.phase !== 'inventory');
  const showCancel = !!status && phase !== null && CANCELLABLE.has(phase) && (ownRunning || phase !== 'inventory');

  return (
    <section
      aria-label={t('backup.title')}
      aria-busy={loading || busy || undefined}
      data-testid="backup-panel"
      data-idle={idle ? 'true' : 'false'}
      className="flex flex-col gap-4 rounded-xl border border-[hsl(var(--border))] bg-[hsl(var(--card))] p-4"
    >
      <div>
        <h2 className="text-base font-semibold">{t('backup.title')}</h2>
        <p className="text-sm text-[hsl(var(--muted-foreground))]">{t('backup.description')}</p>
      </div>

      {loading ? (
        <p data-testid="backup-loading" role="status" className="text-sm">
          {t('backup.loading')}
        </p>
      ) : null}

      {showPhase && status ? (
        <p data-testid="backup-phase" data-phase={status.phase} role="status" className="text-sm font-medium">
          {t(`backup.phases.${status.phase}`)}
        </p>
      ) : null}

      {shownError ? (
        <p data-testid="backup-error" role="alert" className="text-sm text-[hsl(var(--destructive))]">
          {errorText(shownError)}
        </p>
      ) : lastFailed ? (
        <div data-testid="backup-last-failed" className="flex items-center justify-between gap-2 text-sm">
          <span>{t('backup.lastFailed', { reason: errorText(lastFailed) })}</span>
          <Button variant="ghost" size="sm" data-testid="backup-hide-last-failed" onClick={() => setLastFailed(null)}>
            {t('backup.hideLastFailed')}
          </Button>
        </div>
      ) : null}

      {phase === 'waiting' && status ? (
        <div data-testid="backup-waiting" className="flex flex-col gap-1 text-sm">
          <p>{t('backup.waitingHelp')}</p>
          {blockers ? (
            <>
              <p data-testid="backup-writers">
                {t('backup.writers', {
                  formattedCount: formatCount(blockers.native.native_writers + (blockers.backend_count ?? 0), language),
                })}
              </p>
              <p>{t('backup.ulkoWriters', { formattedCount: formatCount(blockers.native.ulko_sessions, language) })}</p>
              {Object.entries(blockers.backend ?? {})
                .filter(([, n]) => n > 0)
                .map(([key, n]) => (
                  <p key={key} data-testid="backup-writer-category">
                    {t(`backup.writerCategories.${writerCategory(key)}`)}: {t('backup.writers', { formattedCount: formatCount(n, language) })}
                  </p>
                ))}
              {blockers.wait_confirmation_required ? <p>{t('backup.waitExpired')}</p> : null}
            </>
          ) : null}
          <div>
            <Button
              variant="outline"
              size="sm"
              data-testid="backup-wait"
              disabled={busy || !blockers?.wait_confirmation_required}
              onClick={() => void act(status.kind, () => backupWait(status.operation_id))}
            >
              {t('backup.wait')}
            </Button>
          </div>
        </div>
      ) : null}

      {phase === 'prepared' && status ? (
        <div data-testid="backup-prepared" className="flex flex-col gap-2">
          <h3 className="text-sm font-semibold">{t('backup.preview')}</h3>
          {status.preview ? <PreviewDetails preview={status.preview} kind="restore" /> : null}
          <div>
            <Button variant="destructive" data-testid="backup-apply" disabled={busy} onClick={() => void apply()}>
              {t('backup.apply')}
            </Button>
          </div>
        </div>
      ) : detailsPreview && !loading ? (
        <PreviewDetails preview={detailsPreview} kind={detailsKind} />
      ) : null}

      {success ? (
        <div data-testid="backup-last-success" className="flex flex-col gap-1 rounded-lg border border-[hsl(var(--border))] p-3 text-sm">
          <h3 className="font-semibold">{t('backup.lastSuccess')}</h3>
          {finishedBackup && trackedShown ? <p>{t('backup.success')}</p> : null}
          <p>{t('backup.completedAt', { formattedDate: formatDate(success.completed_at, language) })}</p>
          <p>
            {t('backup.size', {
              formattedBytes: formatMegabytes(success.completed_bytes, language),
              formattedFiles: formatCount(success.completed_files, language),
            })}
          </p>
          <div>
            <Button
              variant="outline"
              size="sm"
              data-testid="backup-reveal"
              disabled={busy}
              onClick={() => void act('backup', () => backupReveal(success.operation_id))}
            >
              {t('backup.finder')}
            </Button>
          </div>
        </div>
      ) : null}

      <div className="flex flex-wrap gap-2">
        {idle && !loading ? (
          <>
            <Button data-testid="backup-create" disabled={busy || !inventoryPreview} onClick={() => openDialog('create')}>
              {t('backup.create')}
            </Button>
            <Button variant="outline" data-testid="backup-restore" disabled={busy} onClick={() => openDialog('restore')}>
              {t('backup.restore')}
            </Button>
          </>
        ) : null}
        {showCancel && status ? (
          <Button variant="outline" data-testid="backup-cancel" disabled={busy} onClick={() => void act(status.kind, () => backupCancel(status.operation_id))}>
            {t('backup.cancel')}
          </Button>
        ) : null}
        {shownError && !loading ? (
          <Button variant="outline" data-testid="backup-retry" disabled={busy} onClick={load}>
            {t('backup.retry')}
          </Button>
        ) : null}
        {busy ? (
          <span role="status" className="self-center text-sm text-[hsl(var(--muted-foreground))]">
            {t('backup.busy')}
          </span>
        ) : null}
      </div>

      <Dialog.Root
        open={dialog !== null}
        onOpenChange={(open) => {
          if (!open) {
            setDialog(null);
            clearSecrets();
          }
        }}
      >
        <Dialog.Portal>
          <Dialog.Overlay className="fixed inset-0 z-40 bg-black/40" />
          <Dialog.Content
            data-testid="backup-passphrase-dialog"
            className="fixed left-1/2 top-1/2 z-50 flex w-[min(28rem,92vw)] -translate-x-1/2 -translate-y-1/2 flex-col gap-4 rounded-xl border border-[hsl(var(--border))] bg-[hsl(var(--popover))] p-5 text-[hsl(var(--popover-foreground))] shadow-xl"
          >
            <Dialog.Title className="text-lg font-semibold">{t(forBackup ? 'backup.create' : 'backup.restore')}</Dialog.Title>
            <Dialog.Description className="text-sm text-[hsl(var(--muted-foreground))]">{t('backup.lossWarning')}</Dialog.Description>
            <form className="flex flex-col gap-3" onSubmit={submit}>
              <label htmlFor={passphraseId} className="flex flex-col gap-1 text-sm font-medium">
                {t('backup.passphrase')}
                <input
                  id={passphraseId}
                  type="password"
                  autoComplete="new-password"
                  data-testid="backup-passphrase"
                  value={passphrase}
                  onChange={(event) => setPassphrase(event.currentTarget.value)}
                  className="rounded-md border border-[hsl(var(--border))] bg-transparent px-2 py-1 font-normal"
                />
              </label>
              {forBackup ? (
                <label htmlFor={confirmationId} className="flex flex-col gap-1 text-sm font-medium">
                  {t('backup.confirmation')}
                  <input
                    id={confirmationId}
                    type="password"
                    autoComplete="new-password"
                    data-testid="backup-confirmation"
                    value={confirmation}
                    onChange={(event) => setConfirmation(event.currentTarget.value)}
                    className="rounded-md border border-[hsl(var(--border))] bg-transparent px-2 py-1 font-normal"
                  />
                </label>
              ) : null}
              {showMismatch ? (
                <p data-testid="backup-passphrase-error" className="text-sm text-[hsl(var(--destructive))]">
                  {t('backup.errors.passphrase')}
                </p>
              ) : null}
              <div className="flex justify-end gap-2">
                <Dialog.Close asChild>
                  <Button type="button" variant="ghost">
                    {t('backup.cancel')}
                  </Button>
                </Dialog.Close>
                <Button type="submit" data-testid="backup-passphrase-submit" disabled={!submittable || busy}>
                  {t(forBackup ? 'backup.chooseBackup' : 'backup.chooseRestore')}
                </Button>
              </div>
            </form>
          </Dialog.Content>
        </Dialog.Portal>
      </Dialog.Root>
      {confirmDialog}
    </section>
  );
}
