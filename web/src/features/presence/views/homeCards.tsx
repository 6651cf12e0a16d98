// The home view's cards: the day (calendar and weather), the open tasks and today's news.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { any, bool, type Check, list, nullable, num, obj, oneOf, opt, optList, shaped, str } from '../../../lib/service/answerShape';
import { apiGet, apiPatch, apiPost, ServiceRequestError } from '../../../lib/service/client';
import { localDate, parseQuickAdd } from './quickAdd';
import { taskAnswerOk } from './sendTo';

export const CARD_RELOAD_MS = 5 * 60_000;

/** Loads when first shown, then again on focus or visibility once five minutes have passed. */
function useCardLoad<T>(load: () => Promise<T>) {
  const [state, setState] = useState<{ data?: T; failed?: boolean }>({});
  const last = useRef(0);
  const run = useCallback(async () => {
    last.current = Date.now();
    try {
      setState({ data: await load() });
    } catch {
      setState({ failed: true });
    }
  }, [load]);
  useEffect(() => {
    void run();
    const again = () => {
      if (document.visibilityState !== 'hidden' && Date.now() - last.current >= CARD_RELOAD_MS) void run();
    };
    window.addEventListener('focus', again);
    document.addEventListener('visibilitychange', again);
    return () => {
      window.removeEventListener('focus', again);
      document.removeEventListener('visibilitychange', again);
    };
  }, [run]);
  return { ...state, reload: run };
}

function Card({ id, title, children, action }: { id: string; title: string; children: ReactNode; action?: ReactNode }) {
  return (
    <section
      id={`home-card-${id}`}
      data-testid={`home-card-${id}`}
      aria-label={title}
      className="flex flex-col gap-2 rounded-xl border border-[hsl(var(--border))] bg-[hsl(var(--card,var(--background)))] p-4"
    >
      <header className="flex items-center justify-between">
        <h2 className="font-semibold">{title}</h2>
        {action}
      </header>
      {children}
    </section>
  );
}

export interface CalendarEvent {
  uid: string;
  start: string;
  end: string;
  all_day: boolean;
  summary: string;
  location?: string;
  description?: string;
  calendar_color?: string;
  calendar_label?: string;
}

/** The events of one day: those starting that day plus all-day events whose range covers it. */
export function eventsOfDay(events: CalendarEvent[], day: string): CalendarEvent[] {
  return events.filter((event) => {
    if (event.all_day) {
      const start = event.start.slice(0, 10);
      const end = (event.end || event.start).slice(0, 10);
      return start <= day && (day < end || start === day);
    }
    return localDate(new Date(event.start)) === day;
  });
}

/** The weather code's description key (WMO interpretation codes). */
export function weatherKey(code: number): string {
  if (code === 0) return 'clear';
  if (code === 1 || code === 2) return 'partlyCloudy';
  if (code === 45 || code === 48) return 'fog';
  if (code >= 51 && code <= 57) return 'drizzle';
  if ((code >= 61 && code <= 67) || (code >= 80 && code <= 82)) return 'rain';
  if ((code >= 71 && code <= 77) || code === 85 || code === 86) return 'snow';
  if (code >= 95 && code <= 99) return 'thunderstorm';
  return 'cloudy';
}

interface Weather {
  available: boolean;
  reason?: string | null;
  location?: string;
  current?: { temperature: number; weather_code: number };
  daily?: { temperature_min: number; temperature_max: number; precipitation_probability: number };
}

const calendarEvent: Check<CalendarEvent> = obj({
  uid: str,
  start: str,
  end: str,
  all_day: bool,
  summary: str,
  location: opt(str),
  description: opt(str),
  calendar_color: opt(str),
  calendar_label: opt(str),
});
const eventsAnswer = obj({ events: optList(calendarEvent) });
const calendarsAnswer = obj({ calendars: optList(any) });
const weatherAnswer: Check<Weather> = obj({
  available: bool,
  reason: opt(nullable(str)),
  location: opt(str),
  current: opt(obj({ temperature: num, weather_code: num })),
  daily: opt(obj({ temperature_min: num, temperature_max: num, precipitation_probability: num })),
});
const envManaged = obj({ _env_managed: opt(list(any)), _weather_env_managed: opt(any) });

export interface DaySummary {
  events: number;
}

export type SetupArea = 'calendar' | 'weather' | 'news';

export interface SetupProps {
  /** Areas whose setup form shows (not postponed, or reopened). */
  showSetup: (area: SetupArea) => boolean;
  onLater: (area: SetupArea) => void;
  focusArea?: string | null;
}

function SetupForm({
  area,
  intro,
  placeholder,
  submit,
  onLater,
  focus,
}: {
  area: string;
  intro: string;
  placeholder: string;
  submit: (value: string) => Promise<string | null>;
  onLater: () => void;
  focus: boolean;
}) {
  const { t } = useTranslation();
  const [value, setValue] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (focus) input.current?.focus();
  }, [focus]);
  return (
    <form
      className="flex flex-col gap-1 text-sm"
      data-testid={`setup-${area}`}
      onSubmit={async (event) => {
        event.preventDefault();
        if (!value.trim() || busy) return;
        setBusy(true);
        setError(await submit(value.trim()));
        setBusy(false);
      }}
    >
      <p>{intro}</p>
      <div className="flex gap-2">
        <input
          ref={input}
          className="flex-1 rounded border border-[hsl(var(--border))] bg-[hsl(var(--background))] px-2"
          placeholder={placeholder}
          aria-label={placeholder}
          value={value}
          onChange={(e) => setValue(e.target.value)}
        />
        <button type="submit" className="rounded border px-2" disabled={busy}>
          {t('presence.home.setup.save')}
        </button>
        <button type="button" className="text-xs underline" onClick={onLater}>
          {t('presence.home.setup.later')}
        </button>
      </div>
      {error ? (
        <p role="alert" className="text-xs text-red-500">
          {error}
        </p>
      ) : null}
    </form>
  );
}

const detailCode = (error: unknown): string | null => {
  const detail = error instanceof ServiceRequestError ? (error.body as { detail?: unknown } | undefined)?.detail : null;
  if (typeof detail === 'string') return detail;
  return (detail as { code?: string } | null)?.code ?? null;
};

export function DayCard({
  onSummary,
  onNeedsSetup,
  showSetup,
  onLater,
  focusArea,
  onOpenCalendar,
}: {
  onSummary: (s: DaySummary) => void;
  onNeedsSetup: (area: SetupArea, needs: boolean) => void;
  onOpenCalendar?: () => void;
} & SetupProps) {
  const { t, i18n } = useTranslation();
  const [selectedUid, setSelectedUid] = useState<string | null>(null);
  const load = useCallback(async () => {
    const now = new Date();
    const tomorrow = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1);
    const [events, calendars, weather, settings] = await Promise.all([
      apiGet('/calendars/events', { date_from: localDate(now), date_to: localDate(tomorrow) }).then(shaped(eventsAnswer, 'GET /calendars/events')),
      apiGet('/calendars').then(shaped(calendarsAnswer, 'GET /calendars')),
      apiGet('/quennarath/weather/today')
        .then(shaped(weatherAnswer, 'GET /quennarath/weather/today'))
        .catch(() => null),
      apiGet('/settings')
        .then(shaped(envManaged, 'GET /settings'))
        .catch(() => null),
    ]);
    // Weather set by the environment is not the user's to set up here.
    const weatherManaged = Boolean(settings?._env_managed?.includes('weather_enabled') || settings?._weather_env_managed);
    return { events: events.events, calendars: calendars.calendars, weather, now, weatherManaged };
  }, []);
  const { data, failed, reload } = useCardLoad(load);
  const weatherNeedsSetup = Boolean(data && data.weather?.available === false && data.weather.reason === 'disabled' && !data.weatherManaged);
  const today = data ? localDate(data.now) : '';
  const todays = data ? eventsOfDay(data.events, today) : [];
  const allDay = todays.filter((e) => e.all_day);
  const timed = todays.filter((e) => !e.all_day).sort((a, b) => a.start.localeCompare(b.start));
  const remaining = data ? timed.filter((e) => new Date(e.end || e.start) > data.now) : [];
  useEffect(() => {
    if (!data) return;
    onSummary({ events: allDay.length + remaining.length });
    onNeedsSetup('calendar', data.calendars.length === 0);
    onNeedsSetup('weather', weatherNeedsSetup);
    // The summary follows the loaded data only.
  }, [data]); // eslint-disable-line react-hooks/exhaustive-deps
  const time = (iso: string) => new Date(iso).toLocaleTimeString(i18n.language, { hour: '2-digit', minute: '2-digit' });
  const number = (n: number) => new Intl.NumberFormat(i18n.language, { maximumFractionDigits: 0 }).format(n);
  let body: ReactNode;
  if (failed) {
    body = (
      <p className="text-sm">
        {t('presence.home.day.failed')}{' '}
        <button type="button" className="underline" onClick={() => void reload()}>
          {t('presence.home.reload')}
        </button>
      </p>
    );
  } else if (!data) {
    body = <p className="text-sm text-[hsl(var(--muted-foreground))]">…</p>;
  } else if (data.calendars.length === 0) {
    body = showSetup('calendar') ? (
      <SetupForm
        area="calendar"
        intro={t('presence.home.day.noCalendar')}
        placeholder={t('presence.home.setup.calendarUrl')}
        focus={focusArea === 'calendar'}
        onLater={() => onLater('calendar')}
        submit={async (url) => {
          try {
            await apiPost('/calendars', { url });
            await reload();
            return null;
          } catch (error) {
            const code = detailCode(error);
            return t(
              code === 'invalid_url' || code === 'unreachable' || code === 'not_calendar'
                ? `presence.home.setup.errors.${code}`
                : 'presence.home.setup.errors.generic',
            );
          }
        }}
      />
    ) : (
      <p className="text-sm">{t('presence.home.day.noCalendar')}</p>
    );
  } else {
    const nowIndex = timed.findIndex((e) => new Date(e.start) > data.now);
    // The chosen event, else the next one still running or to come.
    const selected = timed.find((e) => e.uid === selectedUid) ?? remaining[0];
    const tomorrowEvents = eventsOfDay(data.events, localDate(new Date(data.now.getFullYear(), data.now.getMonth(), data.now.getDate() + 1))).slice(0, 3);
    const nowMarker = (
      <li key="now" className="text-xs font-semibold text-[hsl(var(--primary))]" data-testid="now-marker">
        {t('presence.home.day.now', { formattedTime: time(data.now.toISOString()) })}
      </li>
    );
    body = (
      <>
        {allDay.length ? (
          <div className="flex flex-wrap gap-1">
            {allDay.map((e) => (
              <span key={e.uid} className="rounded-full bg-[hsl(var(--muted))] px-2 text-xs">
                {e.summary}
              </span>
            ))}
          </div>
        ) : null}
        {remaining.length === 0 ? (
          <>
            <p className="text-sm">{allDay.length ? t('presence.home.day.nothingMore') : t('presence.home.day.nothingToday')}</p>
            {tomorrowEvents.length ? (
              <ul className="text-sm text-[hsl(var(--muted-foreground))]">
                {tomorrowEvents.map((e) => (
                  <li key={e.uid}>{e.all_day ? e.summary : `${time(e.start)} ${e.summary}`}</li>
                ))}
              </ul>
            ) : null}
          </>
        ) : (
          <>
            <ul className="flex flex-col gap-1 text-sm" data-testid="day-events">
              {timed.flatMap((e, i) => {
                const past = new Date(e.end || e.start) <= data.now;
                const row = (
                  <li key={e.uid} className={past ? 'opacity-50' : ''}>
                    <button type="button" className="flex w-full gap-2 text-left" aria-pressed={e.uid === selected?.uid} onClick={() => setSelectedUid(e.uid)}>
                      <span className="mt-1 inline-block h-3 w-1 rounded" style={{ background: e.calendar_color || 'currentColor' }} />
                      <span className="tabular-nums">{time(e.start)}</span>
                      <span>{e.summary}</span>
                    </button>
                  </li>
                );
                return i === nowIndex ? [nowMarker, row] : [row];
              })}
              {nowIndex < 0 ? nowMarker : null}
            </ul>
            {selected ? (
              <div className="flex flex-col gap-1 rounded-lg border border-[hsl(var(--border))] p-2 text-sm" data-testid="day-event-detail">
                <p className="font-medium">{selected.summary}</p>
                <p className="tabular-nums text-[hsl(var(--muted-foreground))]">
                  {time(selected.start)}–{time(selected.end)}
                  {selected.location ? ` · ${selected.location}` : ''}
                </p>
                {selected.calendar_label ? (
                  <p className="flex items-center gap-1 text-xs">
                    <span className="inline-block size-2 rounded-full" style={{ background: selected.calendar_color || 'currentColor' }} />
                    {selected.calendar_label}
                  </p>
                ) : null}
                {selected.description ? <p className="line-clamp-3 whitespace-pre-line text-xs">{selected.description}</p> : null}
                {onOpenCalendar ? (
                  <button type="button" className="self-start text-xs underline" onClick={onOpenCalendar}>
                    {t('presence.home.day.openInCalendar')}
                  </button>
                ) : null}
              </div>
            ) : null}
          </>
        )}
      </>
    );
  }
  const weather = data?.weather;
  return (
    <Card id="day" title={t('presence.home.day.title')}>
      {body}
      {weather?.available && weather.current && weather.daily ? (
        <p className="text-sm text-[hsl(var(--muted-foreground))]" data-testid="weather-line">
          {t('presence.home.day.weather', {
            formattedTemperature: `${number(weather.current.temperature)}°`,
            description: t(`presence.home.weather.${weatherKey(weather.current.weather_code)}`),
            formattedMin: `${number(weather.daily.temperature_min)}°`,
            formattedMax: `${number(weather.daily.temperature_max)}°`,
            formattedRain: `${number(weather.daily.precipitation_probability)} %`,
          })}
        </p>
      ) : null}
      {weatherNeedsSetup && showSetup('weather') ? (
        <SetupForm
          area="weather"
          intro={t('presence.home.setup.weatherIntro')}
          placeholder={t('presence.home.setup.location')}
          focus={focusArea === 'weather'}
          onLater={() => onLater('weather')}
          submit={async (location) => {
            try {
              await apiPost('/settings/weather-location', { location });
              await apiPatch('/settings', { weather_enabled: true });
              await reload();
              return null;
            } catch (error) {
              const detail = error instanceof ServiceRequestError ? (error.body as { detail?: unknown } | undefined)?.detail : null;
              return typeof detail === 'string' ? detail : t('presence.home.setup.errors.generic');
            }
          }}
        />
      ) : null}
    </Card>
  );
}

export interface HomeTask {
  id: string;
  content: string;
  done: boolean;
  priority: 'high' | 'medium' | 'low';
  due_date: string | null;
  due_time?: string | null;
  list: string;
  subtask_total?: number;
  subtask_done?: number;
}

const PRIORITY = { high: 0, medium: 1, low: 2 } as const;

const homeTask: Check<HomeTask> = obj({
  id: str,
  content: str,
  done: bool,
  priority: oneOf('high', 'medium', 'low'),
  due_date: nullable(str),
  due_time: opt(nullable(str)),
  list: str,
  subtask_total: opt(num),
  subtask_done: opt(num),
});
const tasksAnswer = obj({ tasks: list(homeTask) });

/** Open tasks grouped overdue, today, upcoming (7 days), later; by due date, then priority. */
export function orderTasks(tasks: HomeTask[], today: string): HomeTask[] {
  const inWeek = localDate(new Date(new Date(`${today}T12:00:00`).getTime() + 7 * 86_400_000));
  const group = (task: HomeTask) => (!task.due_date ? 3 : task.due_date < today ? 0 : task.due_date === today ? 1 : task.due_date <= inWeek ? 2 : 3);
  return tasks
    .filter((task) => !task.done)
    .sort((a, b) => group(a) - group(b) || (a.due_date ?? '9999').localeCompare(b.due_date ?? '9999') || PRIORITY[a.priority] - PRIORITY[b.priority]);
}

export interface TaskSummary {
  open: number;
  overdue: number;
}

export function TasksCard({
  personaName,
  onSummary,
  onSend,
}: {
  personaName: string;
  onSummary: (s: TaskSummary) => void;
  onSend: (text: string, kind: string) => void;
}) {
  const { t, i18n } = useTranslation();
  const load = useCallback(() => apiGet('/tasks', { list: 'all' }).then(shaped(tasksAnswer, 'GET /tasks')), []);
  const { data, failed, reload } = useCardLoad(load);
  const [leaving, setLeaving] = useState<Record<string, boolean>>({});
  const [gone, setGone] = useState<Record<string, boolean>>({});
  const [adding, setAdding] = useState(false);
  const [quick, setQuick] = useState('');
  // One client task id per typed text: submitting the same text again creates no second task.
  const taskIds = useRef(new Map<string, string>());
  const addTask = async () => {
    const text = quick.trim();
    const parsed = parseQuickAdd(text);
    if (!parsed.content) return;
    let id = taskIds.current.get(text);
    if (!id) {
      id = `home-${crypto.randomUUID()}`;
      taskIds.current.set(text, id);
    }
    try {
      const answer = await apiPost('/tasks', {
        content: parsed.content,
        priority: parsed.priority,
        list: 'active',
        ...(parsed.due_date ? { due_date: parsed.due_date } : {}),
        ...(parsed.tags.length ? { tags: parsed.tags } : {}),
        task_id: id,
      });
      if (!taskAnswerOk(answer)) throw new Error('task');
      setQuick('');
      setAdding(false);
      void reload();
    } catch {
      toast.error(t('presence.home.tasks.addFailed'));
    }
  };
  const today = localDate(new Date());
  const ordered = orderTasks(
    (data?.tasks ?? []).filter((task) => !gone[task.id]),
    today,
  );
  const overdue = ordered.filter((task) => task.due_date && task.due_date < today).length;
  useEffect(() => {
    if (data) onSummary({ open: ordered.length, overdue });
  }, [data, ordered.length, overdue]); // eslint-disable-line react-hooks/exhaustive-deps
  const number = (n: number) => new Intl.NumberFormat(i18n.language).format(n);

  const complete = async (task: HomeTask) => {
    setLeaving((s) => ({ ...s, [task.id]: true }));
    try {
      const answer = await apiPost<{ status?: string }>('/tasks/complete', { content: task.content, list: task.list, id: task.id });
      if (answer?.status === 'not_found') throw new Error('not_found');
      window.setTimeout(() => setGone((s) => ({ ...s, [task.id]: true })), 900);
      toast(t('presence.home.tasks.done', { content: task.content }), {
        action: {
          label: t('presence.home.tasks.undo'),
          onClick: () => {
            void apiPost('/tasks/uncomplete', { content: task.content, list: task.list, id: task.id }).then(() => {
              setGone((s) => ({ ...s, [task.id]: false }));
              setLeaving((s) => ({ ...s, [task.id]: false }));
            });
          },
        },
      });
    } catch {
      setLeaving((s) => ({ ...s, [task.id]: false }));
      toast.error(t('presence.home.tasks.failed'));
    }
  };

  return (
    <Card
      id="tasks"
      title={t('presence.home.tasks.title')}
      action={
        <button type="button" aria-label={t('presence.home.tasks.add')} className="rounded border px-2" onClick={() => setAdding(true)}>
          +
        </button>
      }
    >
      {adding ? (
        <input
          autoFocus
          className="rounded border border-[hsl(var(--border))] bg-[hsl(var(--background))] px-2 text-sm"
          aria-label={t('presence.home.tasks.add')}
          placeholder={t('presence.home.tasks.addHint')}
          value={quick}
          onChange={(e) => setQuick(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              void addTask();
            } else if (e.key === 'Escape') {
              setAdding(false);
              setQuick('');
            }
          }}
        />
      ) : null}
      {failed ? (
        <p className="text-sm">
          {t('presence.home.tasks.loadFailed')}{' '}
          <button type="button" className="underline" onClick={() => void reload()}>
            {t('presence.home.reload')}
          </button>
        </p>
      ) : ordered.length === 0 ? (
        <p className="text-sm text-[hsl(var(--muted-foreground))]">{data ? t('presence.home.summary.noTasks') : '…'}</p>
      ) : (
        <ul className="flex flex-col gap-1 text-sm" data-testid="home-tasks">
          {ordered.slice(0, 5).map((task) => {
            const late = Boolean(task.due_date && task.due_date < today);
            return (
              <li key={task.id} className={`flex items-center gap-2 ${leaving[task.id] ? 'opacity-40' : ''}`}>
                <input
                  type="checkbox"
                  aria-label={task.content}
                  checked={Boolean(leaving[task.id])}
                  onChange={() => !leaving[task.id] && void complete(task)}
                />
                <span
                  className={`h-2 w-2 rounded-full ${task.priority === 'high' ? 'bg-red-500' : task.priority === 'medium' ? 'bg-amber-500' : 'bg-slate-400'}`}
                />
                <span className="flex-1">{task.content}</span>
                {task.due_date ? (
                  <span className={`text-xs ${late ? 'text-red-500' : 'text-[hsl(var(--muted-foreground))]'}`}>
                    {task.due_date === today ? t('presence.home.tasks.today') : task.due_date}
                    {late ? ` · ${t('presence.home.tasks.overdue')}` : ''}
                  </span>
                ) : null}
                {task.subtask_total ? (
                  <span className="text-xs">
                    {t('presence.home.tasks.steps', { formattedSteps: `${number(task.subtask_done ?? 0)}/${number(task.subtask_total)}` })}
                  </span>
                ) : null}
              </li>
            );
          })}
        </ul>
      )}
      <div className="flex gap-3 text-sm">
        {ordered.length > 5 ? <span>{t('presence.home.tasks.more', { formattedCount: number(ordered.length - 5) })}</span> : null}
        {ordered.length ? (
          <button type="button" className="underline" onClick={() => onSend(t('presence.home.tasks.reviewText'), 'open_tasks')}>
            {t('presence.home.tasks.review', { personaName })}
          </button>
        ) : null}
      </div>
    </Card>
  );
}

interface NewsEdition {
  date: string;
  cards: Array<{ id: string; title: string; source?: string }>;
  note?: string;
}

const newsEdition: Check<NewsEdition> = obj({
  date: str,
  cards: optList(obj({ id: str, title: str, source: opt(str) })),
  note: opt(str),
});

export function NewsCard({
  personaName,
  onSummary,
  onSend,
  onNeedsSetup,
  showSetup,
  onLater,
  focusArea,
}: {
  personaName: string;
  onSummary: (count: number) => void;
  onSend: (text: string, kind: string) => void;
  onNeedsSetup: (area: SetupArea, needs: boolean) => void;
} & SetupProps) {
  const { t } = useTranslation();
  const load = useCallback(async () => {
    const [edition, days, settings] = await Promise.all([
      apiGet('/api/quarridel/today').then(shaped(newsEdition, 'GET /api/quarridel/today')),
      apiGet('/api/quarridel/days')
        .then(shaped(obj({ days: optList(any) }), 'GET /api/quarridel/days'))
        .catch(() => null),
      apiGet('/settings')
        .then(shaped(obj({ quarridel_read_along: any }), 'GET /settings'))
        .catch(() => null),
    ]);
    return { edition, hasDays: Boolean(days?.days.length), readAlong: settings ? settings.quarridel_read_along === true : null };
  }, []);
  const { data, failed, reload } = useCardLoad(load);
  const [feedAdded, setFeedAdded] = useState(false);
  const [readAlongOn, setReadAlongOn] = useState(false);
  const cards = data?.edition.cards ?? [];
  // No edition ever arrived: no feed to read from yet.
  const needsSetup = Boolean(data && !feedAdded && cards.length === 0 && !data.hasDays);
  useEffect(() => {
    if (!data) return;
    onSummary(cards.length);
    onNeedsSetup('news', needsSetup);
  }, [data, needsSetup]); // eslint-disable-line react-hooks/exhaustive-deps
  const turnOnReadAlong = async () => {
    try {
      await apiPatch('/settings', { quarridel_read_along: true });
      setReadAlongOn(true);
    } catch {
      toast.error(t('presence.home.setup.saveFailed'));
    }
  };
  return (
    <Card id="news" title={t('presence.home.news.title')}>
      {failed ? <p className="text-sm">{t('presence.home.news.failed')}</p> : null}
      {data?.edition.note ? <p className="text-sm italic">{data.edition.note}</p> : null}
      <ul className="flex flex-col gap-1 text-sm">
        {cards.slice(0, 5).map((card) => (
          <li key={card.id} className="flex items-center justify-between gap-2">
            <span>{card.title}</span>
            <button type="button" className="text-xs underline" onClick={() => onSend(t('presence.home.news.talkAbout', { title: card.title }), 'news')}>
              {t('presence.home.news.talk')}
            </button>
          </li>
        ))}
      </ul>
      {cards.length ? (
        <button type="button" className="self-start text-sm underline" onClick={() => onSend(t('presence.home.news.talkStanceText'), 'news')}>
          {t('presence.home.news.talkStance')}
        </button>
      ) : null}
      {needsSetup ? (
        showSetup('news') ? (
          <SetupForm
            area="news"
            intro={t('presence.home.news.noFeed')}
            placeholder={t('presence.home.news.feedUrl')}
            focus={focusArea === 'news'}
            onLater={() => onLater('news')}
            submit={async (url) => {
              try {
                await apiPost('/api/quarridel/feeds', { url });
                setFeedAdded(true);
                void reload();
                return null;
              } catch (error) {
                return t(detailCode(error) === 'invalid_url' ? 'presence.home.setup.errors.invalid_url' : 'presence.home.news.feedFailed');
              }
            }}
          />
        ) : (
          <p className="text-sm">{t('presence.home.news.noFeed')}</p>
        )
      ) : data && cards.length === 0 ? (
        <p className="text-sm text-[hsl(var(--muted-foreground))]">{t(feedAdded ? 'presence.home.news.feedAdded' : 'presence.home.news.empty')}</p>
      ) : null}
      {data && !needsSetup && data.readAlong === false ? (
        readAlongOn ? (
          <p className="text-sm text-[hsl(var(--muted-foreground))]" role="status">
            {t('presence.home.news.readAlongOn', { personaName })}
          </p>
        ) : (
          <p className="flex flex-wrap items-center gap-2 text-sm" data-testid="news-read-along">
            {t('presence.home.news.readAlongOffer', { personaName })}
            <button type="button" className="rounded border px-2" onClick={() => void turnOnReadAlong()}>
              {t('presence.home.news.readAlongYes')}
            </button>
          </p>
        )
      ) : null}
    </Card>
  );
}
