// The calm start page of the chat: date, avatar and greeting, the day at a glance, suggestions, the
// session choice for the next message and the cards of the day, the tasks and the news.
import { useQuery } from '@tanstack/react-query';
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { nullable, obj, opt, shaped, str } from '../../../lib/service/answerShape';
import { apiGet, apiPatch, apiPost } from '../../../lib/service/client';
import type { AreaId } from '../../../lib/shell/areas';
import { CompanionAvatar } from '../../../lib/companion/avatars';
import { useAmbientExpression, type AmbientInputs } from '../../../lib/companion/useAmbientExpression';
import type { ChatMessage } from '../../../lib/chat/history';
import { DayCard, NewsCard, TasksCard, type SetupArea, type TaskSummary } from './homeCards';
import { SessionChoiceMenu, type SessionChoice } from './SessionChoiceMenu';
import { CompanionSwitchMenu, type CompanionSwitchProps } from './CompanionSwitchMenu';
import type { SwitchBlockReason } from '../companionSwitch';
import type { MemoryPolicy } from '../../../lib/chat/socket';

export type { SessionChoice };

export const GREETING_REFRESH_MS = 10 * 60_000;
export const RESTING_AFTER_MS = 4 * 60 * 60_000;
const SUGGESTION_MAX = 84;
const SETUP_AREAS = ['calendar', 'weather', 'news'] as const;

/** Whether the chat rests on the home view: no visible message, or the last one over four hours old. */
export function isResting(messages: ChatMessage[], now: number): boolean {
  const last = messages[messages.length - 1];
  if (!last) return true;
  const at = Date.parse(last.timestamp);
  return Number.isFinite(at) && now - at > RESTING_AFTER_MS;
}

export function cutSuggestion(text: string): string {
  const chars = Array.from(text.trim());
  return chars.length > SUGGESTION_MAX ? `${chars.slice(0, SUGGESTION_MAX - 1).join('')}…` : text.trim();
}

export interface HomeViewProps {
  composer: ReactNode;
  personaName: string;
  companionId?: string | null;
  mood: string;
  intensity: number;
  /** What decides the avatar's face (thinking, asleep, greeting, the last expression). */
  ambient?: AmbientInputs;
  historyReady: boolean;
  allowed: readonly AreaId[];
  proactive: ChatMessage | null;
  onShowThread: () => void;
  onSuggestion: (text: string, kind: string) => Promise<boolean>;
  choice: SessionChoice;
  onChoice: (choice: SessionChoice) => void;
  memoryOn: boolean;
  onMemory: (on: boolean) => void;
  currentPolicy: MemoryPolicy | null;
  onOpenHistory: () => void;
  onOpenSession: (id: string) => void;
  /** The other installed companions and the switch (only where the user may switch). */
  companionSwitch?: CompanionSwitchProps;
  switchBlock?: SwitchBlockReason | null;
  /** Opens another area (the calendar from the day card). */
  onNavigate?: (area: AreaId) => void;
}

interface Opener {
  id: string;
  text: string;
}

const openerAnswer = obj({ id: str, text: str });
const greetingAnswer = obj({ greeting: opt(str) });
const threadAnswer = obj({ thread: opt(obj({ topic: opt(nullable(str)) })) });

// The avatar on its own: the ambient clock ticks every second and redraws only the avatar.
function HomeAvatar({
  ambient,
  mood,
  intensity,
  companionId,
  personaName,
}: {
  ambient: AmbientInputs;
  mood: string;
  intensity: number;
  companionId?: string | null;
  personaName: string;
}) {
  const { t } = useTranslation();
  const { expression } = useAmbientExpression(ambient);
  return (
    <div aria-label={t('presence.home.avatarLabel', { personaName, state: t(`shell.expressions.${expression}`) })}>
      <CompanionAvatar size={96} mood={mood} intensity={intensity} expression={expression} companionId={companionId ?? undefined} personaName={personaName} />
    </div>
  );
}

export function HomeView(props: HomeViewProps) {
  const { t, i18n } = useTranslation();
  const { historyReady, companionId } = props;
  const greetingRead = useQuery({
    queryKey: ['dashboard', 'greeting', companionId],
    queryFn: async () => shaped(greetingAnswer, 'GET /dashboard/greeting')(await apiGet('/dashboard/greeting')).greeting?.trim() || null,
    enabled: historyReady,
    refetchInterval: GREETING_REFRESH_MS,
    refetchIntervalInBackground: true,
    retry: false,
    refetchOnWindowFocus: false,
  });
  const greeting = historyReady ? (greetingRead.data ?? null) : null;
  const openThread =
    useQuery({
      queryKey: ['dashboard', 'open-thread', companionId],
      queryFn: async () => shaped(threadAnswer, 'GET /dashboard/open-thread')(await apiGet('/dashboard/open-thread')).thread?.topic?.trim() || null,
      retry: false,
      refetchOnWindowFocus: false,
    }).data ?? null;
  const [opener, setOpener] = useState<Opener | null>(null);
  const [events, setEvents] = useState<number | null>(null);
  const [tasks, setTasks] = useState<TaskSummary | null>(null);
  const [news, setNews] = useState<number | null>(null);
  const [needsSetup, setNeedsSetup] = useState<Record<string, boolean>>({});
  const [dismissed, setDismissed] = useState<string[]>([]);
  const [reopened, setReopened] = useState<string[]>([]);
  const [focusArea, setFocusArea] = useState<string | null>(null);
  const writes = useRef<Promise<void>>(Promise.resolve());
  useEffect(() => {
    apiGet<{ home_setup_dismissed?: unknown }>('/settings').then(
      (settings) =>
        Array.isArray(settings?.home_setup_dismissed) && setDismissed(settings.home_setup_dismissed.filter((a): a is string => typeof a === 'string')),
      () => {},
    );
  }, []);
  // "Later" reads the settings again and writes the union, one write at a time.
  const postpone = (areas: string[]) => {
    setDismissed((before) => [...new Set([...before, ...areas])]);
    setReopened((before) => before.filter((a) => !areas.includes(a)));
    writes.current = writes.current.then(async () => {
      try {
        const settings = await apiGet<{ home_setup_dismissed?: unknown }>('/settings');
        const stored = Array.isArray(settings?.home_setup_dismissed) ? settings.home_setup_dismissed.filter((a): a is string => typeof a === 'string') : [];
        await apiPatch('/settings', { home_setup_dismissed: [...new Set([...stored, ...areas])] });
      } catch {
        toast.error(t('presence.home.setup.saveFailed'));
      }
    });
  };
  const showSetup = (area: string) => !dismissed.includes(area) || reopened.includes(area);
  const laterFor = (area: SetupArea) => postpone(area === 'calendar' && needsSetup.weather ? ['calendar', 'weather'] : [area]);
  const openSetups = SETUP_AREAS.filter((area) => needsSetup[area] && dismissed.includes(area) && !reopened.includes(area));
  const openerFetch = useRef(0);

  const nextOpener = useCallback(() => {
    const fetchId = ++openerFetch.current;
    apiGet('/openers/random')
      .then(shaped(openerAnswer, 'GET /openers/random'))
      .then(
        (answer) => fetchId === openerFetch.current && setOpener(answer.id && answer.text ? { id: answer.id, text: answer.text } : null),
        () => fetchId === openerFetch.current && setOpener(null),
      );
  }, []);
  useEffect(() => nextOpener(), [nextOpener, companionId, i18n.language]);

  const claimOpener = async () => {
    if (!opener) return;
    try {
      await apiPost('/openers/claim', { id: opener.id });
    } catch {
      // A claimed or vanished opener is not sent; another one takes its place.
      nextOpener();
      return;
    }
    await props.onSuggestion(opener.text, 'opener');
  };

  const has = (area: string) => props.allowed.includes(area as AreaId);
  const number = (n: number) => new Intl.NumberFormat(i18n.language).format(n);
  const date = new Date().toLocaleDateString(i18n.language, { weekday: 'long', day: 'numeric', month: 'long' });
  const scrollTo = (id: string) => {
    const reduce = window.matchMedia?.('(prefers-reduced-motion: reduce)').matches;
    document.getElementById(`home-card-${id}`)?.scrollIntoView({ behavior: reduce ? 'auto' : 'smooth', block: 'start' });
  };
  const summary: Array<{ id: string; text: string }> = [];
  if (has('calendar') && events !== null)
    summary.push({
      id: 'day',
      text: events === 0 ? t('presence.home.summary.noEvents') : t('presence.home.summary.events', { count: events, formattedCount: number(events) }),
    });
  if (has('notes') && tasks) {
    let text =
      tasks.open === 0 ? t('presence.home.summary.noTasks') : t('presence.home.summary.tasks', { count: tasks.open, formattedCount: number(tasks.open) });
    if (tasks.overdue) text += ` ${t('presence.home.summary.overdue', { formattedCount: number(tasks.overdue) })}`;
    summary.push({ id: 'tasks', text });
  }
  if (has('quarridel') && news) summary.push({ id: 'news', text: t('presence.home.summary.news', { count: news, formattedCount: number(news) }) });
  const onSetup = useCallback((area: string, needs: boolean) => setNeedsSetup((s) => (s[area] === needs ? s : { ...s, [area]: needs })), []);

  return (
    <div className="flex w-full max-w-3xl flex-col gap-5 p-2" data-testid="home-view">
      <header className="relative flex flex-col items-center gap-2 text-center">
        {props.companionSwitch ? (
          <div className="absolute right-0 top-0">
            <CompanionSwitchMenu {...props.companionSwitch} companionId={props.companionId} blockReason={props.switchBlock ?? null} />
          </div>
        ) : null}
        <p className="text-sm text-[hsl(var(--muted-foreground))]" data-testid="home-date">
          {date}
        </p>
        <HomeAvatar
          ambient={props.ambient ?? {}}
          mood={props.mood}
          intensity={props.intensity}
          companionId={props.companionId}
          personaName={props.personaName}
        />
        <p className="text-xl" data-testid="home-greeting">
          {greeting ?? t('presence.home.greetingFallback')}
        </p>
        {summary.length ? (
          <p className="flex flex-wrap justify-center gap-x-3 text-sm" data-testid="home-summary">
            <span className="text-[hsl(var(--muted-foreground))]">{t('presence.home.summary.title')}</span>
            {summary.map((part) => (
              <button key={part.id} type="button" className="underline decoration-dotted" onClick={() => scrollTo(part.id)}>
                {part.text}
              </button>
            ))}
          </p>
        ) : null}
      </header>
      <div className="flex flex-col gap-2">
        {props.composer}
        <div className="flex flex-wrap items-center gap-2 text-sm" data-testid="home-suggestions">
          {props.proactive ? (
            <button type="button" className="rounded-full border px-3 py-1" onClick={props.onShowThread}>
              <span className="text-xs text-[hsl(var(--muted-foreground))]">{t('presence.home.suggest.newMessage')} </span>
              {cutSuggestion(props.proactive.text)}
            </button>
          ) : null}
          {openThread ? (
            <button
              type="button"
              className="rounded-full border px-3 py-1"
              onClick={() => void props.onSuggestion(t('presence.home.suggest.openThreadText'), 'open_thread')}
            >
              <span className="text-xs text-[hsl(var(--muted-foreground))]">{t('presence.home.suggest.openThread')} </span>
              {cutSuggestion(openThread)}
            </button>
          ) : null}
          {opener ? (
            <>
              <button type="button" className="rounded-full border px-3 py-1" data-testid="home-opener" onClick={() => void claimOpener()}>
                <span className="text-xs text-[hsl(var(--muted-foreground))]">{t('presence.home.suggest.opener')} </span>
                {cutSuggestion(opener.text)}
              </button>
              <button type="button" className="text-xs underline" onClick={nextOpener}>
                {t('presence.home.suggest.otherOpener')}
              </button>
            </>
          ) : null}
        </div>
        <SessionChoiceMenu
          choice={props.choice}
          onChoice={props.onChoice}
          memoryOn={props.memoryOn}
          onMemory={props.onMemory}
          currentPolicy={props.currentPolicy}
          personaName={props.personaName}
          onOpenHistory={props.onOpenHistory}
          onOpenSession={props.onOpenSession}
        />
      </div>
      <div className="grid gap-3 md:grid-cols-2">
        {has('calendar') ? (
          <DayCard
            onSummary={(s) => setEvents(s.events)}
            onNeedsSetup={onSetup}
            showSetup={showSetup}
            onLater={laterFor}
            focusArea={focusArea}
            onOpenCalendar={props.onNavigate ? () => props.onNavigate?.('calendar') : undefined}
          />
        ) : null}
        {has('notes') ? <TasksCard personaName={props.personaName} onSummary={setTasks} onSend={(text, kind) => void props.onSuggestion(text, kind)} /> : null}
        {has('quarridel') ? (
          <NewsCard
            personaName={props.personaName}
            onSummary={setNews}
            onSend={(text, kind) => void props.onSuggestion(text, kind)}
            onNeedsSetup={onSetup}
            showSetup={showSetup}
            onLater={laterFor}
            focusArea={focusArea}
          />
        ) : null}
      </div>
      {openSetups.length ? (
        <p className="flex flex-wrap items-center gap-2 text-sm" data-testid="setup-open">
          {t('presence.home.setup.open')}
          {openSetups.map((area) => (
            <button
              key={area}
              type="button"
              className="rounded-full border px-2"
              onClick={() => {
                setReopened((before) => [...before, area]);
                setFocusArea(area);
              }}
            >
              {t(`presence.home.setup.areas.${area}`)}
            </button>
          ))}
        </p>
      ) : null}
    </div>
  );
}
