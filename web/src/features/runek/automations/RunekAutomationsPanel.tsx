// The expert view of the background work: overall state, delivery settings, built-in definitions,
// external runtimes, the user's own automation files and the run history; the older job list when the
// service has no current automation family.
import { AlertTriangle, Loader2 } from 'lucide-react';
import { useCallback, useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '../../../lib/ui/button';
import { cn } from '../../../lib/ui/cn';
import {
  automationsV3,
  currentFamilyAbsent,
  type AutomationDefinition,
  type AutomationOverview,
  type AutomationRun,
  type DeliveryMode,
  type ExternalRuntime,
  type UserFileIndex,
} from '../api/automations';
import { statusText } from '../shared/display';
import { DefinitionCard, ExternalRuntimeCard } from './DefinitionCard';
import { DeliverySettings } from './DeliverySettings';
import { LegacyJobs } from './LegacyJobs';
import { RunHistory } from './RunHistory';
import { UserAutomations } from './UserAutomations';
import { V3, SECTION } from './common';

type Part = 'overview' | 'definitions' | 'runs' | 'files' | 'delivery';

interface PanelData {
  overview: AutomationOverview | null;
  definitions: AutomationDefinition[] | null;
  runs: { items: AutomationRun[]; history_complete?: boolean } | null;
  files: UserFileIndex | null;
  delivery: DeliveryMode | null;
  failed: Part[];
}

const CATEGORIES = [
  ['system_service', 'systemServices'],
  ['product_routine', 'routines'],
  ['companion_behavior', 'companionBehavior'],
] as const;

/** Whether anything the panel shows is incomplete. */
export function isDegraded(data: PanelData): boolean {
  const o = data.overview;
  return (
    data.failed.length > 0 ||
    !!(o && (!o.complete || o.degraded || o.operational_degraded || o.operational?.available === false)) ||
    !!data.files?.operational_degraded ||
    !!(data.files?.writer_active && data.files.index_complete === false)
  );
}

/** The state the panel's dot shows. */
export function shownState(data: PanelData): string {
  const o = data.overview;
  const operation = o?.operation_state ?? (isDegraded(data) ? 'unknown' : 'ok');
  if (o?.coverage?.state === 'disabled' && operation === 'unknown') {
    const recovery = o.automation_v3_recovery?.state;
    if (o.automation_v3_driver_reason || recovery === 'partial' || recovery === 'blocked' || recovery === 'unavailable') return 'attention';
    return recovery === 'clean' ? 'running' : 'starting';
  }
  return operation;
}

export function RunekAutomationsPanel() {
  const { t } = useTranslation();
  const [data, setData] = useState<PanelData | null>(null);
  const [legacy, setLegacy] = useState(false);
  const [loading, setLoading] = useState(true);
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    let live = true;
    setLoading(true);
    const failed: Part[] = [];
    let absent = false;
    const take = <T,>(part: Part, request: Promise<T>) =>
      request.catch((error) => {
        if (part === 'overview' && currentFamilyAbsent(error)) absent = true;
        else failed.push(part);
        return null;
      });
    void Promise.all([
      take('overview', automationsV3.overview()),
      take('definitions', automationsV3.definitions()),
      take('runs', automationsV3.runs()),
      take('files', automationsV3.userFiles()),
      take('delivery', automationsV3.deliveryMode()),
    ]).then(([overview, definitions, runs, files, delivery]) => {
      if (!live) return;
      setLegacy(absent);
      setData({ overview, definitions: definitions?.definitions ?? null, runs, files, delivery, failed: absent ? [] : failed });
      setLoading(false);
    });
    return () => {
      live = false;
    };
  }, [attempt]);

  const reloadRuns = useCallback(() => {
    automationsV3.runs().then(
      (runs) => setData((d) => (d ? { ...d, runs, failed: d.failed.filter((p) => p !== 'runs') } : d)),
      () => undefined,
    );
  }, []);
  const reloadFiles = useCallback(() => {
    automationsV3.userFiles().then(
      (files) => setData((d) => (d ? { ...d, files, failed: d.failed.filter((p) => p !== 'files') } : d)),
      () => undefined,
    );
  }, []);

  if (loading && !data) {
    return (
      <p className="flex items-center gap-2 p-4 text-sm" role="status" data-testid="automations-loading">
        <Loader2 className="h-4 w-4 animate-spin" aria-hidden />
        {t(`${V3}.loading`)}
      </p>
    );
  }
  if (legacy) return <LegacyJobs />;
  if (!data?.overview) {
    return (
      <div role="alert" className="flex items-center gap-3 rounded-lg border border-red-500/40 bg-red-500/10 p-4 text-sm" data-testid="automations-offline">
        <AlertTriangle className="h-4 w-4 text-red-500" aria-hidden />
        <span className="flex-1">{t(`${V3}.errors.offline`)}</span>
        <Button size="sm" variant="outline" onClick={() => setAttempt((a) => a + 1)}>
          {t(`${V3}.retry`)}
        </Button>
      </div>
    );
  }

  const overview = data.overview;
  const externals = (overview.external_runtimes ?? []).filter((r) => !r.retired);
  const retired = (overview.external_runtimes ?? []).filter((r) => r.retired);
  const definitions = data.definitions ?? [];
  const ids = new Set(externals.map((r) => r.runtime_id));
  const definitionIds = new Set(definitions.map((d) => d.definition_id));
  // Two runtimes are shown inside their owners instead of alone.
  const insideOf = (runtime: ExternalRuntime): string | null => {
    if (runtime.runtime_id === 'runtime.vault.incremental_index' && ids.has('runtime.vault.index_worker')) return 'runtime.vault.index_worker';
    if (runtime.runtime_id === 'runtime.presence.oneshot' && definitionIds.has('presence.behavior.spontaneous')) return 'presence.behavior.spontaneous';
    return null;
  };
  const attachedTo = (owner: string) => externals.filter((r) => insideOf(r) === owner);
  const state = shownState(data);
  const entries = definitions.length + externals.filter((r) => !insideOf(r)).length + retired.length + (data.files?.items.length ?? 0);

  return (
    <div className="space-y-4" data-testid="automations-panel">
      <PanelOverview overview={overview} state={state} entries={entries} failed={data.failed} onRetry={() => setAttempt((a) => a + 1)} />
      <DeliverySettings delivery={data.delivery} onChange={(delivery) => setData((d) => (d ? { ...d, delivery } : d))} />
      {CATEGORIES.map(([category, heading]) => {
        const cards = definitions.filter((d) => d.automation_class === category);
        const runtimeCards = category === 'system_service' ? externals.filter((r) => !insideOf(r)) : [];
        return (
          <section key={category} className={SECTION} aria-label={t(`${V3}.sections.${heading}`)}>
            <h3 className="mb-2 font-semibold">{t(`${V3}.sections.${heading}`)}</h3>
            {cards.length === 0 && runtimeCards.length === 0 ? <p className="text-sm text-[hsl(var(--muted-foreground))]">{t(`${V3}.empty`)}</p> : null}
            <div className="space-y-2">
              {cards.map((definition) => (
                <DefinitionCard
                  key={definition.definition_id}
                  definition={definition}
                  attached={attachedTo(definition.definition_id)}
                  onRunAccepted={reloadRuns}
                />
              ))}
              {runtimeCards.map((runtime) => (
                <ExternalRuntimeCard key={runtime.runtime_id} runtime={runtime} attached={attachedTo(runtime.runtime_id)} />
              ))}
            </div>
            {category === 'system_service' && retired.length > 0 ? (
              <details className="mt-2">
                <summary className="cursor-pointer text-sm">{t(`${V3}.sections.retiredServices`)}</summary>
                <div className="mt-2 space-y-2">
                  {retired.map((runtime) => (
                    <ExternalRuntimeCard key={runtime.runtime_id} runtime={runtime} attached={[]} />
                  ))}
                </div>
              </details>
            ) : null}
          </section>
        );
      })}
      <UserAutomations index={data.files} onIndex={(files) => setData((d) => (d ? { ...d, files } : d))} reload={reloadFiles} />
      <RunHistory runs={data.runs} definitions={definitions} reload={reloadRuns} />
    </div>
  );
}

function PanelOverview({
  overview,
  state,
  entries,
  failed,
  onRetry,
}: {
  overview: AutomationOverview;
  state: string;
  entries: number;
  failed: Part[];
  onRetry: () => void;
}) {
  const { t } = useTranslation();
  const [showIssues, setShowIssues] = useState(false);
  const dot = state === 'ok' || state === 'running' ? 'bg-emerald-500' : state === 'error' ? 'bg-red-500' : 'bg-amber-500';
  const recovery = overview.automation_v3_recovery;
  const recoveryLine = (() => {
    switch (recovery?.state) {
      case 'clean':
        return t(`${V3}.overview.recoveryClean`);
      case 'partial':
        return t(`${V3}.overview.recoveryPartial`, { count: recovery.obstacles_active ?? 0 });
      case 'blocked':
        return t(`${V3}.overview.recoveryBlocked`, { reason: statusText(t, recovery.reason_code || 'recovery_unavailable') });
      case 'unavailable':
        return t(`${V3}.overview.recoveryUnavailable`, { reason: statusText(t, recovery.reason_code || 'recovery_unavailable') });
      case 'pending':
        return t(`${V3}.overview.recoveryPending`);
      default:
        return t(`${V3}.overview.recoveryUnknown`);
    }
  })();
  const coverage = overview.coverage;
  const coverageState = coverage?.state ?? (overview.complete ? 'complete' : 'partial');
  const op = overview.operational ?? {};
  const num = (value: number | undefined | null) => (typeof value === 'number' ? String(value) : '–');
  const byStatus = (map?: Record<string, number>) => {
    const parts = Object.entries(map ?? {}).map(([status, count]) => `${statusText(t, status)} ${count}`);
    return parts.length > 0 ? parts.join(', ') : t(`${V3}.none`);
  };
  return (
    <section className={SECTION} data-testid="automations-overview">
      <p className="flex items-center gap-2 font-medium">
        <span className={cn('h-2.5 w-2.5 rounded-full', dot)} aria-hidden />
        {t(`${V3}.overview.operation.${state}`, { defaultValue: statusText(t, state) })}
        <span className="text-sm font-normal text-[hsl(var(--muted-foreground))]">{t(`${V3}.overview.entries`, { count: entries })}</span>
      </p>
      <p className={cn('text-sm', recovery?.state === 'clean' ? 'text-emerald-700' : 'text-[hsl(var(--muted-foreground))]')}>{recoveryLine}</p>
      <div className="mt-2 rounded-md bg-[hsl(var(--muted)/0.5)] p-3 text-sm">
        <p className="font-medium">{t(`${V3}.coverage.title`)}</p>
        <p className="text-[hsl(var(--muted-foreground))]">{t(`${V3}.coverage.scope`)}</p>
        <p>
          {t(`${V3}.coverage.states.${coverageState}`, { defaultValue: statusText(t, coverageState) })}
          {coverageState !== 'disabled' && typeof coverage?.required_external === 'number'
            ? ` · ${t(`${V3}.coverage.count`, { observed: coverage.observed_external ?? coverage.adapted_external ?? 0, expected: coverage.required_external })}`
            : ''}
        </p>
        <button type="button" className="text-xs text-[hsl(var(--primary))] underline" aria-expanded={showIssues} onClick={() => setShowIssues((v) => !v)}>
          {t(`${V3}.coverage.details`)}
        </button>
        {showIssues ? (
          <ul className="text-xs">
            {(coverage?.issues ?? []).length === 0 ? <li>{t(`${V3}.coverage.noIssues`)}</li> : null}
            {(coverage?.issues ?? []).map((issue, i) => (
              <li key={i}>
                {statusText(t, issue.reason_code)}: {(issue.subject_ids ?? []).join(', ')}
              </li>
            ))}
          </ul>
        ) : null}
      </div>
      <dl className="mt-2 grid grid-cols-2 gap-x-4 gap-y-1 text-sm sm:grid-cols-4">
        <dt className="text-[hsl(var(--muted-foreground))]">{t(`${V3}.overview.activeRuns`)}</dt>
        <dd>{num(op.active_runs)}</dd>
        <dt className="text-[hsl(var(--muted-foreground))]">{t(`${V3}.overview.attempts`)}</dt>
        <dd>{num(op.active_attempts)}</dd>
        <dt className="text-[hsl(var(--muted-foreground))]">{t(`${V3}.overview.leases`)}</dt>
        <dd>{num(op.active_leases)}</dd>
        <dt className="text-[hsl(var(--muted-foreground))]">{t(`${V3}.overview.notifications`)}</dt>
        <dd>
          {num(op.notifications_finished)} / {num(op.notifications_started)} / {num(op.notifications_pending)} / {num(op.socket_failed)}
        </dd>
      </dl>
      <p className="text-sm">{t(`${V3}.overview.deliveries`, { deliveries: byStatus(op.deliveries_by_status), push: byStatus(op.push_by_status) })}</p>
      <p className="text-sm">
        {t(`${V3}.overview.retirement`)}:{' '}
        {overview.retirement?.definitions ? `${overview.retirement.definitions.length} · ${t(`${V3}.overview.archiveClosed`)}` : t(`${V3}.overview.notActive`)}
      </p>
      {op.last_incident ? (
        <p className="text-sm">
          {t(`${V3}.overview.lastIncident`, {
            kind: op.last_incident.kind,
            reason: statusText(t, op.last_incident.reason_code),
            time: op.last_incident.occurred_at
              ? new Date(op.last_incident.occurred_at).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' })
              : '',
          })}
        </p>
      ) : null}
      {failed.length > 0 ? (
        <p role="alert" className="mt-2 flex items-center gap-2 text-sm text-amber-700">
          {t(`${V3}.errors.parts`, { parts: failed.map((part) => t(`${V3}.errors.areas.${part}`)).join(', ') })}
          <Button size="sm" variant="outline" onClick={onRetry}>
            {t(`${V3}.retry`)}
          </Button>
        </p>
      ) : null}
    </section>
  );
}
