// Holds the whole front end while a backup or restore owns the local service, while a restore is
// halted and until a finished restore has been acknowledged.
//
// A page the gate has let through stays mounted behind the hold, so the user finds it as they left
// it; a status read that fails never takes it away.
//
// Test ids: "backup-recovery-gate" (the full-page hold), "backup-gate-title", "backup-gate-loading",
// "backup-gate-phase" (data-phase), "backup-gate-error", "backup-resume", "backup-rollback" (asks in
// the confirmation dialog first), "backup-dismiss", "backup-gate-retry", "backup-gate-content" (the
// wrapper of the page let through).
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { isDesktopShell } from '../../lib/desktop';
import { useConfirm } from '../../lib/confirm/useConfirm';
import { Button } from '../../lib/ui/button';
import { BACKUP_STATUS_EVENT, backupStatus, nativeBackupAvailable, restoreResume, restoreRollback } from './backupBridge';
import { backupErrorKey, errorCode } from './errors';
import { PreviewDetails } from './PreviewDetails';
import { isFinishedRestore, validateBackupStatus, type BackupPhase, type BackupStatus } from './status';
import { applyRestoredUiPreferences } from './uiPreferences';

export const ACKNOWLEDGED_OPERATION_KEY = 'qel.backup.acknowledged-operation';

const POLL_MS = 750;
const HOLDING: ReadonlySet<BackupPhase> = new Set(['snapshot', 'restarting', 'applying', 'recovery_halt', 'resuming', 'rolled_back']);
const SHOWS_STATUS_ERROR: ReadonlySet<BackupPhase> = new Set(['recovery_halt', 'rolled_back', 'failed']);

export interface BackupRecoveryGateProps {
  children: ReactNode;
  companionSurface: boolean;
  /** Called when the user acknowledged a finished restore, before the page is released. */
  onRecovered: () => void;
  /** The app lock hides the page (locked, or its state not read yet): nothing is read meanwhile. */
  appLockHolds?: boolean;
  /** Shown until the first status is known; nothing of a restore is said before then. */
  startup?: ReactNode;
}

export function BackupRecoveryGate({ children, companionSurface, onRecovered, appLockHolds = false, startup }: BackupRecoveryGateProps) {
  const active = !companionSurface && (nativeBackupAvailable() || isDesktopShell());
  if (!active) return <>{children}</>;
  return (
    <ActiveGate onRecovered={onRecovered} appLockHolds={appLockHolds} startup={startup}>
      {children}
    </ActiveGate>
  );
}

function storedAcknowledgement(): string | null {
  try {
    return window.localStorage.getItem(ACKNOWLEDGED_OPERATION_KEY);
  } catch {
    return null;
  }
}

interface ActiveGateProps {
  children: ReactNode;
  onRecovered: () => void;
  appLockHolds: boolean;
  startup: ReactNode;
}

function ActiveGate({ children, onRecovered, appLockHolds, startup }: ActiveGateProps) {
  const { t, i18n } = useTranslation();
  const { confirm, confirmDialog } = useConfirm();
  const [status, setStatus] = useState<BackupStatus | null>(null);
  const [ready, setReady] = useState(false);
  const [answered, setAnswered] = useState(false);
  const [pollError, setPollError] = useState<string | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [acknowledged, setAcknowledged] = useState<string | null>(storedAcknowledgement);
  // Bumped by every status that is newer than a poll in flight, so that poll's answer is dropped.
  const version = useRef(0);
  const actionRunning = useRef(false);
  const mounted = useRef(true);
  // Set once the page has been let through; from then on it is only hidden, never taken down.
  const letThrough = useRef(false);
  // A new page after an acknowledged restore: nothing of the data or session before it is kept.
  const [pageKey, setPageKey] = useState(0);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const take = useCallback((next: BackupStatus | null) => {
    version.current += 1;
    setStatus(next);
    setReady(true);
    setAnswered(true);
    setPollError(null);
  }, []);

  useEffect(() => {
    if (appLockHolds || pollError !== null) return;
    let running = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const later = () => {
      if (running) timer = setTimeout(() => void tick(), POLL_MS);
    };
    const tick = async () => {
      if (actionRunning.current) return later();
      const asked = version.current;
      try {
        const answer = await backupStatus();
        if (!running || version.current !== asked) return later();
        // An unchanged answer keeps the old object, so the page below is not rendered again.
        setStatus((before) => (JSON.stringify(before) === JSON.stringify(answer) ? before : answer));
        setReady(true);
        setAnswered(true);
      } catch (failure) {
        // A page already let through stays: a read refused while the app lock asks for the
        // owner, or one that failed, says nothing new about a restore. The next read tells.
        if (!running || version.current !== asked || letThrough.current) return later();
        setPollError(errorCode(failure));
        setReady(false);
        setAnswered(true);
        return;
      }
      later();
    };
    void tick();
    return () => {
      running = false;
      if (timer) clearTimeout(timer);
    };
  }, [appLockHolds, pollError]);

  // The panel announces every status its actions answered; an apply must hold the page at once.
  useEffect(() => {
    const heard = (event: Event) => {
      const detail = (event as CustomEvent<unknown>).detail;
      try {
        take(validateBackupStatus(detail));
      } catch {
        // Not a status: the next poll tells.
      }
    };
    window.addEventListener(BACKUP_STATUS_EVENT, heard);
    return () => window.removeEventListener(BACKUP_STATUS_EVENT, heard);
  }, [take]);

  const finished = isFinishedRestore(status);
  const isAcknowledged = finished && status.operation_id === acknowledged;
  const passes = ready && !(status && HOLDING.has(status.phase)) && (!finished || isAcknowledged);
  if (passes) letThrough.current = true;

  const runAction = useCallback(
    async (call: () => Promise<BackupStatus>) => {
      actionRunning.current = true;
      setBusy(true);
      setActionError(null);
      try {
        const answer = await call();
        if (mounted.current) take(answer);
      } catch (failure) {
        if (mounted.current) setActionError(errorCode(failure));
      } finally {
        actionRunning.current = false;
        if (mounted.current) setBusy(false);
      }
    },
    [take],
  );

  const resume = () => {
    if (status) void runAction(() => restoreResume(status, i18n.language));
  };

  const rollback = async () => {
    if (!status) return;
    const target = status;
    const yes = await confirm(t('backup.rollbackConfirm'), { destructive: true, confirmLabel: t('backup.rollback') });
    if (yes) await runAction(() => restoreRollback(target, i18n.language));
  };

  const dismiss = () => {
    if (!finished) return;
    setActionError(null);
    try {
      applyRestoredUiPreferences(status);
      window.localStorage.setItem(ACKNOWLEDGED_OPERATION_KEY, status.operation_id);
      onRecovered();
      setAcknowledged(status.operation_id);
      setPageKey((key) => key + 1);
    } catch (failure) {
      setActionError(errorCode(failure));
    }
  };

  const retry = () => {
    setActionError(null);
    setPollError(null);
  };

  // The same element in every state, so hiding the page never mounts it again.
  const page = letThrough.current ? (
    <div
      key={pageKey}
      data-testid="backup-gate-content"
      style={{ display: passes ? 'contents' : 'none' }}
      inert={!passes || undefined}
      aria-hidden={!passes || undefined}
    >
      {children}
    </div>
  ) : null;

  // While the app lock holds the page nothing is read; a page already let through stays mounted
  // behind the lock so its unsaved state survives an auto-lock.
  let overlay: ReactNode;
  if (appLockHolds || passes) overlay = null;
  // Until the first status is known nothing is said about a restore.
  else if (!answered) overlay = startup ?? <StartupPlaceholder />;
  else {
    const rolledBack = status?.phase === 'rolled_back' || (finished && status.result.restore_outcome === 'rolled_back');
    let title: string;
    if (finished) title = t(status.result.restore_outcome === 'rolled_back' ? 'backup.rolledBack' : 'backup.restored');
    else if (status?.kind === 'backup') title = t('backup.backupHeld');
    else if (status) title = t('backup.recovery');
    else title = t('backup.title');

    const statusError = status?.error_code && SHOWS_STATUS_ERROR.has(status.phase) ? status.error_code : null;
    const shownError = actionError ?? pollError ?? statusError;
    const halted = status?.phase === 'recovery_halt' || status?.phase === 'rolled_back';

    overlay = (
      <main
        data-testid="backup-recovery-gate"
        aria-busy={busy || undefined}
        className="fixed inset-0 z-40 flex flex-col items-center overflow-y-auto bg-[hsl(var(--background))] p-6 text-[hsl(var(--foreground))]"
      >
        <div className="my-auto flex w-full max-w-xl flex-col gap-4">
          <h1 data-testid="backup-gate-title" className="text-xl font-semibold">
            {title}
          </h1>
          {status ? (
            <p data-testid="backup-gate-phase" data-phase={status.phase} role="status" className="text-sm font-medium">
              {t(`backup.phases.${status.phase}`)}
            </p>
          ) : null}
          {shownError ? (
            <p data-testid="backup-gate-error" role="alert" className="text-sm text-[hsl(var(--destructive))]">
              {t(`backup.errors.${backupErrorKey(shownError, status?.kind ?? null)}`)}
            </p>
          ) : null}
          {status?.kind === 'restore' && !rolledBack && status.preview ? <PreviewDetails preview={status.preview} kind="restore" /> : null}
          {halted ? <p className="text-sm">{t('backup.recoveryHelp')}</p> : null}
          <div className="flex flex-wrap gap-2">
            {halted ? (
              <Button data-testid="backup-resume" disabled={busy} onClick={resume}>
                {t('backup.resume')}
              </Button>
            ) : null}
            {status?.phase === 'recovery_halt' ? (
              <Button variant="destructive" data-testid="backup-rollback" disabled={busy} onClick={() => void rollback()}>
                {t('backup.rollback')}
              </Button>
            ) : null}
            {finished ? (
              <Button data-testid="backup-dismiss" disabled={busy} onClick={dismiss}>
                {t('backup.dismiss')}
              </Button>
            ) : null}
            {!ready && pollError !== null ? (
              <Button variant="outline" data-testid="backup-gate-retry" onClick={retry}>
                {t('backup.retry')}
              </Button>
            ) : null}
          </div>
        </div>
        {confirmDialog}
      </main>
    );
  }

  return (
    <>
      {page}
      {overlay}
    </>
  );
}

/** The neutral screen while the first status is read, when the shell gives none of its own. */
function StartupPlaceholder() {
  const { t } = useTranslation();
  return (
    <main aria-busy className="fixed inset-0 z-40 flex items-center justify-center bg-[hsl(var(--background))] p-6 text-[hsl(var(--foreground))]">
      <p data-testid="backup-gate-loading" role="status" className="text-sm">
        {t('backup.loading')}
      </p>
    </main>
  );
}
