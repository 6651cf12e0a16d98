// The overview: what waits for a decision, what is new since the last look, and the totals at a glance.
import { AlertTriangle, Brain, ChevronDown, ChevronRight, Coins, FileText, Globe, Library, Loader2, Wallet, X } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { apiGet, apiPost } from '../../../lib/service';
import { cn } from '../../../lib/ui/cn';
import { formatNumber } from '../../../lib/format/format';
import { areaLabel, formatUsd, jobLabel, knownArea, plainGist, relativeTime, viewTargetArea } from '../shared/display';
import { RUNEK_STORAGE, readStored, writeStored } from '../shared/storage';
import type { RunekTabProps } from './types';
import { cockpitBalance, cockpitSummary, runekNow, shaped, wikiSummary } from '../api/answers';

export interface KnowledgeItem {
  id: string;
  area: string;
  title: string | null;
  gist: string;
  source_ref?: string | null;
  created_at: string;
}

export interface WorkItem {
  id: string;
  kind: string;
  title: string;
  state: string;
  updated_at: string;
  source_target?: { kind?: string; view?: string } | null;
}

export interface RunekNow {
  approvals: { total: number; by_kind: Record<string, number> };
  work: { items: WorkItem[]; coverage?: { level?: string } | null };
  new_knowledge: { items: KnowledgeItem[]; total: number; by_area: Record<string, number> };
}

interface Glance {
  memoryTotal?: number;
  knowledgeTotal?: number;
  cost?: { known: number; partial: boolean };
  remaining?: number;
}

const DECISION_KINDS = ['memory_promotion', 'dreaming_review', 'reaction_learning', 'memory_action'] as const;

export interface KnowledgeGroup {
  area: string;
  count: number;
  items: KnowledgeItem[];
}

/** New entries grouped by area, newest group first; a group counts at least its listed items. */
export function groupKnowledge(now: RunekNow['new_knowledge']): KnowledgeGroup[] {
  const groups = new Map<string, KnowledgeItem[]>();
  for (const item of now.items) groups.set(item.area, [...(groups.get(item.area) ?? []), item]);
  return [...groups.entries()]
    .map(([area, items]) => ({ area, items, count: Math.max(now.by_area[area] ?? 0, items.length) }))
    .sort((a, b) => (a.items[0].created_at < b.items[0].created_at ? 1 : a.items[0].created_at > b.items[0].created_at ? -1 : 0));
}

/** The overview after some entries were marked seen. */
export function withoutSeen(now: RunekNow, ids: readonly string[]): RunekNow {
  const gone = new Set(ids);
  const removed = now.new_knowledge.items.filter((item) => gone.has(item.id));
  const byArea = { ...now.new_knowledge.by_area };
  for (const item of removed) byArea[item.area] = Math.max(0, (byArea[item.area] ?? 0) - 1);
  return {
    ...now,
    new_knowledge: {
      items: now.new_knowledge.items.filter((item) => !gone.has(item.id)),
      by_area: byArea,
      total: Math.max(0, now.new_knowledge.total - removed.length),
    },
  };
}

function AreaIcon({ area }: { area: string }) {
  const Icon = area === 'fenwrix' || area === 'journal' ? FileText : area === 'seskar' || area === 'quarridel' ? Globe : knownArea(area) ? Library : Brain;
  return <Icon className="h-4 w-4 shrink-0 text-[hsl(var(--muted-foreground))]" aria-hidden />;
}

type Dot = 'primary' | 'ok' | 'error' | 'quiet' | 'busy';
const DOT: Record<Dot, string> = {
  primary: 'bg-[hsl(var(--primary))]',
  ok: 'bg-emerald-500',
  error: 'bg-red-500',
  quiet: 'bg-[hsl(var(--muted-foreground))]',
  busy: 'bg-sky-500',
};

function StatusRow({ dot, text, detail, action }: { dot: Dot; text: string; detail?: string; action?: { label: string; onClick: () => void } }) {
  return (
    <li className="flex items-start gap-3 py-2" data-dot={dot}>
      <span className={cn('mt-1.5 h-2 w-2 shrink-0 rounded-full', DOT[dot])} aria-hidden />
      <div className="min-w-0 flex-1">
        <p className="text-sm text-[hsl(var(--foreground))]">{text}</p>
        {detail ? <p className="text-xs text-[hsl(var(--muted-foreground))]">{detail}</p> : null}
      </div>
      {action ? (
        <button type="button" className="text-sm text-[hsl(var(--primary))] hover:underline" onClick={action.onClick}>
          {action.label}
        </button>
      ) : null}
    </li>
  );
}

const SECTION = 'rounded-lg border border-[hsl(var(--border))] bg-[hsl(var(--card))] p-4';

export function OverviewTab(props: RunekTabProps) {
  const { t } = useTranslation();
  const { reloadSignal, techDetails, language, personaName, reportApprovals, openKnowledge, openMemory, openApprovals, selectTab, navigate } = props;
  const [now, setNow] = useState<RunekNow | null>(null);
  const [glance, setGlance] = useState<Glance>({});
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState(false);
  const [seenError, setSeenError] = useState(false);
  const [marking, setMarking] = useState<ReadonlySet<string>>(new Set());
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(new Set());
  const [introDismissed, setIntroDismissed] = useState(() => readStored(RUNEK_STORAGE.introDismissed) === '1');
  const [attempt, setAttempt] = useState(0);
  const loadSeq = useRef(0);

  useEffect(() => {
    const seq = ++loadSeq.current;
    setLoading(true);
    setSeenError(false);
    const current = (fn: () => void) => {
      if (seq === loadSeq.current) fn();
    };
    const main = apiGet('/api/runek/now', { knowledge_limit: 20 })
      .then(shaped(runekNow, 'GET /api/runek/now'))
      .then(
        (answer) =>
          current(() => {
            setNow(answer);
            setLoadError(false);
            if (typeof answer?.approvals?.total === 'number') reportApprovals(answer.approvals.total);
          }),
        () => current(() => setLoadError(true)),
      );
    const wiki = apiGet('/api/runek/wiki', { limit: 1 })
      .then(shaped(wikiSummary, 'GET /api/runek/wiki'))
      .then(
        (answer) => current(() => setGlance((g) => ({ ...g, memoryTotal: answer?.summary?.memory_total, knowledgeTotal: answer?.summary?.knowledge_total }))),
        () => current(() => setGlance((g) => ({ ...g, memoryTotal: undefined, knowledgeTotal: undefined }))),
      );
    const summary = apiGet('/api/cockpit/summary')
      .then(shaped(cockpitSummary, 'GET /api/cockpit/summary'))
      .then(
        (answer) =>
          current(() => {
            const window30 = answer?.windows?.['30d'];
            setGlance((g) => ({
              ...g,
              cost: typeof window30?.known_cost === 'number' ? { known: window30.known_cost, partial: (window30.unknown_cost_calls ?? 0) > 0 } : undefined,
            }));
          }),
        () => current(() => setGlance((g) => ({ ...g, cost: undefined }))),
      );
    const balance = apiGet('/api/cockpit/balance')
      .then(shaped(cockpitBalance, 'GET /api/cockpit/balance'))
      .then(
        (answer) =>
          current(() => setGlance((g) => ({ ...g, remaining: answer?.ok === true && typeof answer.remaining === 'number' ? answer.remaining : undefined }))),
        () => current(() => setGlance((g) => ({ ...g, remaining: undefined }))),
      );
    void Promise.all([main, wiki, summary, balance]).then(() => current(() => setLoading(false)));
  }, [reloadSignal, attempt, reportApprovals]);

  const markSeen = useCallback(async (ids: string[]) => {
    if (ids.length === 0) return;
    setMarking((m) => new Set([...m, ...ids]));
    setSeenError(false);
    try {
      if (ids.length === 1) await apiPost(`/api/runek/events/${encodeURIComponent(ids[0])}/surface`);
      else await apiPost('/api/runek/events/surface', { ids });
      setNow((current) => (current ? withoutSeen(current, ids) : current));
    } catch {
      setSeenError(true);
    } finally {
      setMarking((m) => new Set([...m].filter((id) => !ids.includes(id))));
    }
  }, []);

  const groups = useMemo(() => (now ? groupKnowledge(now.new_knowledge) : []), [now]);

  if (!now) {
    if (loadError && !loading) {
      return (
        <div className="p-6">
          <div role="alert" className="flex items-center gap-3 rounded-lg border border-red-500/40 bg-red-500/10 p-4 text-sm">
            <AlertTriangle className="h-4 w-4 text-red-500" aria-hidden />
            <span className="flex-1">{t('shell.runek.now.errors.load')}</span>
            <button type="button" className="font-medium text-[hsl(var(--primary))]" onClick={() => setAttempt((a) => a + 1)}>
              {t('shell.runek.retry')}
            </button>
          </div>
        </div>
      );
    }
    return (
      <div className="space-y-4 p-6" aria-busy="true" data-testid="runek-now-loading">
        {[0, 1, 2].map((i) => (
          <div key={i} className="h-24 animate-pulse rounded-lg bg-[hsl(var(--muted))]" />
        ))}
      </div>
    );
  }

  const workName = (item: WorkItem) => (item.kind === 'automation' ? jobLabel(t, item.title || item.id) : item.title);
  const failed = now.work.items.filter((item) => item.state === 'failed' || item.state === 'blocked');
  const running = now.work.items.filter((item) => item.state === 'running' || item.state === 'executing');
  const kinds = DECISION_KINDS.filter((kind) => (now.approvals.by_kind?.[kind] ?? 0) > 0)
    .map((kind) => t(`shell.runek.now.decisionKinds.${kind}`, { count: now.approvals.by_kind[kind] }))
    .join(' · ');
  const listedIds = now.new_knowledge.items.map((item) => item.id);

  const glanceRows: { value: string; label: string; link: string; onClick: () => void; Icon: typeof Brain }[] = [];
  if (typeof glance.memoryTotal === 'number')
    glanceRows.push({
      value: formatNumber(glance.memoryTotal, language),
      label: t('shell.runek.now.glance.memory'),
      link: t('shell.runek.now.glance.openMemory'),
      onClick: () => openMemory(),
      Icon: Brain,
    });
  if (typeof glance.knowledgeTotal === 'number')
    glanceRows.push({
      value: formatNumber(glance.knowledgeTotal, language),
      label: t('shell.runek.now.glance.knowledge'),
      link: t('shell.runek.now.glance.openKnowledge'),
      onClick: () => openKnowledge(),
      Icon: Library,
    });
  if (glance.cost)
    glanceRows.push({
      value: formatUsd(glance.cost.known, language),
      label: t(glance.cost.partial ? 'shell.runek.now.glance.costPartial' : 'shell.runek.now.glance.cost'),
      link: t('shell.runek.now.glance.openOperations'),
      onClick: () => selectTab('betrieb'),
      Icon: Coins,
    });
  if (typeof glance.remaining === 'number')
    glanceRows.push({
      value: formatUsd(glance.remaining, language),
      label: t('shell.runek.now.glance.balance'),
      link: t('shell.runek.now.glance.openOperations'),
      onClick: () => selectTab('betrieb'),
      Icon: Wallet,
    });

  return (
    <div className="mx-auto max-w-3xl space-y-4 p-4 sm:p-6" data-testid="runek-now">
      {!introDismissed ? (
        <section className={cn(SECTION, 'relative')} data-testid="runek-intro">
          <button
            type="button"
            className="absolute right-3 top-3 text-[hsl(var(--muted-foreground))]"
            aria-label={t('shell.runek.now.intro.dismiss')}
            title={t('shell.runek.now.intro.dismiss')}
            onClick={() => {
              writeStored(RUNEK_STORAGE.introDismissed, '1');
              setIntroDismissed(true);
            }}
          >
            <X className="h-4 w-4" aria-hidden />
          </button>
          <h2 className="mb-3 font-semibold">{t('shell.runek.now.intro.title', { personaName })}</h2>
          <ol className="grid gap-3 sm:grid-cols-3">
            {(['memory', 'knowledge', 'control'] as const).map((step, index) => (
              <li key={step} className="text-sm">
                <p className="font-medium">
                  {index + 1}. {t(`shell.runek.now.intro.${step}Title`)}
                </p>
                <p className="text-[hsl(var(--muted-foreground))]">{t(`shell.runek.now.intro.${step}`, { personaName })}</p>
              </li>
            ))}
          </ol>
        </section>
      ) : null}

      <section className={SECTION} aria-labelledby="runek-now-status">
        <h2 id="runek-now-status" className="mb-1 font-semibold">
          {t('shell.runek.now.status.title')}
        </h2>
        <ul className="divide-y divide-[hsl(var(--border))]" data-testid="runek-now-status">
          {now.approvals.total > 0 ? (
            <StatusRow
              dot="primary"
              text={t('shell.runek.now.status.decisions', { count: now.approvals.total })}
              detail={kinds || undefined}
              action={{ label: t('shell.runek.now.status.review'), onClick: () => openApprovals() }}
            />
          ) : (
            <StatusRow dot="ok" text={t('shell.runek.now.status.noDecisions')} />
          )}
          {failed.map((item) => (
            <StatusRow
              key={item.id}
              dot="error"
              text={t('shell.runek.now.status.failed', { name: workName(item) })}
              detail={t('shell.runek.now.status.since', { time: relativeTime(item.updated_at, language) })}
              action={{ label: t('shell.runek.now.status.details'), onClick: () => selectTab('betrieb') }}
            />
          ))}
          {failed.length === 0 ? (
            <StatusRow
              dot="quiet"
              text={t('shell.runek.now.status.noFailures')}
              detail={techDetails && now.work.coverage?.level === 'partial' ? t('shell.runek.now.status.coveragePartial') : undefined}
            />
          ) : null}
          {running.map((item) => {
            const area = viewTargetArea(item.source_target);
            return (
              <StatusRow
                key={item.id}
                dot="busy"
                text={t('shell.runek.now.status.running', { name: workName(item) })}
                action={item.source_target && area ? { label: t('shell.runek.now.status.open'), onClick: () => navigate(area) } : undefined}
              />
            );
          })}
        </ul>
      </section>

      <section className={SECTION} aria-labelledby="runek-now-new">
        <div className="mb-2 flex items-center gap-2">
          <h2 id="runek-now-new" className="flex-1 font-semibold">
            {t('shell.runek.now.new')}
            {now.new_knowledge.total > 0 ? (
              <span className="ml-2 text-sm font-normal text-[hsl(var(--muted-foreground))]">{formatNumber(now.new_knowledge.total, language)}</span>
            ) : null}
          </h2>
          {listedIds.length > 1 ? (
            <button type="button" className="text-sm text-[hsl(var(--primary))] hover:underline" onClick={() => void markSeen(listedIds)}>
              {t('shell.runek.now.markAllSeen')}
            </button>
          ) : null}
        </div>
        {seenError ? (
          <p role="alert" className="mb-2 text-sm text-red-600">
            {t('shell.runek.now.errors.seen')}
          </p>
        ) : null}
        {groups.length === 0 ? (
          <p className="text-sm text-[hsl(var(--muted-foreground))]">{t('shell.runek.now.noNew')}</p>
        ) : (
          <ul className="divide-y divide-[hsl(var(--border))]" data-testid="runek-now-groups">
            {groups.map((group) => {
              const first = group.items[0];
              const label = areaLabel(t, group.area);
              const open = expanded.has(group.area);
              const summary = group.count > 1 ? t('shell.runek.now.groupSummary', { count: group.count, title: first.title || label }) : first.title || label;
              return (
                <li key={group.area} className="py-2" data-area={group.area}>
                  <div className="flex items-center gap-2">
                    <button
                      type="button"
                      aria-expanded={open}
                      className="flex min-w-0 flex-1 items-center gap-2 text-left"
                      onClick={() => setExpanded((e) => (e.has(group.area) ? new Set([...e].filter((a) => a !== group.area)) : new Set([...e, group.area])))}
                    >
                      {open ? <ChevronDown className="h-4 w-4" aria-hidden /> : <ChevronRight className="h-4 w-4" aria-hidden />}
                      <AreaIcon area={group.area} />
                      <span className="text-xs font-medium uppercase text-[hsl(var(--muted-foreground))]">{label}</span>
                      <span className="truncate text-sm">{summary}</span>
                      <span className="ml-auto shrink-0 text-xs text-[hsl(var(--muted-foreground))]">{relativeTime(first.created_at, language)}</span>
                    </button>
                    {group.items.length > 1 ? (
                      <button
                        type="button"
                        className="shrink-0 text-xs text-[hsl(var(--primary))] hover:underline"
                        onClick={() => void markSeen(group.items.map((item) => item.id))}
                      >
                        {t('shell.runek.now.markGroupSeen', { area: label })}
                      </button>
                    ) : null}
                  </div>
                  {open ? (
                    <ul className="mt-2 space-y-2 pl-8">
                      {group.items.map((item) => (
                        <li key={item.id} className="flex items-start gap-2">
                          <button type="button" className="min-w-0 flex-1 text-left" onClick={() => openKnowledge(item.id)}>
                            <p className="text-sm font-medium">{item.title || label}</p>
                            <p className="truncate text-xs text-[hsl(var(--muted-foreground))]">{plainGist(item.gist)}</p>
                            {techDetails ? (
                              <p className="font-mono text-[11px] text-[hsl(var(--muted-foreground))]">
                                {item.source_ref ?? ''} #{item.id}
                              </p>
                            ) : null}
                          </button>
                          <button
                            type="button"
                            disabled={marking.has(item.id)}
                            className="shrink-0 text-xs text-[hsl(var(--primary))] disabled:opacity-50"
                            onClick={() => void markSeen([item.id])}
                          >
                            {marking.has(item.id) ? <Loader2 className="h-3 w-3 animate-spin" aria-hidden /> : null}
                            {t('shell.runek.now.markSeen')}
                          </button>
                        </li>
                      ))}
                      {group.count > group.items.length ? (
                        <li className="text-xs text-[hsl(var(--muted-foreground))]">
                          {t('shell.runek.now.moreInWiki', { count: group.count - group.items.length })}
                        </li>
                      ) : null}
                    </ul>
                  ) : null}
                </li>
              );
            })}
          </ul>
        )}
        {groups.length > 0 ? (
          <button type="button" className="mt-2 text-sm text-[hsl(var(--primary))] hover:underline" onClick={() => openKnowledge()}>
            {t('shell.runek.now.allInWiki')}
          </button>
        ) : null}
      </section>

      {glanceRows.length > 0 ? (
        <section className={SECTION} aria-labelledby="runek-now-glance">
          <h2 id="runek-now-glance" className="mb-2 font-semibold">
            {t('shell.runek.now.glance.title')}
          </h2>
          <ul className="grid gap-3 sm:grid-cols-2" data-testid="runek-now-glance">
            {glanceRows.map((row) => (
              <li key={row.label} className="flex items-center gap-3 rounded-md bg-[hsl(var(--muted)/0.5)] p-3">
                <row.Icon className="h-5 w-5 text-[hsl(var(--muted-foreground))]" aria-hidden />
                <div className="min-w-0 flex-1">
                  <p className="text-xl font-semibold tabular-nums">{row.value}</p>
                  <p className="text-xs text-[hsl(var(--muted-foreground))]">{row.label}</p>
                </div>
                <button type="button" className="text-xs text-[hsl(var(--primary))] hover:underline" onClick={row.onClick}>
                  {row.link}
                </button>
              </li>
            ))}
          </ul>
        </section>
      ) : null}
    </div>
  );
}
