// One built-in automation definition with its model steps, activation, actions and technical facts;
// and one observed external runtime.
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { ModelStepsEditor } from '../../../lib/settings/ModelStepsEditor';
import { Button } from '../../../lib/ui/button';
import {
  automationsV3,
  newRequestId,
  type AutomationDefinition,
  type DefinitionSettings,
  type ExternalRuntime,
  type RunConfirmation,
  type RunMode,
} from '../api/automations';
import { statusText } from '../shared/display';
import { V3 } from './common';

function keyText(t: (key: string, options?: Record<string, unknown>) => string, key: string | null | undefined, fallback: string): string {
  if (!key) return fallback;
  const text = t(key, { defaultValue: '' });
  return text && text !== key ? text : fallback;
}

const when = (value: string | null | undefined) => {
  if (!value) return '';
  const d = new Date(value);
  return Number.isNaN(d.getTime()) ? value : d.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
};

interface Pending {
  mode: RunMode;
  requestId: string;
  failedConfirm?: boolean;
  // A failed check is retried as a check: the run waits for "Confirm and run".
  checkOnly?: boolean;
}

export function DefinitionCard({
  definition,
  attached,
  onRunAccepted,
}: {
  definition: AutomationDefinition;
  attached: ExternalRuntime[];
  onRunAccepted: () => void;
}) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [detail, setDetail] = useState<AutomationDefinition | null>(null);
  const [detailError, setDetailError] = useState(false);
  const [settings, setSettings] = useState<DefinitionSettings | null>(null);
  const [toggleError, setToggleError] = useState(false);
  const [running, setRunning] = useState<RunMode | 'check' | null>(null);
  const [accepted, setAccepted] = useState<string | null>(null);
  const [runError, setRunError] = useState<Pending | null>(null);
  const [confirmation, setConfirmation] = useState<RunConfirmation | null>(null);
  const settingsLoaded = useRef(false);
  const shown = detail ?? definition;
  const id = definition.definition_id;
  const owned = shown.v3_execution?.owned === true;
  const mode = shown.action_readiness?.action_mode;

  const loadDetail = () => {
    setDetailError(false);
    automationsV3.definition(id).then(
      (answer) => setDetail(answer.definition),
      () => setDetailError(true),
    );
  };
  const loadSettings = () => {
    setToggleError(false);
    automationsV3.definitionSettings(id).then(setSettings, () => setToggleError(true));
  };
  const surface = definition.toggle_readiness?.surface_available === true;
  useEffect(() => {
    if (!surface || settingsLoaded.current) return;
    settingsLoaded.current = true;
    automationsV3.definitionSettings(id).then(setSettings, () => setToggleError(true));
  }, [surface, id]);

  const start = async (pending: Pending) => {
    setRunning(pending.mode);
    setRunError(null);
    setAccepted(null);
    try {
      let token: string | undefined;
      if (pending.mode === 'confirm') {
        let current = confirmation;
        if (pending.failedConfirm || !current) {
          current = await automationsV3.confirmRun(id, pending.requestId);
          setConfirmation(current);
        }
        token = current.confirmation_token;
      }
      const run = await automationsV3.startRun(id, pending.requestId, pending.mode, token);
      setAccepted(t(`${V3}.run.accepted`, { id: run.run_id, status: statusText(t, run.status) }));
      if (pending.mode === 'confirm') setConfirmation(null);
      onRunAccepted();
    } catch {
      setRunError({ ...pending, failedConfirm: pending.mode === 'confirm' });
    } finally {
      setRunning(null);
    }
  };
  const check = async (requestId: string = newRequestId()) => {
    setRunning('check');
    setRunError(null);
    try {
      setConfirmation(await automationsV3.confirmRun(id, requestId));
    } catch {
      setRunError({ mode: 'confirm', requestId, failedConfirm: true, checkOnly: true });
    } finally {
      setRunning(null);
    }
  };

  const effectiveEnabled = settings
    ? settings.runtime_effective
      ? settings.effective_enabled === true
      : (settings.stored_override?.enabled_override ?? settings.effective_enabled) === true
    : false;
  const toggle = async (value: boolean) => {
    if (!settings) return;
    setToggleError(false);
    try {
      setSettings(await automationsV3.saveDefinitionSettings(id, settings.stored_override?.revision ?? 0, value));
    } catch {
      setToggleError(true);
    }
  };

  const instances = shown.instances ?? [];
  const nextRun = instances.flatMap((i) => i.runtime ?? []).find((r) => r.next_run)?.next_run;
  const last = instances.flatMap((i) => i.runtime ?? []).find((r) => r.last_run);
  const controls = Object.entries(shown.effective_controls ?? {})
    .filter(([, on]) => on)
    .map(([name]) => name);

  return (
    <article className="rounded-md border border-[hsl(var(--border))] p-3" data-testid="definition-card" data-definition={id}>
      <div className="flex flex-wrap items-center gap-2">
        <h4 className="font-medium">{keyText(t, shown.title_key, t(`${V3}.definition.unknownTitle`))}</h4>
        <span className="text-xs text-[hsl(var(--muted-foreground))]">
          {shown.domain} · {t(shown.v3_execution?.active ? `${V3}.definition.active` : `${V3}.definition.inactive`)}
        </span>
        <span className="rounded bg-[hsl(var(--muted))] px-1.5 text-xs">
          {shown.provider_policy?.mode === 'none' ? t(`${V3}.definition.noLlm`) : statusText(t, shown.provider_policy?.mode)}
        </span>
        <button
          type="button"
          className="ml-auto text-xs text-[hsl(var(--primary))] underline"
          aria-expanded={open}
          onClick={() => {
            if (!open && !detail) loadDetail();
            setOpen(!open);
          }}
        >
          {t(open ? `${V3}.definition.close` : `${V3}.definition.details`)}
        </button>
      </div>
      <p className="text-sm text-[hsl(var(--muted-foreground))]">{keyText(t, shown.description_key, t(`${V3}.definition.unknownDescription`))}</p>
      <ModelStepsEditor steps={shown.provider_policy?.model_steps} definitionId={id} onChange={loadDetail} />
      {!owned && instances.some((i) => (i.health ?? []).some((h) => h.status === 'error')) ? (
        <p className="text-sm text-red-600">{t(`${V3}.definition.healthError`)}</p>
      ) : null}
      {owned
        ? instances.map((instance) => {
            const run = instance.current_run?.run;
            return (
              <div key={instance.instance_id} className="text-sm">
                {t(`${V3}.definition.currentV3`, {
                  status: run ? statusText(t, run.status) : instance.current_run?.available ? t(`${V3}.definition.noneYet`) : t(`${V3}.definition.noLiveFacts`),
                })}
                {run ? (
                  <>
                    {' · '}
                    {t(`${V3}.run.accepted`, { id: run.run_id, status: statusText(t, run.status) })} · {when(run.updated_at)}
                    {run.terminal_reason_code ? ` · ${t(`${V3}.runDetail.reason`, { reason: statusText(t, run.terminal_reason_code) })}` : ''}
                  </>
                ) : null}
                {(instance.legacy_health ?? []).length > 0 ? ` · ${t(`${V3}.definition.historicalHealth`)}` : ''}
              </div>
            );
          })
        : null}
      {shown.toggle_readiness?.surface_available ? (
        <div className="mt-1 flex flex-wrap items-center gap-2 text-sm">
          <label className="flex items-center gap-2">
            <input type="checkbox" role="switch" disabled={!settings} checked={effectiveEnabled} onChange={(e) => void toggle(e.target.checked)} />
            {settings?.runtime_effective === false
              ? t(`${V3}.definition.storedOnly`, { state: t(effectiveEnabled ? `${V3}.definition.enabled` : `${V3}.definition.disabled`) })
              : t(effectiveEnabled ? `${V3}.definition.enabled` : `${V3}.definition.disabled`)}
          </label>
          {settings ? (
            <span className="text-xs text-[hsl(var(--muted-foreground))]">{t(`${V3}.revision`, { revision: settings.stored_override?.revision ?? 0 })}</span>
          ) : null}
          {toggleError ? (
            <span role="alert" className="text-red-600">
              {t(`${V3}.definition.toggleError`)}{' '}
              <button type="button" className="underline" onClick={loadSettings}>
                {t(`${V3}.retry`)}
              </button>
            </span>
          ) : null}
        </div>
      ) : null}
      {shown.action_readiness?.action_surface_available ? (
        <div className="mt-2 flex flex-wrap items-center gap-2">
          {mode === 'safe' ? (
            <Button size="sm" variant="outline" disabled={running !== null} onClick={() => void start({ mode: 'execute', requestId: newRequestId() })}>
              {running === 'execute' ? t(`${V3}.run.planning`) : t(`${V3}.run.execute`)}
            </Button>
          ) : null}
          {mode === 'confirm' && !confirmation ? (
            <Button size="sm" variant="outline" disabled={running !== null} onClick={() => void check()}>
              {running === 'check' ? t(`${V3}.run.checking`) : t(`${V3}.run.check`)}
            </Button>
          ) : null}
          {mode === 'confirm' && confirmation ? (
            <>
              <Button size="sm" disabled={running !== null} onClick={() => void start({ mode: 'confirm', requestId: confirmation.request_id })}>
                {running === 'confirm' ? t(`${V3}.run.planning`) : t(`${V3}.run.confirmExecute`)}
              </Button>
              <span className="text-xs">{t(`${V3}.run.confirmationUntil`, { time: when(confirmation.expires_at) })}</span>
            </>
          ) : null}
          {mode === 'reconcile' ? (
            <Button size="sm" variant="outline" disabled={running !== null} onClick={() => void start({ mode: 'reconcile', requestId: newRequestId() })}>
              {t(`${V3}.run.reconcile`)}
            </Button>
          ) : null}
          {mode === 'safe' || mode === 'confirm' || mode === 'dry_run_only' ? (
            <Button size="sm" variant="ghost" disabled={running !== null} onClick={() => void start({ mode: 'dry_run', requestId: newRequestId() })}>
              {running === 'dry_run' ? t(`${V3}.run.planning`) : t(`${V3}.run.dryRun`)}
            </Button>
          ) : null}
          {accepted ? (
            <span role="status" className="text-sm text-emerald-700">
              {accepted}
            </span>
          ) : null}
          {runError ? (
            <span role="alert" className="text-sm text-red-600">
              {t(`${V3}.run.error`)}{' '}
              <button type="button" className="underline" onClick={() => void (runError.checkOnly ? check(runError.requestId) : start(runError))}>
                {t(`${V3}.retry`)}
              </button>
            </span>
          ) : null}
        </div>
      ) : null}
      {open ? (
        <div className="mt-2 space-y-1 border-t border-[hsl(var(--border))] pt-2 text-xs">
          {detailError ? (
            <p role="alert" className="text-red-600">
              {t(`${V3}.definition.detailError`)}{' '}
              <button type="button" className="underline" onClick={loadDetail}>
                {t(`${V3}.retry`)}
              </button>
            </p>
          ) : null}
          <p>
            {t(`${V3}.definition.trigger`)}: {JSON.stringify(shown.default_trigger ?? null)}
          </p>
          <p>
            {t(`${V3}.definition.nextRun`)}: {nextRun ? when(nextRun) : t(`${V3}.definition.eventDriven`)}
          </p>
          {!owned && last ? (
            <p>
              {t(`${V3}.definition.lastRun`)}: {when(last.last_run)} · {statusText(t, last.last_status)}
            </p>
          ) : null}
          <p>
            {t(`${V3}.definition.delivery`)}: {shown.delivery_class ?? '–'} · {shown.delivery_policy?.destination ?? '–'}
          </p>
          <p>
            {t(`${V3}.definition.effect`)}: {shown.delivery_effect ?? '–'} · {shown.source_relationship ?? '–'}
          </p>
          {shown.contact_policy ? (
            <p>
              {t(`${V3}.definition.contactPolicy`, {
                hours: Math.round((shown.contact_policy.cooldown_seconds ?? 0) / 3600),
                daily: shown.contact_policy.daily_limit ?? '–',
                weekly: shown.contact_policy.weekly_limit ?? '–',
              })}
            </p>
          ) : null}
          {shown.delivery_policy ? (
            <p>
              {t(`${V3}.definition.target`)}: {shown.delivery_policy.target ?? '–'} · {shown.delivery_policy.quiet ?? '–'} · {shown.delivery_policy.away ?? '–'}
            </p>
          ) : null}
          {shown.concurrency_policy ? (
            <p>{t(`${V3}.definition.concurrencyPolicy`, { pool: shown.concurrency_policy.pool ?? '–', limit: shown.concurrency_policy.limit ?? '–' })}</p>
          ) : null}
          <p>
            {t(`${V3}.definition.dataScopes`)}: {(shown.data_scopes ?? []).join(', ') || t(`${V3}.none`)}
          </p>
          <p>
            {t(`${V3}.definition.capabilities`)}: {(shown.capabilities ?? []).join(', ') || t(`${V3}.none`)}
          </p>
          <p>
            {t(`${V3}.definition.catchup`)}: {JSON.stringify(shown.catchup_policy ?? null)}
          </p>
          <p>
            {t(`${V3}.definition.version`)}: {String(shown.definition_version ?? '–')}
          </p>
          <p>
            {t(`${V3}.definition.actions`)}: {controls.join(', ') || t(`${V3}.none`)}
          </p>
          <p>
            {t(`${V3}.definition.handler`)}: {t(shown.action_readiness?.handler_bound ? `${V3}.definition.bound` : `${V3}.definition.notBound`)}
          </p>
          {!owned ? (
            <p>
              {t(`${V3}.definition.health`)}: {(shown.health_components ?? []).map((c) => c.name).join(', ') || t(`${V3}.definition.noLiveFacts`)}
            </p>
          ) : null}
          {attached.map((runtime) => (
            <p key={runtime.runtime_id}>
              {runtimeTitle(t, runtime)} · {runtime.runtime_id} · {statusText(t, runtime.state)}
            </p>
          ))}
        </div>
      ) : null}
    </article>
  );
}

function runtimeTitle(t: (key: string, options?: Record<string, unknown>) => string, runtime: ExternalRuntime): string {
  const generated = `automations.${runtime.runtime_id.replace(/\./g, '_')}.title`;
  return keyText(t, runtime.title_key, keyText(t, generated, t(`${V3}.external.unknownTitle`)));
}

export function ExternalRuntimeCard({ runtime, attached }: { runtime: ExternalRuntime; attached: ExternalRuntime[] }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const description = keyText(
    t,
    runtime.description_key,
    keyText(t, `automations.${runtime.runtime_id.replace(/\./g, '_')}.description`, t(`${V3}.external.unknownDescription`)),
  );
  const nextAt = runtime.trigger?.next_at && !Number.isNaN(Date.parse(runtime.trigger.next_at)) ? runtime.trigger.next_at : null;
  return (
    <article className="rounded-md border border-dashed border-[hsl(var(--border))] p-3" data-testid="external-runtime" data-runtime={runtime.runtime_id}>
      <div className="flex items-center gap-2">
        <h4 className="font-medium">{runtimeTitle(t, runtime)}</h4>
        <button type="button" className="ml-auto text-xs text-[hsl(var(--primary))] underline" aria-expanded={open} onClick={() => setOpen(!open)}>
          {t(open ? `${V3}.definition.close` : `${V3}.definition.details`)}
        </button>
      </div>
      <p className="text-sm text-[hsl(var(--muted-foreground))]">{description}</p>
      <p className="text-sm">
        {t(`${V3}.external.state`, { state: statusText(t, runtime.state) })}
        {runtime.error_code ? ` · ${statusText(t, runtime.error_code)}` : ''}
      </p>
      <p className="text-sm">
        {nextAt
          ? t(`${V3}.external.nextRun`, { time: when(nextAt) })
          : runtime.state === 'on_demand_idle'
            ? t(`${V3}.external.readyOnDemand`)
            : t(`${V3}.external.eventRelation`, { mode: runtime.trigger?.mode ?? t(`${V3}.none`) })}
      </p>
      {open ? (
        <div className="mt-1 text-xs">
          <p>ID: {runtime.runtime_id}</p>
          <p>
            {runtime.trigger?.mode ?? '–'} · {runtime.trigger?.rule ?? '–'}
          </p>
          <p>{t(`${V3}.external.lastCheck`, { time: when(runtime.last_checked_at) || '–' })}</p>
          <p>{t(`${V3}.external.lastProgress`, { time: when(runtime.last_progress_at) || '–' })}</p>
          <p>
            {t(`${V3}.definition.health`)}: {runtime.health?.status ?? runtime.health?.state ?? t(`${V3}.definition.noLiveFacts`)}
          </p>
          <p>
            {t(`${V3}.definition.capabilities`)}: {(runtime.capabilities ?? []).join(', ') || t(`${V3}.none`)}
          </p>
          {attached.map((inner) => (
            <p key={inner.runtime_id}>
              {runtimeTitle(t, inner)} · {inner.runtime_id} · {statusText(t, inner.state)}
            </p>
          ))}
        </div>
      ) : null}
    </article>
  );
}
