// The notice under a failed reply: what went wrong with the model provider, and the one action that
// helps (try again, or the right place in the model settings).
import { useQuery } from '@tanstack/react-query';
import { CircleAlert, Lock } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { apiGet } from '../service';
import { requestProviderSettings, type SettingsFocus, type SettingsTarget } from '../shell/targets';
import { providerFailureKey, type ProviderFailure } from './errorCodes';

const QUIET_LOCAL = new Set(['safety_refused', 'cancelled', 'empty_stream']);
const REQUEST_PROBLEMS = new Set([
  'provider.request_unsupported',
  'apple_context_too_large',
  'local_context_too_small',
  'bridge_request_too_large',
  'apple_schema_unsupported',
  'apple_input_unsupported',
  'apple_model_unsupported',
  'apple_output_limit_invalid',
  'bridge_response_too_large',
  'locale_unsupported',
]);

export interface FailureClass {
  auth: boolean;
  local: boolean;
  quietLocal: boolean;
  requestProblem: boolean;
  otherLocal: boolean;
  retryOffered: boolean;
  settingsWorthOpening: boolean;
}

export function classifyFailure(failure: ProviderFailure, hasRetry: boolean): FailureClass {
  const { code } = failure;
  const auth = code === 'provider.auth_missing' || code === 'provider.auth_invalid';
  const local = !code.startsWith('provider.');
  const quietLocal = QUIET_LOCAL.has(code);
  const requestProblem = REQUEST_PROBLEMS.has(code);
  return {
    auth,
    local,
    quietLocal,
    requestProblem,
    otherLocal: local && !quietLocal && !requestProblem,
    retryOffered: hasRetry && failure.retryable && (code === 'provider.rate_limited' || code === 'provider.unavailable'),
    settingsWorthOpening: auth || code === 'provider.access_denied' || code === 'provider.quota_exhausted',
  };
}

export function failureSettingsTarget(failure: ProviderFailure, kind: FailureClass, keyEditable: boolean): SettingsTarget {
  let focus: SettingsFocus = 'connection';
  if (kind.requestProblem) focus = 'role';
  else if (kind.otherLocal) focus = 'local';
  else if (kind.auth && keyEditable) focus = 'key';
  return {
    section: 'models',
    modelsTab: kind.requestProblem ? 'roles' : 'connections',
    ...(failure.connection_id ? { connectionId: failure.connection_id } : {}),
    ...(failure.role ? { role: failure.role } : {}),
    focus,
  };
}

export function failureActionLabelKey(failure: ProviderFailure, kind: FailureClass, keyEditable: boolean): string {
  if (kind.retryOffered) return 'providerErrors.actions.tryAgain';
  if (kind.requestProblem || kind.otherLocal) return 'providerErrors.actions.chooseModel';
  if (keyEditable && failure.code === 'provider.auth_missing') return 'providerErrors.actions.addKey';
  if (keyEditable && failure.code === 'provider.auth_invalid') return 'providerErrors.actions.editKey';
  return 'providerErrors.actions.checkConnection';
}

export interface ProviderFailureNoticeProps {
  failure: ProviderFailure;
  onRetry?: () => void | Promise<void>;
  retryDisabled?: boolean;
  /** Replaces the default action (opening the model settings). */
  onAction?: (target: SettingsTarget) => void | Promise<void>;
  actionLabel?: string;
  /** The connection when the caller knows it: whether its key can be edited here. */
  knownConnection?: { status?: string } | null;
}

function useCountdown(seconds: number | null, active: boolean): number | null {
  const [left, setLeft] = useState(seconds);
  useEffect(() => {
    if (!active || seconds === null) return;
    const end = Date.now() + seconds * 1000;
    setLeft(seconds);
    const timer = setInterval(() => {
      const remaining = Math.max(0, Math.ceil((end - Date.now()) / 1000));
      setLeft(remaining);
      if (remaining === 0) clearInterval(timer);
    }, 250);
    return () => clearInterval(timer);
  }, [seconds, active]);
  return active ? left : null;
}

export function ProviderFailureNotice({ failure, onRetry, retryDisabled = false, onAction, actionLabel, knownConnection }: ProviderFailureNoticeProps) {
  const { t, i18n } = useTranslation();
  const kind = classifyFailure(failure, onRetry !== undefined);
  const lookUp = kind.auth && failure.connection_id !== null && !knownConnection;
  const providers = useQuery({
    queryKey: ['settings', 'providers'],
    queryFn: () => apiGet<{ connections?: { id: string; status?: string }[] }>('/settings/providers'),
    enabled: lookUp,
  });
  const connection = knownConnection ?? providers.data?.connections?.find((entry) => entry.id === failure.connection_id) ?? null;
  const keyEditable = connection !== null && connection.status !== 'env';
  const target = failureSettingsTarget(failure, kind, keyEditable);
  const label = actionLabel ?? t(failureActionLabelKey(failure, kind, keyEditable));
  const opensSettings = kind.requestProblem || kind.otherLocal || kind.settingsWorthOpening;
  const action = onAction ? () => onAction(target) : opensSettings ? () => requestProviderSettings(target) : null;

  const [busy, setBusy] = useState(false);
  const [navigationFailed, setNavigationFailed] = useState(false);
  const flight = useRef(false);
  const once = (run: () => void | Promise<void>, isSettings: boolean) => async () => {
    if (flight.current) return;
    flight.current = true;
    setBusy(true);
    try {
      await run();
      setNavigationFailed(false);
    } catch {
      if (isSettings) setNavigationFailed(true);
    } finally {
      flight.current = false;
      setBusy(false);
    }
  };

  const rateLimited = failure.code === 'provider.rate_limited';
  const left = useCountdown(failure.retry_after_seconds, rateLimited);
  const text = t(providerFailureKey(failure));
  const failedText = navigationFailed ? <p className="text-xs">{t('providerErrors.navigationFailed')}</p> : null;

  if (kind.local && !kind.quietLocal) {
    return (
      <div
        role="status"
        data-variant="locked"
        data-testid="provider-failure"
        className="flex gap-2 rounded-lg border border-amber-500/40 bg-amber-500/10 px-3 py-2 text-sm"
      >
        <Lock className="mt-0.5 h-4 w-4 shrink-0 text-amber-500" aria-hidden />
        <div className="flex flex-col gap-1">
          <p>{text}</p>
          {action ? (
            <button
              type="button"
              disabled={busy}
              onClick={once(action, !onAction)}
              className="self-start rounded-md border border-current px-2 py-0.5 text-xs font-medium"
            >
              {label}
            </button>
          ) : null}
          {failedText}
        </div>
      </div>
    );
  }
  const counting = rateLimited && left !== null && left > 0;
  return (
    <div
      role="alert"
      data-testid="provider-failure"
      className="flex gap-2 rounded-lg border border-[hsl(var(--destructive)/0.4)] bg-[hsl(var(--destructive)/0.1)] px-3 py-2 text-sm"
    >
      <CircleAlert className="mt-0.5 h-4 w-4 shrink-0 text-[hsl(var(--destructive))]" aria-hidden />
      <div className="flex flex-col gap-1">
        <p>{text}</p>
        {rateLimited ? (
          <p className="text-xs">
            {failure.retry_after_seconds === null
              ? t('providerErrors.waitUnknown')
              : t('providerErrors.wait', { seconds: new Intl.NumberFormat(i18n.language).format(left ?? 0) })}
          </p>
        ) : null}
        {kind.retryOffered && onRetry ? (
          <button
            type="button"
            disabled={retryDisabled || busy || counting}
            onClick={once(onRetry, false)}
            className="self-start rounded-md border border-current px-2 py-0.5 text-xs font-medium disabled:opacity-50"
          >
            {label}
          </button>
        ) : action ? (
          <button
            type="button"
            disabled={busy}
            onClick={once(action, !onAction)}
            className="self-start rounded-md border border-current px-2 py-0.5 text-xs font-medium"
          >
            {label}
          </button>
        ) : null}
        {failedText}
      </div>
    </div>
  );
}
