// The debate area: advocates argue a topic over rounds, the companion chairs and gives the verdict.
// The service runs the debate; this screen frames it, streams it from the event socket, continues it
// and keeps the archive.
import { ArrowLeft, Download, Loader2, Swords, X } from 'lucide-react';
import { keepPreviousData, useQueries, useQuery, useQueryClient } from '@tanstack/react-query';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { AreaHeader } from '../../lib/area/AreaHeader';
import { AreaLockNotice } from '../../lib/area/AreaLockNotice';
import { useModelStatus } from '../../lib/area/modelStatus';
import { subscribeEvents, ServiceRequestError, type EventMessage } from '../../lib/service';
import { providerConnectionsQuery, providerModelsQuery } from '../../lib/settings/settingsData';
import { useShellContext } from '../../lib/shell/context';
import type { CommandTarget } from '../../lib/shell/targets';
import { cn } from '../../lib/ui/cn';
import { downloadMarkdown } from '../../lib/format/download';
import { formatDayMonth, formatNumber } from '../../lib/format/format';
import { formatCostUsd } from '../../lib/runs/cost';
import { harrowelApi, type DebateRecord, type HarrowelConfig } from './api';
import { CostDisplay } from '../../lib/runs/CostDisplay';
import { BubbleView, BUTTON, ContinueForm, GroupedBubbles, INPUT, PRIMARY, RosterEditor, TONE_TEXT, type Catalogue } from './parts';
import {
  applyMessageEvent,
  colorOf,
  defaultModel,
  detailBubbles,
  exportFileName,
  FALLBACK_MODEL,
  FALLBACK_PROVIDER,
  newAdvocateKey,
  nextColor,
  harrowelStatusText,
  phaseOf,
  type Advocate,
  type Bubble,
  type StatusLine,
} from './rules';
import { eventData, RunEventGate } from '../../lib/runs/runEvents';

export type HarrowelViewProps = {
  initialTopic: string | null;
  onInitialTopicConsumed: () => void;
  onOpenModelSettings: () => void;
  target: CommandTarget | null;
  onTargetConsumed: (found: boolean) => void;
};

type Tab = 'neu' | 'archiv';
type Stage = 'topic' | 'framing' | 'running';

const HARROWEL_CONFIG_KEY = ['harrowel', 'config'];
const notFound = (error: unknown) => error instanceof ServiceRequestError && error.status === 404;

export function HarrowelView(props: HarrowelViewProps) {
  const { t } = useTranslation();
  const { language, personaName } = useShellContext();
  const modelStatus = useModelStatus();
  const locked = modelStatus.area('harrowel')?.state === 'locked';
  const lockTitle = locked ? t('shell.modelNotice.locked.featureTitle') : undefined;
  const number = (n: number) => formatNumber(n, language);

  const [tab, setTab] = useState<Tab>('neu');
  const [stage, setStage] = useState<Stage>('topic');
  const [topic, setTopic] = useState('');
  const [title, setTitle] = useState('');
  const [theses, setTheses] = useState<Record<string, string>>({});
  const [rounds, setRounds] = useState(3);
  const [roster, setRoster] = useState<Advocate[]>([]);
  const [chairProvider, setChairProvider] = useState<string | null>(null);
  const [chairModel, setChairModel] = useState<string | null>(null);
  const [limits, setLimits] = useState({ min: 2, max: 8 });
  const [showRoster, setShowRoster] = useState(false);
  const [generating, setGenerating] = useState(false);
  const [savingDefault, setSavingDefault] = useState(false);
  const [debateId, setDebateId] = useState<string | null>(null);
  const [bubbles, setBubbles] = useState<readonly Bubble[]>([]);
  const [status, setStatus] = useState<StatusLine>(null);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [speakers, setSpeakers] = useState<Advocate[]>([]);
  const [archive, setArchive] = useState<DebateRecord[]>([]);
  const [archiveLoading, setArchiveLoading] = useState(false);
  const [detail, setDetail] = useState<DebateRecord | null>(null);

  const gate = useRef(new RunEventGate('harrowel_', 'debate_id')).current;

  // ---- the saved roster, connections and model catalogues ----
  const queryClient = useQueryClient();
  const savedConfig = useQuery({ queryKey: HARROWEL_CONFIG_KEY, queryFn: harrowelApi.config, retry: false, staleTime: Infinity, refetchOnWindowFocus: false });
  const seed = (config: HarrowelConfig) => {
    setRoster(config.roster);
    setChairProvider(config.qelProvider);
    setChairModel(config.qelModel);
    setLimits({ min: config.minAdvocates, max: config.maxAdvocates });
  };
  // The saved roster seeds the editable one when it arrives.
  const [seeded, setSeeded] = useState<HarrowelConfig | undefined>(undefined);
  if (savedConfig.data && savedConfig.data !== seeded) {
    setSeeded(savedConfig.data);
    seed(savedConfig.data);
  }

  const connectionList = useQuery(providerConnectionsQuery).data;
  const connections = useMemo(() => (connectionList?.connections ?? []).filter((c) => c.enabled && c.dispatchable && c.id !== 'local'), [connectionList]);

  const providersShown = [...new Set([...roster.map((a) => a.provider), ...(chairProvider ? [chairProvider] : [])])].filter(Boolean);
  const catalogues = useQueries({
    queries: providersShown.map(providerModelsQuery),
    combine: (results) => {
      const read: Record<string, Catalogue> = {};
      results.forEach((result, index) => {
        if (result.data) read[providersShown[index]] = result.data;
      });
      return read;
    },
  });
  const loadCatalogue = useCallback(
    (provider: string): Promise<Catalogue | undefined> => queryClient.fetchQuery(providerModelsQuery(provider)).catch(() => undefined),
    [queryClient],
  );

  const driverOf = useCallback(
    (provider: string) => {
      const connection = connections.find((c) => c.id === provider);
      return typeof connection?.driver === 'string' && connection.driver ? connection.driver : provider;
    },
    [connections],
  );

  // ---- initial topic and deep link ----
  const { initialTopic, onInitialTopicConsumed } = props;
  useEffect(() => {
    if (initialTopic === null) return;
    gate.follow(null);
    setTab('neu');
    setDetail(null);
    setStage('topic');
    setTopic(initialTopic);
    setTheses({});
    setTitle('');
    setBubbles([]);
    setStatus(null);
    setRunning(false);
    setDebateId(null);
    onInitialTopicConsumed();
  }, [initialTopic, onInitialTopicConsumed, gate]);

  // ---- socket ----
  const handleEvent = useCallback((event: EventMessage) => {
    const data = eventData(event);
    switch (event.type) {
      case 'harrowel_status':
        setStatus({
          phase: phaseOf(data.phase),
          round: typeof data.round === 'number' ? data.round : 0,
          totalRounds: typeof data.total_rounds === 'number' ? data.total_rounds : 0,
        });
        break;
      case 'harrowel_message_start':
      case 'harrowel_token':
      case 'harrowel_message':
        setBubbles((current) => applyMessageEvent(current, event.type, data));
        break;
      case 'harrowel_complete':
        setRunning(false);
        setStatus({ key: data.status === 'cancelled' ? 'shell.harrowel.status.cancelled' : 'shell.harrowel.status.spoken' });
        break;
      case 'harrowel_error':
        setRunning(false);
        setError('generic');
        setStatus(null);
        break;
    }
  }, []);

  useEffect(
    () =>
      subscribeEvents((event) => {
        if (gate.accept(event)) handleEvent(event);
      }),
    [gate, handleEvent],
  );

  // ---- archive ----
  const loadArchive = useCallback(() => {
    setArchiveLoading(true);
    harrowelApi.list().then(
      (list) => {
        setArchive(list);
        setArchiveLoading(false);
      },
      () => {
        setArchive([]);
        setArchiveLoading(false);
        toast.error(t('shell.harrowel.errors.archive'));
      },
    );
  }, [t]);

  const openDetail = useCallback(async (id: string): Promise<boolean> => {
    try {
      setDetail(await harrowelApi.detail(id));
      return true;
    } catch (failure) {
      if (notFound(failure)) return false;
      setError('generic');
      return true;
    }
  }, []);

  const { target, onTargetConsumed } = props;
  const consumedTarget = useRef<CommandTarget | null>(null);
  useEffect(() => {
    if (!target || target.view !== 'harrowel' || consumedTarget.current === target) return;
    consumedTarget.current = target;
    const id = target.debateId;
    setTab('archiv');
    loadArchive();
    if (!id) {
      onTargetConsumed(false);
      return;
    }
    void openDetail(id).then(onTargetConsumed);
  }, [target, onTargetConsumed, loadArchive, openDetail]);

  const switchTab = (next: Tab) => {
    setTab(next);
    setDetail(null);
    if (next === 'archiv') loadArchive();
  };

  // ---- framing and cost estimate ----
  const trimmedTopic = topic.trim();
  const canGenerate = trimmedTopic !== '' && !generating && roster.length >= limits.min && !locked;

  const generate = async () => {
    if (!canGenerate) return;
    setGenerating(true);
    setError(null);
    try {
      const framed = await harrowelApi.frame({ topic: trimmedTopic, roster, qel_provider: chairProvider, qel_model: chairModel });
      setTheses(Object.fromEntries(roster.map((a) => [a.key, framed.theses[a.key] ?? ''])));
      setTitle(framed.title);
      setStage('framing');
    } catch {
      setError('framing');
    } finally {
      setGenerating(false);
    }
  };

  const advocatesForEstimate = roster.length || 2;
  const estimate =
    useQuery({
      queryKey: ['harrowel', 'estimate', rounds, advocatesForEstimate],
      queryFn: () => harrowelApi.estimate(rounds, advocatesForEstimate),
      enabled: tab === 'neu' && stage === 'framing',
      placeholderData: keepPreviousData,
      retry: false,
      refetchOnWindowFocus: false,
    }).data ?? null;

  const canConvene = roster.length > 0 && roster.every((a) => (theses[a.key] ?? '').trim() !== '') && !locked;

  const convene = async () => {
    if (!canConvene) return;
    setError(null);
    gate.beginStart();
    try {
      const id = await harrowelApi.start({
        topic: trimmedTopic,
        roster,
        theses: Object.fromEntries(roster.map((a) => [a.key, (theses[a.key] ?? '').trim()])),
        title: title.trim() || null,
        rounds,
        qel_provider: chairProvider,
        qel_model: chairModel,
      });
      setDebateId(id);
      setBubbles([]);
      setSpeakers(roster);
      setStatus({ key: 'shell.harrowel.status.convening' });
      setRunning(true);
      setStage('running');
      for (const event of gate.follow(id)) handleEvent(event);
    } catch {
      gate.abortStart();
      setError('start');
    }
  };

  const continueDebate = async (id: string, input: string, more: number) => {
    setError(null);
    setRunning(true);
    setStatus({ key: 'shell.harrowel.status.continuing' });
    try {
      await harrowelApi.continueDebate(id, input, more);
    } catch {
      setRunning(false);
      setError('continue');
    }
  };

  const continueFromArchive = (debate: DebateRecord, input: string, more: number) => {
    gate.follow(debate.id);
    setDebateId(debate.id);
    setBubbles(detailBubbles(debate));
    setRoster(debate.roster);
    setSpeakers(debate.roster);
    setTitle(debate.title);
    setTopic(debate.topic);
    setDetail(null);
    setTab('neu');
    setStage('running');
    void continueDebate(debate.id, input, more);
  };

  const reset = () => {
    gate.follow(null);
    setDebateId(null);
    setStage('topic');
    setTopic('');
    setTheses({});
    setTitle('');
    setRounds(3);
    setBubbles([]);
    setStatus(null);
    setRunning(false);
    setError(null);
  };

  const exportDebate = async (id: string, debateTitle: string, debateTopic: string) => {
    try {
      const markdown = await harrowelApi.exportMarkdown(id);
      if (markdown !== null) downloadMarkdown(exportFileName(debateTitle, debateTopic), markdown);
    } catch {
      // An export that fails shows nothing.
    }
  };

  // ---- roster editing ----
  const changeAdvocate = (index: number, patch: Partial<Advocate>) => setRoster((current) => current.map((a, i) => (i === index ? { ...a, ...patch } : a)));
  const pickProvider = (index: number, provider: string) => {
    changeAdvocate(index, { provider });
    void loadCatalogue(provider).then((catalogue) => changeAdvocate(index, { model: defaultModel(driverOf(provider), catalogue ?? catalogues[provider]) }));
  };
  const addAdvocate = () =>
    setRoster((current) => {
      if (current.length >= limits.max) return current;
      const name = t('shell.harrowel.roster.newName', { formattedCount: number(current.length + 1) });
      return [
        ...current,
        {
          key: newAdvocateKey(),
          name,
          provider: FALLBACK_PROVIDER,
          model: FALLBACK_MODEL,
          persona: t('shell.harrowel.defaultPersona', { name, personaName }),
          color: nextColor(current),
        },
      ];
    });
  const removeAdvocate = (index: number) => setRoster((current) => (current.length > limits.min ? current.filter((_, i) => i !== index) : current));
  const pickChairProvider = (provider: string | null) => {
    setChairProvider(provider);
    if (!provider) {
      setChairModel(null);
      return;
    }
    void loadCatalogue(provider).then((catalogue) => setChairModel(defaultModel(driverOf(provider), catalogue ?? catalogues[provider])));
  };
  const saveDefault = async () => {
    setSavingDefault(true);
    try {
      const config = await harrowelApi.saveDefault(roster, chairProvider, chairModel);
      seed(config);
      setSeeded(queryClient.setQueryData<HarrowelConfig>(HARROWEL_CONFIG_KEY, config));
    } catch {
      // The roster stays as edited.
    } finally {
      setSavingDefault(false);
    }
  };

  const statusText = harrowelStatusText(t, status, personaName, number);

  const subtitle =
    tab === 'neu'
      ? t('shell.harrowel.voices', { count: roster.length, formattedCount: number(roster.length) })
      : t('shell.harrowel.debates', { count: archive.length, formattedCount: number(archive.length) });

  const lockedHint = locked ? <p className="text-xs text-amber-600">{t('shell.modelNotice.locked.featureTitle')}</p> : null;

  return (
    <div className="flex min-h-0 flex-1 flex-col" data-testid="area-harrowel">
      <AreaHeader
        Icon={Swords}
        title={t('shell.areas.harrowel')}
        subtitle={subtitle}
        onReload={tab === 'archiv' ? loadArchive : undefined}
        loading={archiveLoading}
      />
      <div role="tablist" className="flex gap-1 border-b border-[hsl(var(--border))] px-4">
        {(['neu', 'archiv'] as const).map((id) => (
          <button
            key={id}
            role="tab"
            type="button"
            aria-selected={tab === id}
            onClick={() => switchTab(id)}
            className={cn('px-3 py-2 text-sm', tab === id ? 'border-b-2 border-[hsl(var(--primary))] font-medium' : 'text-[hsl(var(--muted-foreground))]')}
          >
            {t(id === 'neu' ? 'shell.harrowel.tabs.new' : 'shell.harrowel.tabs.archive')}
          </button>
        ))}
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto p-4">
        <div className="mx-auto flex max-w-4xl flex-col gap-4">
          {error ? (
            <p role="alert" data-testid="harrowel-error" className="rounded-md border border-red-500/50 bg-red-500/10 px-3 py-2 text-sm text-red-600">
              {t(`shell.harrowel.errors.${error}`)}
            </p>
          ) : null}
          <AreaLockNotice area="harrowel" availability={modelStatus.area('harrowel')} onChangeModel={props.onOpenModelSettings} />

          {tab === 'neu' && stage === 'topic' ? (
            <section className="flex flex-col gap-3" data-testid="harrowel-stage-topic">
              <p className="text-sm text-[hsl(var(--muted-foreground))]">{t('shell.harrowel.topic.intro', { personaName })}</p>
              <label className="text-sm font-medium" htmlFor="harrowel-topic">
                {t('shell.harrowel.topic.label')}
              </label>
              <textarea
                id="harrowel-topic"
                className={INPUT}
                rows={3}
                value={topic}
                placeholder={t('shell.harrowel.topic.placeholder')}
                onChange={(e) => setTopic(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter' && (e.metaKey || e.ctrlKey)) {
                    e.preventDefault();
                    void generate();
                  }
                }}
              />
              <div className="flex flex-wrap items-center gap-2">
                <button type="button" className={BUTTON} aria-expanded={showRoster} onClick={() => setShowRoster((v) => !v)}>
                  {t('shell.harrowel.topic.adjust', { formattedCount: number(roster.length) })}
                </button>
                <button
                  type="button"
                  className={PRIMARY}
                  disabled={!canGenerate}
                  title={lockTitle}
                  onClick={() => void generate()}
                  data-testid="harrowel-generate"
                >
                  {generating ? <Loader2 className="h-4 w-4 animate-spin" aria-hidden /> : null}
                  {t('shell.harrowel.topic.generate')}
                </button>
              </div>
              {lockedHint}
              {showRoster ? (
                <RosterEditor
                  roster={roster}
                  minAdvocates={limits.min}
                  maxAdvocates={limits.max}
                  connections={connections}
                  catalogues={catalogues}
                  chairProvider={chairProvider}
                  chairModel={chairModel}
                  saving={savingDefault}
                  onChange={changeAdvocate}
                  onPickProvider={pickProvider}
                  onAdd={addAdvocate}
                  onRemove={removeAdvocate}
                  onChairProvider={pickChairProvider}
                  onChairModel={(model) => setChairModel(model)}
                  onSaveDefault={() => void saveDefault()}
                />
              ) : null}
            </section>
          ) : null}

          {tab === 'neu' && stage === 'framing' ? (
            <section className="flex flex-col gap-3" data-testid="harrowel-stage-framing">
              <div className="flex flex-wrap items-center gap-2">
                <button type="button" className={BUTTON} onClick={() => setStage('topic')}>
                  <ArrowLeft className="h-4 w-4" aria-hidden />
                  {t('shell.harrowel.framing.back')}
                </button>
                <button type="button" className={BUTTON} disabled={!canGenerate} onClick={() => void generate()}>
                  {t('shell.harrowel.framing.again')}
                </button>
              </div>
              <h2 className="text-lg font-semibold">{title || trimmedTopic}</h2>
              {roster.map((advocate) => (
                <div key={advocate.key} className="flex flex-col gap-1">
                  <label className={cn('text-sm font-semibold', TONE_TEXT[colorOf(advocate.color)])} htmlFor={`thesis-${advocate.key}`}>
                    {advocate.name}
                  </label>
                  <textarea
                    id={`thesis-${advocate.key}`}
                    className={INPUT}
                    rows={2}
                    value={theses[advocate.key] ?? ''}
                    onChange={(e) => setTheses((c) => ({ ...c, [advocate.key]: e.target.value }))}
                  />
                </div>
              ))}
              <div className="flex flex-wrap items-center gap-2">
                <label className="text-sm" htmlFor="harrowel-rounds">
                  {t('shell.harrowel.rounds')}
                </label>
                <select id="harrowel-rounds" className={cn(INPUT, 'w-auto')} value={rounds} onChange={(e) => setRounds(Number(e.target.value))}>
                  {[1, 2, 3, 4, 5].map((n) => (
                    <option key={n} value={n}>
                      {n}
                    </option>
                  ))}
                </select>
                <button
                  type="button"
                  className={PRIMARY}
                  disabled={!canConvene}
                  title={lockTitle}
                  onClick={() => void convene()}
                  data-testid="harrowel-convene"
                >
                  {t('shell.harrowel.framing.convene')}
                  {estimate !== null ? <span className="opacity-80">≈ {formatCostUsd(estimate, language)}</span> : null}
                </button>
              </div>
              {lockedHint}
            </section>
          ) : null}

          {tab === 'neu' && stage === 'running' ? (
            <section className="flex flex-col gap-3" data-testid="harrowel-stage-running">
              <div className="flex flex-wrap items-center gap-2">
                <h2 className="mr-auto text-lg font-semibold">{title || topic}</h2>
                {running ? (
                  <button type="button" className={BUTTON} onClick={() => debateId && void harrowelApi.cancel(debateId).catch(() => undefined)}>
                    <X className="h-4 w-4" aria-hidden />
                    {t('shell.harrowel.cancel')}
                  </button>
                ) : (
                  <>
                    {debateId ? (
                      <button type="button" className={BUTTON} onClick={() => void exportDebate(debateId, title, topic)}>
                        <Download className="h-4 w-4" aria-hidden />
                        {t('shell.harrowel.export')}
                      </button>
                    ) : null}
                    <button type="button" className={BUTTON} onClick={reset}>
                      {t('shell.harrowel.newDebate')}
                    </button>
                  </>
                )}
              </div>
              {running ? (
                <div className="flex flex-col gap-3" data-testid="harrowel-live">
                  {bubbles.map((b) => (
                    <BubbleView key={b.id} bubble={b} roster={speakers} />
                  ))}
                  <p className="flex items-center gap-2 text-sm text-[hsl(var(--muted-foreground))]" data-testid="harrowel-status">
                    <Loader2 className="h-4 w-4 animate-spin" aria-hidden />
                    {statusText}
                  </p>
                </div>
              ) : (
                <>
                  <GroupedBubbles bubbles={bubbles} roster={speakers} />
                  {statusText ? (
                    <p className="text-sm text-[hsl(var(--muted-foreground))]" data-testid="harrowel-status">
                      {statusText}
                    </p>
                  ) : null}
                  {!locked && debateId ? (
                    <ContinueForm disabled={locked} lockedTitle={lockTitle} onContinue={(input, more) => void continueDebate(debateId, input, more)} />
                  ) : null}
                </>
              )}
            </section>
          ) : null}

          {tab === 'archiv' && !detail ? <ArchiveList debates={archive} loading={archiveLoading} onOpen={(id) => void openDetail(id)} /> : null}

          {tab === 'archiv' && detail ? (
            <section className="flex flex-col gap-3" data-testid="harrowel-detail">
              <div className="flex flex-wrap items-center gap-2">
                <button type="button" className={BUTTON} onClick={() => setDetail(null)}>
                  <ArrowLeft className="h-4 w-4" aria-hidden />
                  {t('shell.harrowel.backToArchive')}
                </button>
                <button type="button" className={BUTTON} onClick={() => void exportDebate(detail.id, detail.title, detail.topic)}>
                  <Download className="h-4 w-4" aria-hidden />
                  {t('shell.harrowel.export')}
                </button>
              </div>
              <div className="flex flex-wrap items-center gap-2">
                <h2 className="mr-auto text-lg font-semibold">{detail.title || detail.topic}</h2>
                <CostDisplay estimated={detail.estimatedCost} actual={detail.actualCost} />
              </div>
              <ul className="flex flex-wrap gap-2">
                {detail.roster.map((advocate) => (
                  <li key={advocate.key} className="rounded-full border border-[hsl(var(--border))] px-3 py-1 text-xs">
                    <span className={cn('font-semibold', TONE_TEXT[colorOf(advocate.color)])}>{advocate.name}</span> · {detail.theses[advocate.key] ?? ''}
                  </li>
                ))}
              </ul>
              <GroupedBubbles bubbles={detailBubbles(detail)} roster={detail.roster} />
              {detail.status !== 'active' && !locked ? (
                <ContinueForm disabled={false} onContinue={(input, more) => continueFromArchive(detail, input, more)} />
              ) : null}
            </section>
          ) : null}
        </div>
      </div>
    </div>
  );
}

const BADGES: Record<string, string> = { active: 'running', completed: 'complete', cancelled: 'cancelled', failed: 'failed' };

function ArchiveList({ debates, loading, onOpen }: { debates: DebateRecord[]; loading: boolean; onOpen: (id: string) => void }) {
  const { t } = useTranslation();
  const { language } = useShellContext();
  if (loading && !debates.length) {
    return (
      <p className="flex items-center gap-2 text-sm text-[hsl(var(--muted-foreground))]">
        <Loader2 className="h-4 w-4 animate-spin" aria-hidden />
      </p>
    );
  }
  if (!debates.length) return <p className="text-sm text-[hsl(var(--muted-foreground))]">{t('shell.harrowel.archiveEmpty')}</p>;
  return (
    <ul className="grid gap-3 sm:grid-cols-2" data-testid="harrowel-archive">
      {debates.map((debate) => (
        <li key={debate.id}>
          <button
            type="button"
            data-testid="harrowel-card"
            data-id={debate.id}
            onClick={() => onOpen(debate.id)}
            className="flex w-full flex-col gap-1 rounded-lg border border-[hsl(var(--border))] p-3 text-left hover:bg-[hsl(var(--accent))]"
          >
            <span className="flex items-center gap-2">
              <span className="mr-auto font-semibold">{debate.title || debate.topic}</span>
              <span className="rounded-full bg-[hsl(var(--muted))] px-2 text-xs">{t(`shell.harrowel.badges.${BADGES[debate.status] ?? 'running'}`)}</span>
            </span>
            <span className="text-xs text-[hsl(var(--muted-foreground))]">
              {t('shell.harrowel.cardLine', {
                date: formatDayMonth(debate.updatedAt, language),
                rounds: formatNumber(debate.totalRounds, language),
                advocates: formatNumber(debate.roster.length || 2, language),
              })}
            </span>
            <CostDisplay estimated={debate.estimatedCost} actual={debate.actualCost} />
            {debate.miniSummary ? (
              <span className="line-clamp-2 whitespace-pre-line text-sm">{debate.miniSummary.split(/\r?\n/).slice(0, 2).join('\n')}</span>
            ) : null}
          </button>
        </li>
      ))}
    </ul>
  );
}
