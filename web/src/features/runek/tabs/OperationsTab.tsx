// The operations tab: whether background work is healthy, what language models cost, and what ran recently.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { apiGet } from '../../../lib/service/client';
import { exportVoiceMetrics, latestVoiceMetrics, type VoiceMetricsRecord } from '../../../lib/media/voiceMetrics';
import { LogsSection } from '../../../lib/settings/LogsSection';
import { cn } from '../../../lib/ui/cn';
import { formatNumber, localeOf } from '../../../lib/format/format';
import { areaLabel, formatUsd, jobLabel, relativeTime } from '../shared/display';
import {
  balanceView,
  breakdownRows,
  costCell,
  dayGroups,
  healthState,
  sparkline,
  type BalanceRecord,
  type CostEntry,
  type OverviewRecord,
  type SparkPoint,
  type WorkItem,
} from '../operations/operations';
import type { RunekTabProps } from './types';
import { activityFeed, automationsOverview, cockpitBalance, cockpitCalibration, cockpitSummary, runekNowWork, shaped } from '../api/answers';

const O = 'shell.runek.operations';
const CARD = 'rounded-lg border border-[hsl(var(--border))] p-4';
const WINDOWS = ['today', '7d', '30d'] as const;
const DIMENSIONS = ['by_role', 'by_provider', 'by_source'] as const;
const DOT: Record<string, string> = { ok: 'bg-green-500', unobserved: 'bg-green-500', attention: 'bg-amber-500', error: 'bg-red-500', unknown: 'bg-gray-400' };

interface UsageWindow {
  known_cost?: number;
  unknown_cost_calls?: number;
  total_calls?: number;
  total_tokens?: number;
  total_reasoning_tokens?: number;
  free_calls?: number;
  by_role?: CostEntry[];
  by_provider?: CostEntry[];
  by_source?: CostEntry[];
}
interface Usage {
  windows?: Partial<Record<(typeof WINDOWS)[number], UsageWindow>>;
  sparkline?: SparkPoint[];
}
interface Calibration {
  overall?: { n?: number };
  areas?: Record<string, { n?: number; avg_estimated?: number; avg_actual?: number; mean_abs_error_pct?: number }>;
}
interface FeedEvent {
  id: string;
  kind?: string;
  source_area?: string;
  title?: string;
  gist?: string;
  source_ref?: string;
  created_at?: string;
}

export function OperationsTab({ reloadSignal, techDetails, language, onOpenSettings }: RunekTabProps) {
  const { t } = useTranslation();
  const [usage, setUsage] = useState<Usage | null>(null);
  const [usageFailed, setUsageFailed] = useState(false);
  const [balance, setBalance] = useState<BalanceRecord | null>(null);
  const [calibration, setCalibration] = useState<Calibration | null>(null);
  const [overview, setOverview] = useState<OverviewRecord | null>(null);
  const [overviewFailed, setOverviewFailed] = useState(false);
  const [failedItems, setFailedItems] = useState<WorkItem[]>([]);
  const [nowFailed, setNowFailed] = useState(false);
  const [loading, setLoading] = useState(true);
  const [period, setPeriod] = useState<(typeof WINDOWS)[number]>('30d');
  const [dimension, setDimension] = useState<(typeof DIMENSIONS)[number]>('by_role');
  const [advanced, setAdvanced] = useState(false);
  const [diagnostics, setDiagnostics] = useState(false);
  const [voiceMetrics, setVoiceMetrics] = useState<VoiceMetricsRecord | null>(null);
  const usd = (value: number) =>
    techDetails
      ? new Intl.NumberFormat(localeOf(language), { style: 'currency', currency: 'USD', minimumFractionDigits: 4, maximumFractionDigits: 4 }).format(value)
      : formatUsd(value, language);

  useEffect(() => {
    let live = true;
    setLoading(true);
    apiGet('/api/cockpit/summary')
      .then(shaped(cockpitSummary, 'GET /api/cockpit/summary'))
      .then(
        (u) => live && (setUsage(u), setUsageFailed(false)),
        () => live && setUsageFailed(true),
      );
    apiGet('/api/cockpit/balance')
      .then(shaped(cockpitBalance, 'GET /api/cockpit/balance'))
      .then(
        (b) => live && setBalance(b),
        () => live && setBalance(null),
      );
    setVoiceMetrics(latestVoiceMetrics());
    apiGet('/api/cockpit/calibration')
      .then(shaped(cockpitCalibration, 'GET /api/cockpit/calibration'))
      .then(
        (c) => live && setCalibration(c),
        () => live && setCalibration(null),
      );
    void Promise.allSettled([
      apiGet('/api/automations/v3/overview').then(shaped(automationsOverview, 'GET /api/automations/v3/overview')),
      apiGet('/api/runek/now', { knowledge_limit: 1 }).then(shaped(runekNowWork, 'GET /api/runek/now')),
    ]).then(([ov, now]) => {
      if (!live) return;
      if (ov.status === 'fulfilled') {
        setOverview(ov.value);
        setOverviewFailed(false);
      } else setOverviewFailed(true);
      if (now.status === 'fulfilled') {
        setNowFailed(false);
        setFailedItems((now.value.work?.items ?? []).filter((i) => i.state === 'failed' || i.state === 'blocked'));
      } else setNowFailed(true);
      setLoading(false);
    });
    return () => {
      live = false;
    };
  }, [reloadSignal]);

  const health = healthState({ failedItems: failedItems.length, overview, overviewFailed, nowFailed });
  const itemName = (item: WorkItem) => (item.kind === 'automation' ? jobLabel(t, item.title ?? '') : (item.title ?? ''));
  const incident = overview?.operational?.last_incident;
  let title: string;
  let detail: string | null = null;
  if (health === 'error') {
    title =
      failedItems.length > 1
        ? t(`${O}.status.failedMany`, { name: itemName(failedItems[0]), count: failedItems.length - 1 })
        : failedItems.length
          ? t(`${O}.status.failed`, { name: itemName(failedItems[0]) })
          : t(`${O}.status.error`);
    if (incident)
      detail = t(`${O}.status.lastIncident`, {
        time: relativeTime(incident.occurred_at, language),
        reason: t(`${O}.statuses.${incident.reason_code}`, { defaultValue: incident.reason_code ?? '' }),
      });
  } else if (health === 'attention') {
    title = t(`${O}.status.attention`);
    detail = t(`${O}.status.attentionDetail`);
  } else if (health === 'unobserved') {
    title = t(`${O}.status.unobserved`);
    detail = t(`${O}.status.unobservedDetail`);
  } else title = t(`${O}.status.${health}`);

  const bal = balanceView(balance);
  const w30 = usage?.windows?.['30d'];
  const today = usage?.windows?.today;
  const spark = sparkline(usage?.sparkline ?? []);
  const rows = breakdownRows(usage?.windows?.[period]?.[dimension]);
  const rowName = (key: string) =>
    dimension === 'by_role'
      ? t(`${O}.roles.${key}`, { defaultValue: key })
      : dimension === 'by_provider'
        ? t(`${O}.providers.${key}`, { defaultValue: key })
        : jobLabel(t, key);

  return (
    <div className="space-y-4 p-6" data-testid="runek-operations" aria-busy={loading}>
      <div className={cn(CARD, 'flex flex-wrap items-start gap-3')} data-testid="operations-health" data-state={health}>
        <span className={cn('mt-1.5 h-3 w-3 shrink-0 rounded-full', DOT[health])} aria-hidden />
        <div className="min-w-0 flex-1">
          <p className="font-medium">{title}</p>
          {detail && <p className="text-sm text-[hsl(var(--muted-foreground))]">{detail}</p>}
          {techDetails && (
            <p className="font-mono text-xs text-[hsl(var(--muted-foreground))]">
              {`operation_state ${overview?.operation_state ?? '—'} · coverage ${overview?.coverage?.state ?? ''} ${overview?.coverage?.observed_external ?? ''}/${overview?.coverage?.required_external ?? ''} · runs ${overview?.operational?.active_runs ?? ''} · leases ${overview?.operational?.active_leases ?? ''}`}
              {incident && ` · last ${incident.kind ?? ''}/${incident.reason_code ?? ''} ${incident.occurred_at ?? ''}`}
            </p>
          )}
        </div>
        {onOpenSettings && (
          <button type="button" className="rounded-md border border-[hsl(var(--border))] px-3 py-1 text-sm" onClick={() => onOpenSettings()}>
            {t(`${O}.status.manage`)}
          </button>
        )}
      </div>

      <div className="grid gap-4 md:grid-cols-3">
        <div className={CARD} data-testid="operations-balance">
          <h3 className="text-sm text-[hsl(var(--muted-foreground))]">{t(`${O}.balance.title`)}</h3>
          {bal.kind === 'unavailable' && <p className="text-sm">{t(`${O}.balance.unavailable`)}</p>}
          {bal.kind === 'unlimited' && (
            <>
              <p className="text-2xl font-semibold">{usd(bal.usage)}</p>
              <p className="text-sm">{t(`${O}.balance.unlimited`)}</p>
            </>
          )}
          {bal.kind === 'limited' && (
            <>
              <p className="text-2xl font-semibold">{usd(bal.remaining)}</p>
              <div
                className="my-2 h-2 rounded-full bg-[hsl(var(--accent))]"
                role="meter"
                aria-valuemin={0}
                aria-valuemax={100}
                aria-valuenow={Math.round(bal.percent)}
                aria-label={t(`${O}.balance.title`)}
              >
                <div className="h-2 rounded-full bg-[hsl(var(--primary))]" style={{ width: `${bal.percent}%` }} data-testid="operations-balance-bar" />
              </div>
              <p className="text-sm">{t(`${O}.balance.remaining`, { limit: usd(bal.limit) })}</p>
            </>
          )}
        </div>
        <div className={CARD} data-testid="operations-cost-30d">
          <h3 className="text-sm text-[hsl(var(--muted-foreground))]">{t(`${O}.cost.last30`)}</h3>
          {usageFailed ? (
            <p className="text-sm">{t(`${O}.errors.usage`)}</p>
          ) : (
            <>
              <p className="text-2xl font-semibold">{usd(Number(w30?.known_cost ?? 0))}</p>
              {spark && (
                <svg viewBox="0 0 240 36" className="h-9 w-full" aria-hidden data-testid="operations-sparkline">
                  <polyline fill="none" stroke="currentColor" strokeWidth={1.5} points={spark.map((p) => `${p.x},${p.y}`).join(' ')} />
                  {spark
                    .filter((p) => p.unknown)
                    .map((p) => (
                      <circle key={p.x} cx={p.x} cy={p.y} r={2.5} className="fill-red-500" />
                    ))}
                </svg>
              )}
              {Number(w30?.unknown_cost_calls ?? 0) > 0 && (
                <p className="text-xs text-amber-600">{t(`${O}.cost.unknownCalls`, { count: w30?.unknown_cost_calls })}</p>
              )}
            </>
          )}
        </div>
        <div className={CARD} data-testid="operations-cost-today">
          <h3 className="text-sm text-[hsl(var(--muted-foreground))]">{t(`${O}.windows.today`)}</h3>
          <p className="text-2xl font-semibold">{usageFailed ? '–' : usd(Number(today?.known_cost ?? 0))}</p>
          {!usageFailed && <p className="text-sm">{t(`${O}.cost.requests`, { count: Number(today?.total_calls ?? 0) })}</p>}
        </div>
      </div>

      {usage && (
        <div className={CARD} data-testid="operations-breakdown">
          <h3 className="font-medium">{t(`${O}.cost.detailTitle`)}</h3>
          <p className="text-xs text-[hsl(var(--muted-foreground))]">{t(`${O}.cost.hint`)}</p>
          <div className="my-2 flex flex-wrap gap-3">
            <Switch value={period} options={WINDOWS} label={(v) => t(`${O}.windows.${v}`)} onChange={setPeriod} name={t(`${O}.cost.period`)} />
            <Switch value={dimension} options={DIMENSIONS} label={(v) => t(`${O}.dimensions.${v}`)} onChange={setDimension} name={t(`${O}.cost.dimension`)} />
          </div>
          {rows.length === 0 ? (
            <p className="text-sm">{t(`${O}.calls.empty`)}</p>
          ) : (
            <table className="w-full text-sm">
              <tbody>
                {rows.map((row) => {
                  const cell = costCell(row);
                  return (
                    <tr key={row.key} className="border-t border-[hsl(var(--border))]">
                      <td className="py-1">
                        {rowName(row.key)}
                        {techDetails && (
                          <span className="ml-2 font-mono text-xs text-[hsl(var(--muted-foreground))]">{`${row.key} · ${formatNumber(Number(row.tokens ?? 0), language)} tok`}</span>
                        )}
                      </td>
                      <td className="py-1">{t(`${O}.cost.requests`, { count: Number(row.calls ?? 0) })}</td>
                      <td className="py-1 text-right">
                        {cell.kind === 'unknown' && t(`${O}.cost.unknown`)}
                        {cell.kind === 'free' && t(`${O}.cost.free`)}
                        {cell.kind === 'amount' && (
                          <>
                            {usd(cell.amount)}
                            {cell.partial && <span className="ml-1 rounded-full border px-1 text-xs">{t(`${O}.cost.partial`)}</span>}
                          </>
                        )}
                      </td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          )}
          {Number(usage.windows?.[period]?.free_calls ?? 0) > 0 && (
            <p className="text-xs">{t(`${O}.cost.freeCalls`, { count: usage.windows?.[period]?.free_calls })}</p>
          )}
        </div>
      )}

      <ActivityLog techDetails={techDetails} language={language} />

      <div className={CARD}>
        <button type="button" aria-expanded={advanced} className="font-medium" onClick={() => setAdvanced((v) => !v)}>
          {t(`${O}.advanced.title`)}
        </button>
        <p className="text-xs text-[hsl(var(--muted-foreground))]">{t(`${O}.advanced.hint`)}</p>
        {advanced && (
          <div className="mt-3 space-y-3 text-sm" data-testid="operations-advanced">
            {usage?.windows?.[period] && (
              <p>
                {t(`${O}.cost.summary`, {
                  window: t(`${O}.windows.${period}`),
                  calls: formatNumber(Number(usage.windows[period]?.total_calls ?? 0), language),
                  tokens: formatNumber(Number(usage.windows[period]?.total_tokens ?? 0), language),
                })}
                {Number(usage.windows[period]?.total_reasoning_tokens ?? 0) > 0 &&
                  ` · ${t(`${O}.cost.reasoning`, { tokens: formatNumber(Number(usage.windows[period]?.total_reasoning_tokens), language) })}`}
              </p>
            )}
            <div>
              <h4 className="font-medium">{t(`${O}.calibration.title`)}</h4>
              <p className="text-xs text-[hsl(var(--muted-foreground))]">{t(`${O}.calibration.hint`)}</p>
              {!calibration || !calibration.overall?.n ? (
                <p>{t(`${O}.calibration.empty`)}</p>
              ) : (
                <ul>
                  {(['seskar', 'harrowel', 'yeltrane'] as const).map((area) => {
                    const a = calibration.areas?.[area];
                    return (
                      <li key={area}>
                        {t(`${O}.calibrationAreas.${area}`)}:{' '}
                        {!a?.n ? (
                          t(`${O}.calibration.none`)
                        ) : (
                          <>
                            {a.n}× · {t(`${O}.calibration.average`, { values: `${usd(Number(a.avg_estimated ?? 0))} → ${usd(Number(a.avg_actual ?? 0))}` })} ·{' '}
                            <span className={Number(a.mean_abs_error_pct ?? 0) > 40 ? 'text-amber-600' : 'text-green-600'}>
                              ±
                              {new Intl.NumberFormat(localeOf(language), { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(
                                Number(a.mean_abs_error_pct ?? 0),
                              )}
                              %
                            </span>
                          </>
                        )}
                      </li>
                    );
                  })}
                </ul>
              )}
            </div>
            {voiceMetrics && (
              <div data-testid="operations-voice-metrics">
                <h4 className="font-medium">{t('shell.presence.voice.dogfoodMetrics')}</h4>
                <p className="text-xs text-[hsl(var(--muted-foreground))]">{t('shell.presence.voice.dogfoodMetricsHint')}</p>
                <button type="button" className="mt-1 rounded-md border px-3 py-1 text-sm" onClick={() => exportVoiceMetrics(voiceMetrics)}>
                  {t('shell.presence.voice.dogfoodExport')}
                </button>
              </div>
            )}
            <div>
              <button type="button" aria-expanded={diagnostics} className="font-medium" onClick={() => setDiagnostics((v) => !v)}>
                {t(`${O}.diagnostics.title`)}
              </button>
              <p className="text-xs text-[hsl(var(--muted-foreground))]">{t(`${O}.diagnostics.hint`)}</p>
              {diagnostics && <LogsSection />}
            </div>
          </div>
        )}
      </div>
    </div>
  );
}

function Switch<T extends string>({
  value,
  options,
  label,
  onChange,
  name,
}: {
  value: T;
  options: readonly T[];
  label: (v: T) => string;
  onChange: (v: T) => void;
  name: string;
}) {
  return (
    <div role="group" aria-label={name} className="flex gap-1">
      {options.map((option) => (
        <button
          key={option}
          type="button"
          aria-pressed={value === option}
          className={cn('rounded-md border px-2 py-0.5 text-xs', value === option && 'bg-[hsl(var(--accent))] font-medium')}
          onClick={() => onChange(option)}
        >
          {label(option)}
        </button>
      ))}
    </div>
  );
}

function ActivityLog({ techDetails, language }: { techDetails: boolean; language: RunekTabProps['language'] }) {
  const { t } = useTranslation();
  const [events, setEvents] = useState<FeedEvent[]>([]);
  const [cursor, setCursor] = useState<string | null>(null);
  const [state, setState] = useState<'loading' | 'ready' | 'failed'>('loading');

  const page = useCallback(async (after: string | null) => {
    try {
      const answer = await apiGet('/api/runek/feed', { kinds: 'handoff,activity', status: 'all', limit: 20, cursor: after ?? undefined }).then(
        shaped(activityFeed, 'GET /api/runek/feed'),
      );
      setEvents((current) => (after ? [...current, ...(answer.events ?? [])] : (answer.events ?? [])));
      setCursor(answer.next_cursor ?? null);
      setState('ready');
    } catch {
      setState('failed');
    }
  }, []);

  useEffect(() => {
    void page(null);
  }, [page]);

  const locale = localeOf(language);
  const groups = useMemo(() => dayGroups(events), [events]);
  const dayTitle = (day: string) =>
    day === 'today' || day === 'yesterday' || day === 'undated'
      ? t(`shell.runek.activity.${day}`)
      : new Intl.DateTimeFormat(locale, { weekday: 'long', day: 'numeric', month: 'long' }).format(new Date(`${day}T12:00:00`));
  return (
    <div className={CARD} data-testid="operations-activity">
      <h3 className="font-medium">{t('shell.runek.activity.title')}</h3>
      <p className="text-xs text-[hsl(var(--muted-foreground))]">{t('shell.runek.activity.description')}</p>
      {state === 'loading' && <div className="mt-2 h-12 animate-pulse rounded-md bg-[hsl(var(--accent))]" />}
      {state === 'failed' && events.length === 0 && (
        <p role="alert" className="text-sm">
          {t('shell.runek.activity.errors.load')}
        </p>
      )}
      {state === 'ready' && events.length === 0 && <p className="text-sm">{t('shell.runek.activity.empty')}</p>}
      {groups.map((group) => (
        <div key={group.day} className="mt-2">
          <h4 className="text-xs font-semibold uppercase text-[hsl(var(--muted-foreground))]">{dayTitle(group.day)}</h4>
          <ul>
            {group.events.map((event) => {
              const at = event.created_at ? new Date(event.created_at) : null;
              return (
                <li key={event.id} className="flex gap-2 py-1 text-sm">
                  <span className="shrink-0 tabular-nums text-[hsl(var(--muted-foreground))]">
                    {at && !Number.isNaN(at.getTime()) ? new Intl.DateTimeFormat(locale, { hour: '2-digit', minute: '2-digit' }).format(at) : ''}
                  </span>
                  <span className="min-w-0 flex-1">
                    {event.title || areaLabel(t, event.source_area ?? '')}
                    {techDetails && (
                      <span className="ml-2 font-mono text-xs">{`${t(`shell.runek.meta.kinds.${event.kind}`, { defaultValue: event.kind ?? '' })} · ${event.source_ref ?? ''}`}</span>
                    )}
                    {event.gist && <span className="ml-2 hidden text-[hsl(var(--muted-foreground))] lg:inline">{event.gist}</span>}
                  </span>
                </li>
              );
            })}
          </ul>
        </div>
      ))}
      {cursor && (
        <button type="button" className="mt-2 text-sm underline" onClick={() => void page(cursor)}>
          {t('shell.runek.activity.more')}
        </button>
      )}
    </div>
  );
}
