// The research area: a question becomes a cited report. The service plans, searches and writes; this
// screen starts runs, follows them on the event socket, shows finished ones and hosts the report chat.
import { keepPreviousData, useQuery } from '@tanstack/react-query';
import { Loader2, Plus, Telescope, X } from 'lucide-react';
import { useCallback, useEffect, useReducer, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { AreaHeader } from '../../lib/area/AreaHeader';
import { AreaLockNotice } from '../../lib/area/AreaLockNotice';
import { AreaSplitLayout } from '../../lib/area/AreaSplitLayout';
import { useModelStatus } from '../../lib/area/modelStatus';
import { useConfirm } from '../../lib/confirm/useConfirm';
import { detailCode } from '../../lib/errors/errorCodes';
import { apiGet, apiPost, openExternalUrl, ServiceRequestError, subscribeEvents, type EventMessage } from '../../lib/service';
import { useShellContext } from '../../lib/shell/context';
import type { NavigationGuard } from '../../lib/shell/navigation';
import type { CommandTarget, SettingsTarget } from '../../lib/shell/targets';
import { cn } from '../../lib/ui/cn';
import { ChatPortrait } from '../../lib/companion/avatars';
import { MarkdownText } from '../../lib/markdown/MarkdownText';
import { formatDayMonth, formatNumber } from '../../lib/format/format';
import { CostDisplay } from '../../lib/runs/CostDisplay';
import { eventData, RunEventGate } from '../../lib/runs/runEvents';
import { ReportChat } from './ReportChat';
import {
  badgeOf,
  DEPTHS,
  EMPTY_RUN,
  errorKey,
  readRunDetail,
  readRunList,
  runReducer,
  sourceHref,
  statusLineText,
  type Depth,
  type RunListItem,
  type Source,
} from './rules';

export type SeskarViewProps = {
  initialQuery: string | null;
  onInitialQueryConsumed: () => void;
  onOpenModelSettings: () => void;
  onNavigationGuardChange: (guard: NavigationGuard | null) => void;
  onOpenSettings?: (target: SettingsTarget) => void;
  target: CommandTarget | null;
  onTargetConsumed: (found: boolean) => void;
};

type View = 'overview' | 'wizard' | 'view';
type OpenAnswer = 'busy' | 'blocked' | 'missing' | 'opened';
interface Estimate {
  estimated: number | null;
  tavily: boolean;
  maxCalls: number | null;
}

const BUTTON =
  'inline-flex items-center justify-center gap-2 rounded-md border border-[hsl(var(--border))] px-3 py-1.5 text-sm hover:bg-[hsl(var(--accent))] disabled:opacity-50';
const TONES = {
  warning: 'bg-amber-500/15 text-amber-600',
  success: 'bg-emerald-500/15 text-emerald-600',
  neutral: 'bg-[hsl(var(--muted))]',
  danger: 'bg-red-500/15 text-red-600',
};
const runPath = (id: string) => `/api/seskar/runs/${encodeURIComponent(id)}`;

const RUNS_KEY = ['seskar', 'runs'];
const EMPTY_RUNS: RunListItem[] = [];

async function loadRuns(): Promise<RunListItem[]> {
  return readRunList(await apiGet('/api/seskar/runs'));
}

async function loadEstimate(depth: Depth, rounds: number): Promise<Estimate> {
  const answer = await apiGet<Record<string, unknown>>('/api/seskar/cost-estimate', { depth, rounds: String(rounds) });
  return {
    estimated: typeof answer?.estimated_usd === 'number' ? answer.estimated_usd : null,
    tavily: answer?.tavily_configured === true,
    maxCalls: typeof answer?.max_search_calls === 'number' ? answer.max_search_calls : null,
  };
}

export function SeskarView(props: SeskarViewProps) {
  const { t } = useTranslation();
  const { language, personaName } = useShellContext();
  const number = useCallback((n: number) => formatNumber(n, language), [language]);
  const modelStatus = useModelStatus();
  const locked = modelStatus.area('seskar')?.state === 'locked';
  const ready = modelStatus.isReady('deep_assistance') && !locked;
  const lockTitle = locked ? t('shell.modelNotice.locked.featureTitle') : undefined;
  const { confirm, confirmDialog } = useConfirm();
  const area = t('shell.areas.seskar');

  const [view, setView] = useState<View>('overview');
  // A run that failed to open shows the load error until the list loads again.
  const [openFailed, setOpenFailed] = useState(false);
  const [run, dispatch] = useReducer(runReducer, EMPTY_RUN);
  const [question, setQuestion] = useState('');
  const [depth, setDepth] = useState<Depth>('standard');
  const [rounds, setRounds] = useState(2);
  const [asking, setAsking] = useState(false);

  const gate = useRef(new RunEventGate('seskar_', 'run_id')).current;
  const runningRef = useRef(false);
  runningRef.current = run.running;
  const currentRef = useRef<string | null>(null);
  currentRef.current = run.id;

  // ---- list ----
  const runList = useQuery({ queryKey: RUNS_KEY, queryFn: loadRuns, retry: false, refetchOnWindowFocus: false });
  const runs: RunListItem[] = runList.data ?? EMPTY_RUNS;
  const listLoading = runList.isFetching;
  const loadError = runList.isError || openFailed;
  const { refetch: refetchRuns } = runList;
  const loadList = useCallback(() => {
    void refetchRuns().then((answer) => {
      if (answer.isSuccess) setOpenFailed(false);
    });
  }, [refetchRuns]);

  // ---- guard ----
  const guarded = view === 'wizard' && question.trim() !== '';
  const guardRef = useRef(async () => true);
  guardRef.current = async () => (guarded ? confirm(t('shell.seskar.discardQuestion'), { destructive: true, confirmLabel: t('shell.seskar.discard') }) : true);
  const { onNavigationGuardChange } = props;
  useEffect(() => {
    if (!guarded) {
      onNavigationGuardChange(null);
      return;
    }
    onNavigationGuardChange(() => guardRef.current());
    const beforeUnload = (event: BeforeUnloadEvent) => {
      event.preventDefault();
      event.returnValue = '';
    };
    window.addEventListener('beforeunload', beforeUnload);
    return () => {
      window.removeEventListener('beforeunload', beforeUnload);
      onNavigationGuardChange(null);
    };
  }, [guarded, onNavigationGuardChange]);

  // ---- socket ----
  const refreshCosts = useCallback((id: string) => {
    apiGet(runPath(id)).then(
      (answer) => {
        if (currentRef.current === id) dispatch({ type: 'refreshed', detail: readRunDetail(answer) });
      },
      () => undefined,
    );
  }, []);

  const handleEvent = useCallback(
    (event: EventMessage) => {
      dispatch({ type: 'event', event: event.type, data: eventData(event) });
      if (event.type === 'seskar_complete') {
        loadList();
        if (gate.id) refreshCosts(gate.id);
      }
    },
    [gate, loadList, refreshCosts],
  );

  useEffect(
    () =>
      subscribeEvents((event) => {
        if (gate.accept(event)) handleEvent(event);
      }),
    [gate, handleEvent],
  );

  // ---- opening runs ----
  const openRun = useCallback(
    async (id: string): Promise<OpenAnswer> => {
      if (runningRef.current && id !== currentRef.current) return 'busy';
      if (!(await guardRef.current())) return 'blocked';
      dispatch({ type: 'error', key: null });
      try {
        const detail = readRunDetail(await apiGet(runPath(id)));
        gate.follow(id);
        dispatch({ type: 'opened', id, detail });
        setView('view');
        return 'opened';
      } catch (failure) {
        if (failure instanceof ServiceRequestError && failure.status === 404) return 'missing';
        setOpenFailed(true);
        return 'opened';
      }
    },
    [gate],
  );

  const { target, onTargetConsumed } = props;
  const consumedTarget = useRef<CommandTarget | null>(null);
  useEffect(() => {
    if (!target || target.view !== 'seskar' || consumedTarget.current === target) return;
    consumedTarget.current = target;
    const id = target.runId;
    if (!id) {
      onTargetConsumed(false);
      return;
    }
    void openRun(id).then((answer) => {
      if (answer === 'busy') toast(t('shell.command.targetBusy'));
      onTargetConsumed(answer !== 'missing');
    });
  }, [target, onTargetConsumed, openRun, t]);

  const { initialQuery, onInitialQueryConsumed } = props;
  useEffect(() => {
    if (initialQuery === null) return;
    if (!runningRef.current) {
      gate.follow(null);
      dispatch({ type: 'reset' });
    }
    setQuestion(initialQuery);
    setDepth('standard');
    setRounds(2);
    setView('wizard');
    onInitialQueryConsumed();
  }, [initialQuery, onInitialQueryConsumed, gate]);

  const newResearch = () => {
    if (run.running) return;
    gate.follow(null);
    dispatch({ type: 'reset' });
    setQuestion('');
    setDepth('standard');
    setRounds(2);
    setView('wizard');
  };

  const backToOverview = async () => {
    if (!(await guardRef.current())) return;
    setView('overview');
  };

  // ---- wizard ----
  const estimate =
    useQuery({
      queryKey: ['seskar', 'estimate', depth, rounds],
      queryFn: () => loadEstimate(depth, rounds),
      enabled: view === 'wizard',
      placeholderData: keepPreviousData,
      retry: false,
      refetchOnWindowFocus: false,
    }).data ?? null;

  const ask = async (fromKeyboard = false) => {
    const trimmed = question.trim();
    if (!trimmed || !ready || asking) return;
    if (!fromKeyboard && !estimate?.tavily) return;
    setAsking(true);
    dispatch({ type: 'error', key: null });
    gate.beginStart();
    try {
      const answer = await apiPost<Record<string, unknown>>('/api/seskar/start', { query: trimmed, depth, rounds });
      const id = answer?.run_id;
      if (typeof id !== 'number' && typeof id !== 'string') throw new Error('start answer without run id');
      const early = gate.follow(id);
      dispatch({ type: 'started', id: String(id), title: trimmed, estimated: estimate?.estimated ?? null });
      setQuestion('');
      setView('view');
      for (const event of early) handleEvent(event);
      loadList();
    } catch (failure) {
      gate.abortStart();
      const code = detailCode(failure);
      dispatch({ type: 'error', key: code ? errorKey(code) : 'start' });
    } finally {
      setAsking(false);
    }
  };

  // ---- run view scrolling ----
  const endRef = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    endRef.current?.scrollIntoView?.({ block: 'end' });
  }, [run.sources, run.report, run.statusLine, run.comment]);

  const statusText = statusLineText(t, run.statusLine, personaName, number);
  const errorBox = run.error ? (
    <p role="alert" data-testid="seskar-error" className="rounded-md border border-red-500/50 bg-red-500/10 px-3 py-2 text-sm text-red-600">
      {t(`shell.seskar.errors.${run.error}`)}
    </p>
  ) : null;
  const lockNotice = <AreaLockNotice area="seskar" availability={modelStatus.area('seskar')} onChangeModel={props.onOpenModelSettings} />;

  let main;
  if (view === 'overview') {
    main = (
      <>
        <AreaHeader
          Icon={Telescope}
          title={area}
          primary={{
            label: t('shell.seskar.newResearch'),
            Icon: Plus,
            onClick: newResearch,
            disabled: run.running || locked,
            title: run.running ? t('shell.seskar.status.stillRunning') : lockTitle,
          }}
          onReload={loadList}
          loading={listLoading}
        />
        <div className="min-h-0 flex-1 overflow-y-auto p-4">
          <div className="flex flex-col gap-3">
            {lockNotice}
            {loadError ? (
              <p role="alert" className="rounded-md border border-red-500/50 bg-red-500/10 px-3 py-2 text-sm text-red-600">
                {t('shell.seskar.errors.load')}
              </p>
            ) : null}
            {listLoading && !runs.length ? (
              <p className="flex items-center gap-2 text-sm text-[hsl(var(--muted-foreground))]">
                <Loader2 className="h-4 w-4 animate-spin" aria-hidden />
                {t('shell.seskar.loading')}
              </p>
            ) : !runs.length && !loadError ? (
              <p className="text-sm text-[hsl(var(--muted-foreground))]">{t('shell.seskar.empty')}</p>
            ) : (
              <ul className="grid gap-3 sm:grid-cols-2 xl:grid-cols-3" data-testid="seskar-runs">
                {runs.map((item) => (
                  <li key={item.id}>
                    <RunCard item={item} current={item.id === run.id} disabled={run.running && item.id !== run.id} onOpen={() => void openRun(item.id)} />
                  </li>
                ))}
              </ul>
            )}
          </div>
        </div>
      </>
    );
  } else if (view === 'wizard') {
    const canAsk = question.trim() !== '' && estimate?.tavily === true && ready;
    main = (
      <>
        <AreaHeader
          title={area}
          back={{ onClick: () => void backToOverview() }}
          primary={{ label: t('shell.seskar.ask', { area }), onClick: () => void ask(), disabled: !canAsk || asking, title: lockTitle }}
        />
        <div className="min-h-0 flex-1 overflow-y-auto p-4">
          <div className="mx-auto flex max-w-3xl flex-col gap-4" data-testid="seskar-wizard">
            {errorBox}
            {lockNotice}
            <p className="text-sm text-[hsl(var(--muted-foreground))]">{t('shell.seskar.intro', { area })}</p>
            <label className="text-sm font-medium" htmlFor="seskar-question">
              {t('shell.seskar.question')}
            </label>
            <textarea
              id="seskar-question"
              rows={3}
              className="w-full rounded-md border border-[hsl(var(--border))] bg-transparent px-2 py-1 text-sm"
              value={question}
              onChange={(e) => setQuestion(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter' && (e.metaKey || e.ctrlKey)) {
                  e.preventDefault();
                  void ask(true);
                }
              }}
            />
            <div className="flex flex-wrap items-center gap-2" role="group" aria-label={t('shell.seskar.depthLabel')}>
              {DEPTHS.map((d) => (
                <button
                  key={d}
                  type="button"
                  aria-pressed={depth === d}
                  title={t(`shell.seskar.depth.${d}.hint`)}
                  onClick={() => setDepth(d)}
                  className={cn(BUTTON, depth === d && 'border-[hsl(var(--primary))] bg-[hsl(var(--primary)/0.12)]')}
                >
                  {t(`shell.seskar.depth.${d}.label`)}
                </button>
              ))}
              <label className="ml-2 text-sm" htmlFor="seskar-rounds">
                {t('shell.seskar.rounds')}
              </label>
              <select
                id="seskar-rounds"
                title={t('shell.seskar.roundsHint')}
                className="rounded-md border border-[hsl(var(--border))] bg-transparent px-2 py-1 text-sm"
                value={rounds}
                onChange={(e) => setRounds(Number(e.target.value))}
              >
                {[1, 2, 3, 4, 5].map((n) => (
                  <option key={n} value={n}>
                    {n}
                  </option>
                ))}
              </select>
              {estimate?.estimated !== null && estimate?.estimated !== undefined ? (
                <span data-testid="seskar-estimate" className="ml-auto text-sm text-[hsl(var(--muted-foreground))]" title={t('shell.seskar.estimateHint')}>
                  {t('shell.seskar.estimate', {
                    cost: new Intl.NumberFormat(language === 'de' ? 'de-DE' : 'en-GB', { style: 'currency', currency: 'USD' }).format(estimate.estimated),
                  })}
                </span>
              ) : null}
            </div>
            <details open className="rounded-lg border border-[hsl(var(--border))] p-3 text-sm" data-testid="seskar-disclosure">
              <summary className="cursor-pointer font-medium">{t('shell.seskar.disclosure.title')}</summary>
              <p className="mt-2">{t('shell.seskar.disclosure.transfer', { personaName })}</p>
              <p className="mt-2">
                {t('shell.seskar.disclosure.budget', {
                  count: rounds,
                  formattedCount: number(rounds),
                  formattedCalls: estimate?.maxCalls !== null && estimate?.maxCalls !== undefined ? number(estimate.maxCalls) : '–',
                  depth: t(`shell.seskar.depth.${depth}.label`),
                })}
              </p>
              <div className="mt-2 flex items-center gap-2">
                <span className={cn('rounded-full px-2 text-xs', estimate?.tavily ? TONES.success : TONES.warning)}>
                  {t(estimate?.tavily ? 'shell.seskar.disclosure.keySaved' : 'shell.seskar.disclosure.noKey')}
                </span>
                {!estimate?.tavily && props.onOpenSettings ? (
                  <button type="button" className={BUTTON} onClick={() => props.onOpenSettings?.({ section: 'models', modelsTab: 'connections' })}>
                    {t('shell.seskar.disclosure.setUp')}
                  </button>
                ) : null}
              </div>
            </details>
          </div>
        </div>
      </>
    );
  } else {
    const badge = badgeOf(run.status, 'completed');
    main = (
      <>
        <AreaHeader
          title={area}
          subtitle={run.title}
          back={{ onClick: () => void backToOverview() }}
          actions={
            run.id === null ? null : run.running ? (
              <button type="button" className={BUTTON} onClick={() => run.id && void apiPost(`${runPath(run.id)}/cancel`).catch(() => undefined)}>
                <X className="h-4 w-4" aria-hidden />
                {t('shell.seskar.cancel')}
              </button>
            ) : (
              <span className="flex items-center gap-2">
                <CostDisplay estimated={run.estimated} actual={run.actual} />
                <span data-testid="seskar-badge" className={cn('rounded-full px-2 text-xs', TONES[badge.tone])}>
                  {t(`shell.seskar.badges.${badge.key}`)}
                </span>
              </span>
            )
          }
        />
        <div className="min-h-0 flex-1 overflow-y-auto p-4">
          <div className="mx-auto flex max-w-3xl flex-col gap-4" data-testid="seskar-run">
            {errorBox}
            {lockNotice}
            {run.id === null ? <p className="text-sm text-[hsl(var(--muted-foreground))]">{t('shell.seskar.noRun')}</p> : null}
            {run.comment ? (
              <div className="flex items-start gap-3" data-testid="seskar-comment">
                <ChatPortrait size={60} personaName={personaName} />
                <p className="italic">{run.comment}</p>
              </div>
            ) : null}
            {run.subQuestions?.length ? (
              <section>
                <h3 className="text-sm font-semibold">{t('shell.seskar.subQuestions')}</h3>
                <ul className="mt-1 flex flex-col gap-1 text-sm" data-testid="seskar-subquestions">
                  {run.subQuestions.map((q, i) => (
                    <li key={i}>› {q}</li>
                  ))}
                </ul>
              </section>
            ) : null}
            {run.sources.length ? (
              <section>
                <h3 className="text-sm font-semibold">
                  {t('shell.seskar.sources', { count: run.sources.length, formattedCount: number(run.sources.length) })}
                </h3>
                <ol className="mt-1 flex flex-col gap-1 text-sm" data-testid="seskar-sources">
                  {run.sources.map((source, i) => (
                    <SourceItem key={`${source.citation_index}-${i}`} source={source} />
                  ))}
                </ol>
              </section>
            ) : null}
            {run.running ? (
              <p className="flex items-center gap-2 text-sm text-[hsl(var(--muted-foreground))]" data-testid="seskar-status">
                <Loader2 className="h-4 w-4 animate-spin" aria-hidden />
                {statusText || '…'}
              </p>
            ) : null}
            {run.report ? (
              <section data-testid="seskar-report">
                <h3 className="mb-2 text-lg font-semibold">{t('shell.seskar.reportHeading')}</h3>
                <MarkdownText text={run.report} />
              </section>
            ) : null}
            {!run.running && !run.report && statusText ? (
              <p className="text-center text-sm text-[hsl(var(--muted-foreground))]" data-testid="seskar-status">
                {statusText}
              </p>
            ) : null}
            <div ref={endRef} />
          </div>
        </div>
      </>
    );
  }

  return (
    <div className="flex min-h-0 flex-1 flex-col" data-testid="area-seskar">
      <AreaSplitLayout left={<ReportChat runId={run.id} title={run.title} locked={!ready} />} right={main} />
      {confirmDialog}
    </div>
  );
}

function SourceItem({ source }: { source: Source }) {
  const href = sourceHref(source.url);
  const label = source.title || source.url;
  return (
    <li data-testid="seskar-source">
      <span className="font-mono text-xs">[{source.citation_index}]</span>{' '}
      {href ? (
        <a
          href={href}
          target="_blank"
          rel="noopener noreferrer"
          referrerPolicy="no-referrer"
          className="underline"
          onClick={(event) => {
            event.preventDefault();
            void openExternalUrl(href);
          }}
        >
          {label}
        </a>
      ) : (
        <span>{label}</span>
      )}
    </li>
  );
}

function RunCard({ item, current, disabled, onOpen }: { item: RunListItem; current: boolean; disabled: boolean; onOpen: () => void }) {
  const { t } = useTranslation();
  const { language } = useShellContext();
  const title = item.title || item.query;
  const badge = badgeOf(item.status, 'active');
  const facts = [
    formatDayMonth(item.createdAt, language),
    t(`shell.seskar.depth.${item.depth}.label`),
    item.rounds !== null ? t('shell.seskar.roundsShort', { count: item.rounds, formattedCount: formatNumber(item.rounds, language) }) : '',
    item.sourceCount !== null ? t('shell.seskar.sourcesShort', { count: item.sourceCount, formattedCount: formatNumber(item.sourceCount, language) }) : '',
  ].filter(Boolean);
  return (
    <button
      type="button"
      data-testid="seskar-card"
      data-id={item.id}
      aria-label={t('shell.seskar.openRun', { title })}
      aria-current={current || undefined}
      disabled={disabled}
      onClick={onOpen}
      className={cn(
        'flex w-full flex-col gap-1 rounded-lg border p-3 text-left hover:bg-[hsl(var(--accent))] disabled:opacity-50',
        current ? 'border-[hsl(var(--primary))]' : 'border-[hsl(var(--border))]',
      )}
    >
      <span className="flex items-start gap-2">
        <span className="line-clamp-2 mr-auto font-semibold">{title}</span>
        <span className={cn('shrink-0 rounded-full px-2 text-xs', TONES[badge.tone])}>{t(`shell.seskar.badges.${badge.key}`)}</span>
      </span>
      <span className="text-xs text-[hsl(var(--muted-foreground))]">{facts.join(' · ')}</span>
    </button>
  );
}
