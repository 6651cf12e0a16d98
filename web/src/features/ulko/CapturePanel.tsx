// The capture view: speech model, recording notice, the running task and the sessions that need the
// user, driven by the native Ulko commands and their status broadcast.
import { Loader2, Mic, RefreshCw, RotateCcw, Square, Trash2 } from 'lucide-react';
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { useConfirm } from '../../lib/confirm/useConfirm';
import { ulkoErrorText } from '../../lib/errors/errorCodes';
import { apiPost } from '../../lib/service';
import { useShellContext } from '../../lib/shell/context';
import { cn } from '../../lib/ui/cn';
import {
  anyTranscribing,
  canStart,
  downloadPercent,
  isCaptureActive,
  offersRetry,
  onUlkoStatus,
  recoveryStatusKey,
  TranscriptTakeOver,
  ulkoCommand,
  type RecoverySession,
  type UlkoCommand,
  type UlkoStatus,
} from './status';

export interface CapturePanelProps {
  /** Told whenever leaving the area could lose a recording or a transcript. */
  onActivityChange: (active: boolean) => void;
  /** Told after the service picked up a finished transcript. */
  onDocumentsChanged: () => void;
  footer?: ReactNode;
}

type Action = 'status' | 'model' | 'consent' | 'start' | 'stop' | 'retry';

const BUTTON = 'inline-flex items-center justify-center gap-2 rounded-md px-3 py-2 text-sm font-medium disabled:cursor-not-allowed disabled:opacity-50';
const PRIMARY = `${BUTTON} bg-[hsl(var(--primary))] text-[hsl(var(--primary-foreground))] hover:opacity-90`;
const SECONDARY = `${BUTTON} border border-[hsl(var(--border))] hover:bg-[hsl(var(--accent))]`;

function Spinner() {
  return <Loader2 className="h-4 w-4 animate-spin" aria-hidden />;
}

export function sessionLabel(entry: RecoverySession, language: string, t: (key: string, options?: Record<string, unknown>) => string): string {
  const date = new Date(entry.started_at * 1000);
  const formattedDate =
    entry.started_at > 0 && Number.isFinite(date.getTime())
      ? new Intl.DateTimeFormat(language, { dateStyle: 'short', timeStyle: 'short' }).format(date)
      : t('shell.ulko.capture.recovery.unknownDate');
  return t('shell.ulko.capture.recovery.session', { formattedDate, sessionId: entry.session_id.slice(-8) });
}

export function CapturePanel({ onActivityChange, onDocumentsChanged, footer }: CapturePanelProps) {
  const { t, i18n } = useTranslation();
  const { productName } = useShellContext();
  const { confirm, confirmDialog } = useConfirm();
  const [status, setStatus] = useState<UlkoStatus | null>(null);
  const [loadFailed, setLoadFailed] = useState(false);
  const [action, setAction] = useState<Action | null>(null);
  const [rowBusy, setRowBusy] = useState<string | null>(null);
  const [requestFailed, setRequestFailed] = useState(false);
  const [takeOverFailed, setTakeOverFailed] = useState<string | null>(null);
  const [takingOver, setTakingOver] = useState<string | null>(null);
  const takeOver = useRef(new TranscriptTakeOver());
  const actionRef = useRef(false);
  const rowRef = useRef(false);
  const mounted = useRef(true);
  const language = i18n.language === 'de' ? 'de' : 'en';

  const readStatus = useCallback(async () => {
    try {
      const next = await ulkoCommand('orvel_ulko_status');
      if (!mounted.current) return;
      setStatus(takeOver.current.filter(next));
      setLoadFailed(false);
    } catch {
      if (!mounted.current) return;
      setStatus((current) => {
        if (!current) setLoadFailed(true);
        return current;
      });
    }
  }, []);

  useEffect(() => {
    mounted.current = true;
    let stop: (() => void) | null = null;
    let cancelled = false;
    void onUlkoStatus((next) => {
      if (!cancelled) setStatus(takeOver.current.filter(next));
    }).then(
      (unlisten) => {
        if (cancelled) unlisten();
        else stop = unlisten;
      },
      () => {},
    );
    void readStatus();
    return () => {
      cancelled = true;
      mounted.current = false;
      stop?.();
    };
  }, [readStatus]);

  const active = isCaptureActive(status, takeOverFailed !== null && takingOver === null);
  useEffect(() => {
    onActivityChange(active);
  }, [active, onActivityChange]);
  useEffect(() => () => onActivityChange(false), [onActivityChange]);

  const runTakeOver = useCallback(
    async (id: string) => {
      setTakingOver(id);
      setTakeOverFailed(null);
      try {
        const next = await takeOver.current.run(id, {
          process: async () => {
            await apiPost('/api/ulko/process');
            onDocumentsChanged();
          },
          complete: (sessionId) => ulkoCommand('orvel_ulko_complete_transcript', sessionId),
        });
        if (mounted.current) setStatus(next);
      } catch {
        if (mounted.current) setTakeOverFailed(id);
      } finally {
        if (mounted.current) setTakingOver(null);
      }
    },
    [onDocumentsChanged],
  );

  const nextTakeOver = takeOver.current.next(status);
  useEffect(() => {
    if (nextTakeOver && !takingOver) void runTakeOver(nextTakeOver);
  }, [nextTakeOver, takingOver, runTakeOver]);

  const run = async (name: Action, command: UlkoCommand) => {
    if (actionRef.current) return;
    actionRef.current = true;
    setAction(name);
    setRequestFailed(false);
    try {
      const next = await ulkoCommand(command);
      if (mounted.current) setStatus(takeOver.current.filter(next));
    } catch {
      if (mounted.current) setRequestFailed(true);
      await readStatus();
    } finally {
      actionRef.current = false;
      if (mounted.current) setAction(null);
    }
  };

  const runRow = async (entry: RecoverySession, command: 'orvel_ulko_retry_session' | 'orvel_ulko_discard_session') => {
    if (rowRef.current) return;
    if (command === 'orvel_ulko_discard_session') {
      const session = sessionLabel(entry, language, t);
      const ok = await confirm(t('shell.ulko.capture.recovery.discardConfirm', { session }), {
        confirmLabel: t('shell.ulko.capture.recovery.discard'),
      });
      if (!ok || rowRef.current) return;
    }
    rowRef.current = true;
    setRowBusy(entry.session_id);
    setRequestFailed(false);
    try {
      const next = await ulkoCommand(command, entry.session_id);
      if (mounted.current) setStatus(takeOver.current.filter(next));
    } catch {
      if (mounted.current) setRequestFailed(true);
      await readStatus();
    } finally {
      rowRef.current = false;
      if (mounted.current) setRowBusy(null);
    }
  };

  const frame = (children: ReactNode) => (
    <section className="flex flex-col gap-4 p-4" data-testid="ulko-capture" aria-label={t('shell.ulko.capture.label')}>
      {children}
      {confirmDialog}
      {footer}
    </section>
  );

  if (!status) {
    if (loadFailed) {
      return frame(
        <div className="flex flex-col items-start gap-3" role="alert">
          <p>{t('shell.ulko.capture.errors.unavailable')}</p>
          <button
            type="button"
            className={SECONDARY}
            onClick={() => {
              setLoadFailed(false);
              void readStatus();
            }}
          >
            <RefreshCw className="h-4 w-4" aria-hidden />
            {t('shell.ulko.capture.checkStatus')}
          </button>
        </div>,
      );
    }
    return frame(
      <p className="flex items-center gap-2 text-sm text-[hsl(var(--muted-foreground))]" data-testid="ulko-capture-loading">
        <Spinner />
        {t('shell.ulko.capture.loading')}
      </p>,
    );
  }
  if (!status.supported) {
    return frame(<p data-testid="ulko-capture-unsupported">{t('shell.ulko.capture.unsupported')}</p>);
  }

  const { model, task } = status;
  const busy = action !== null;
  const percent = downloadPercent(model);
  const loadingModel = model.state === 'downloading' || model.state === 'verifying';
  const retry = offersRetry(status);
  const transcribing = anyTranscribing(status);
  const rowsLocked = rowBusy !== null || task.phase === 'recording' || transcribing;
  const pendingTakeOver = status.recovery_sessions.some((entry) => entry.phase === 'transcript_ready');
  const size = new Intl.NumberFormat(language, { maximumFractionDigits: 1 }).format(1.5);

  let errorText: string | null = null;
  if (takeOverFailed) errorText = t('shell.ulko.capture.errors.transcript');
  else if (requestFailed) errorText = t('shell.ulko.capture.errors.request');
  else if (status.error) errorText = ulkoErrorText(t, status.error.code);
  const quiet =
    !pendingTakeOver && task.phase !== 'recording' && !transcribing && !['downloading', 'verifying', 'missing', 'error'].includes(model.state) && !retry;

  let taskLine: string | null = null;
  if (task.phase === 'recording') taskLine = t('shell.ulko.capture.task.recording');
  else if (transcribing) taskLine = t('shell.ulko.capture.task.transcribing');
  else if (pendingTakeOver || task.phase === 'transcript_ready') taskLine = t('shell.ulko.capture.task.importing');

  const spinnerFor = (name: Action) => (action === name ? <Spinner /> : null);

  return frame(
    <>
      <div className="flex flex-col gap-2" data-testid="ulko-model" data-state={model.state}>
        <p className="text-sm font-medium">{t(`shell.ulko.capture.model.${model.state}`)}</p>
        {loadingModel ? (
          <div className="flex items-center gap-2">
            <div
              role="progressbar"
              aria-label={t('shell.ulko.capture.downloadProgress')}
              aria-valuemin={0}
              aria-valuemax={100}
              aria-valuenow={percent ?? undefined}
              className="h-2 flex-1 overflow-hidden rounded-full bg-[hsl(var(--muted))]"
            >
              <div
                className={cn('h-full bg-[hsl(var(--primary))]', percent === null && 'w-1/3 animate-pulse')}
                style={percent === null ? undefined : { width: `${percent}%` }}
              />
            </div>
            <span className="w-12 text-right text-xs tabular-nums" data-testid="ulko-model-percent">
              {percent === null ? '…' : `${percent} %`}
            </span>
          </div>
        ) : null}
        {model.state === 'missing' || model.state === 'error' ? (
          <button type="button" className={`${SECONDARY} self-start`} disabled={busy} onClick={() => void run('model', 'orvel_ulko_prepare_model')}>
            {spinnerFor('model')}
            {model.state === 'error' ? t('shell.ulko.capture.prepareAgain') : t('shell.ulko.capture.download', { size })}
          </button>
        ) : null}
      </div>

      {status.consent_required && model.state === 'ready' ? (
        <div className="flex flex-col gap-2 rounded-lg border border-amber-500/40 bg-amber-500/10 p-3" data-testid="ulko-consent">
          <p className="text-sm">{t('shell.ulko.capture.consent')}</p>
          <button type="button" className={`${SECONDARY} self-start`} disabled={busy} onClick={() => void run('consent', 'orvel_ulko_accept_consent')}>
            {spinnerFor('consent')}
            {t('shell.ulko.capture.consentAccepted')}
          </button>
        </div>
      ) : null}

      {taskLine ? (
        <p className="flex items-center gap-2 text-sm" data-testid="ulko-task" data-phase={task.phase} role="status">
          {task.phase === 'recording' ? <span className="h-2.5 w-2.5 animate-pulse rounded-full bg-red-500" aria-hidden /> : <Spinner />}
          {taskLine}
        </p>
      ) : null}

      {status.recovery_sessions.length > 0 ? (
        <ul className="flex flex-col gap-2" aria-label={t('shell.ulko.capture.recovery.listLabel')} data-testid="ulko-recovery">
          {status.recovery_sessions.map((entry) => {
            const label = sessionLabel(entry, language, t);
            return (
              <li key={entry.session_id} className="flex flex-col gap-2 rounded-lg border border-[hsl(var(--border))] p-3" data-session={entry.session_id}>
                <p className="text-sm font-medium">{label}</p>
                <p className="text-xs text-[hsl(var(--muted-foreground))]">{t(recoveryStatusKey(entry))}</p>
                <div className="flex gap-2">
                  {entry.retryable ? (
                    <button
                      type="button"
                      className={SECONDARY}
                      disabled={rowsLocked}
                      aria-label={t('shell.ulko.capture.recovery.retryAria', { session: label })}
                      onClick={() => void runRow(entry, 'orvel_ulko_retry_session')}
                    >
                      {rowBusy === entry.session_id ? <Spinner /> : <RotateCcw className="h-4 w-4" aria-hidden />}
                      {t('shell.ulko.capture.recovery.retry')}
                    </button>
                  ) : null}
                  {entry.discardable && entry.phase !== 'transcribing' ? (
                    <button
                      type="button"
                      className={SECONDARY}
                      disabled={rowsLocked}
                      aria-label={t('shell.ulko.capture.recovery.discardAria', { session: label })}
                      onClick={() => void runRow(entry, 'orvel_ulko_discard_session')}
                    >
                      <Trash2 className="h-4 w-4" aria-hidden />
                      {t('shell.ulko.capture.recovery.discard')}
                    </button>
                  ) : null}
                </div>
              </li>
            );
          })}
        </ul>
      ) : null}

      <div className="flex flex-wrap gap-2">
        {task.phase === 'recording' ? (
          <button type="button" className={PRIMARY} disabled={busy} onClick={() => void run('stop', 'orvel_ulko_stop')} data-testid="ulko-stop">
            {spinnerFor('stop') ?? <Square className="h-4 w-4" aria-hidden />}
            {t('shell.ulko.capture.stop')}
          </button>
        ) : retry ? (
          <button
            type="button"
            className={PRIMARY}
            disabled={busy || status.consent_required}
            onClick={() => void run('retry', 'orvel_ulko_start')}
            data-testid="ulko-retry"
          >
            {spinnerFor('retry') ?? <RotateCcw className="h-4 w-4" aria-hidden />}
            {t('shell.ulko.capture.retry')}
          </button>
        ) : (
          // Also after a start that failed for good: the cause (a missing device) may be gone.
          <button
            type="button"
            className={PRIMARY}
            disabled={busy || !canStart(status)}
            onClick={() => void run('start', 'orvel_ulko_start')}
            data-testid="ulko-start"
          >
            {spinnerFor('start') ?? <Mic className="h-4 w-4" aria-hidden />}
            {t('shell.ulko.capture.start')}
          </button>
        )}
      </div>

      {errorText ? (
        <div className="flex flex-col items-start gap-2" role="alert" data-testid="ulko-capture-error">
          <p className="text-sm text-red-600 dark:text-red-400">{errorText}</p>
          {takeOverFailed ? (
            <button type="button" className={SECONDARY} disabled={takingOver !== null} onClick={() => void runTakeOver(takeOverFailed)}>
              {takingOver ? <Spinner /> : <RotateCcw className="h-4 w-4" aria-hidden />}
              {t('shell.ulko.capture.retryTranscript')}
            </button>
          ) : quiet ? (
            <button type="button" className={SECONDARY} disabled={busy} onClick={() => void run('status', 'orvel_ulko_status')}>
              {action === 'status' ? <Spinner /> : <RefreshCw className="h-4 w-4" aria-hidden />}
              {action === 'status' ? t('shell.ulko.capture.checking') : t('shell.ulko.capture.checkStatus')}
            </button>
          ) : null}
        </div>
      ) : null}

      <p className="text-xs text-[hsl(var(--muted-foreground))]" data-testid="ulko-privacy">
        {t('shell.ulko.capture.privacy', { productName })}
      </p>
    </>,
  );
}
