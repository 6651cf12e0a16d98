// One draft of the inbox: what it would do, where it came from, and the user's choices.
import { BookOpen, CalendarDays, CheckSquare, Clapperboard, FileText, Loader2, Mail, Mic, Repeat, StickyNote, X } from 'lucide-react';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { apiPatch, apiPost, requestHeaders, apiBaseUrl } from '../../lib/service/client';
import { useShellContext } from '../../lib/shell/context';
import { cn } from '../../lib/ui/cn';
import { localeOf } from '../../lib/format/format';
import { NotificationPermissionNote } from '../../lib/routines/NotificationPermissionNote';
import { scheduleLine } from '../../lib/routines/schedule';
import { URLS_MAX, hasErrors, notifies, nowInZone, validateRoutine, type RoutineDraft, type RoutineErrors } from '../../lib/routines/routineDocument';
import {
  ICS_TYPE,
  MEDIA_CATEGORIES,
  MEDIA_STATUSES,
  PRIORITIES,
  cardActions,
  errorKey,
  formatLocal,
  icsFileName,
  mediaCategory,
  normalPriority,
  proposalTitle,
  routineDraftOf,
  routineSavePayload,
  splitLabels,
  statusKey,
  statusLines,
  switchAllDay,
  taskSavePayload,
  text,
  typeKey,
  type ListsState,
  type Payload,
  type Proposal,
  type TaskList,
} from './proposals';

const ICONS = {
  task: CheckSquare,
  note: StickyNote,
  calendar: CalendarDays,
  mail: Mail,
  journal: BookOpen,
  document: FileText,
  media: Clapperboard,
  routine: Repeat,
};
const BUTTON = 'inline-flex items-center gap-1 rounded-md border border-[hsl(var(--border))] px-3 py-1 text-sm disabled:opacity-50';
const PRIMARY =
  'inline-flex items-center gap-1 rounded-md bg-[hsl(var(--primary))] px-3 py-1 text-sm text-[hsl(var(--primary-foreground))] disabled:opacity-50';
const INPUT = 'w-full rounded-md border border-[hsl(var(--border))] bg-transparent px-2 py-1 text-sm';

export interface CardContext {
  busyId: string | null;
  lists: TaskList[];
  listsState: ListsState;
  timezone: string;
  onOpenSource: (source: { sessionId: string; messageId?: number }) => void;
  openRoutines: () => void;
  mutate: (p: Proposal, run: () => Promise<unknown>, after: 'list' | 'routines' | 'save') => Promise<boolean>;
  reviewed: (id: string) => void;
}

const path = (p: Proposal, tail = '') => `/api/runek/proposals/${encodeURIComponent(p.id)}${tail}`;
const stamp = (p: Proposal) => ({ revision: p.revision, digest: p.digest });

async function downloadIcs(p: Proposal) {
  try {
    const response = await fetch(`${apiBaseUrl()}${path(p, '/calendar.ics')}`, { headers: requestHeaders() });
    if (!response.ok) return;
    const blob = new Blob([await response.text()], { type: ICS_TYPE });
    const url = URL.createObjectURL(blob);
    const a = document.createElement('a');
    a.href = url;
    a.download = icsFileName(p.id);
    document.body.append(a);
    a.click();
    a.remove();
    URL.revokeObjectURL(url);
  } catch {
    // a failed download shows nothing
  }
}

export function ProposalCard({ proposal: p, stale, errorCode, ctx }: { proposal: Proposal; stale: boolean; errorCode?: string; ctx: CardContext }) {
  const { t } = useTranslation();
  const { language } = useShellContext();
  const locale = localeOf(language);
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState<Payload>(p.payload ?? {});
  const [routine, setRoutine] = useState<RoutineDraft>(() => routineDraftOf(p.payload ?? {}));
  const [routineErrors, setRoutineErrors] = useState<RoutineErrors>({});
  const editRef = useRef<HTMLButtonElement>(null);
  const formRef = useRef<HTMLFormElement>(null);
  // Focus goes back to "Edit" once the form is gone and the button is enabled again; a frame
  // callback could run before either had rendered.
  const refocusEdit = useRef(false);
  const key = typeKey(p.proposal_type);
  const Icon = p.source_kind === 'presence_voice' ? Mic : ICONS[key as keyof typeof ICONS];
  const busy = ctx.busyId === p.id;
  const locked = ctx.busyId !== null || stale;
  const actions = cardActions(p);
  const voice = p.source_kind === 'presence_voice';

  useEffect(() => {
    if (editing) return;
    setDraft(p.payload ?? {});
    setRoutine(routineDraftOf(p.payload ?? {}));
    setRoutineErrors({});
  }, [editing, p.payload]);
  useEffect(() => {
    if (editing || ctx.busyId !== null || !refocusEdit.current) return;
    refocusEdit.current = false;
    editRef.current?.focus();
  }, [editing, ctx.busyId]);
  useEffect(() => {
    if (editing) formRef.current?.querySelector<HTMLElement>('input:not([disabled]),textarea:not([readonly]),select')?.focus();
  }, [editing, errorCode]);

  const listName = (slug: string) => {
    if (!slug) return t('shell.inbox.defaultList');
    const found = ctx.lists.find((l) => l.slug === slug);
    return found ? found.name : t('shell.inbox.unavailableList', { list: slug });
  };

  const run = (tail: string, after: 'list' | 'routines') => () => void ctx.mutate(p, () => apiPost(path(p, tail), stamp(p)), after);
  const isRoutine = p.proposal_type === 'routine.create_draft';

  const save = async () => {
    let payload = p.proposal_type === 'task' ? taskSavePayload(draft, ctx.listsState === 'ready' ? ctx.lists : null) : draft;
    if (isRoutine) {
      const zone = ctx.timezone || Intl.DateTimeFormat().resolvedOptions().timeZone;
      const errors = validateRoutine(routine, nowInZone(zone));
      setRoutineErrors(errors);
      if (hasErrors(errors)) return;
      payload = routineSavePayload(routine);
    }
    const ok = await ctx.mutate(p, () => apiPatch(path(p), { ...stamp(p), payload }), 'save');
    if (ok) {
      refocusEdit.current = true;
      setEditing(false);
    }
  };

  const set = (field: string, value: unknown) => setDraft((d) => ({ ...d, [field]: value }));
  const field = (name: string, label: string, opts: { area?: boolean; type?: string; mono?: boolean } = {}) => (
    <label className="block text-sm">
      <span className="text-[hsl(var(--muted-foreground))]">{label}</span>
      {opts.area ? (
        <textarea className={cn(INPUT, opts.mono && 'font-mono')} rows={4} value={text(draft, name)} onChange={(e) => set(name, e.target.value)} />
      ) : (
        <input className={INPUT} type={opts.type ?? 'text'} value={text(draft, name)} onChange={(e) => set(name, e.target.value)} />
      )}
    </label>
  );
  const choice = (name: string, label: string, value: string, options: [string, string][], onChange?: (v: string) => void) => (
    <label className="block text-sm">
      <span className="text-[hsl(var(--muted-foreground))]">{label}</span>
      <select className={INPUT} value={value} onChange={(e) => (onChange ? onChange(e.target.value) : set(name, e.target.value))}>
        {options.map(([v, l]) => (
          <option key={v} value={v}>
            {l}
          </option>
        ))}
      </select>
    </label>
  );
  const F = 'shell.inbox.fields';

  function details(): ReactNode {
    const pl = p.payload ?? {};
    const line = (s: string) => <p className="text-sm text-[hsl(var(--muted-foreground))]">{s}</p>;
    const body = (s: string, mono = false) => (s ? <p className={cn('whitespace-pre-wrap text-sm', mono && 'font-mono')}>{s}</p> : null);
    switch (key) {
      case 'task':
        return (
          <>
            {body(text(pl, 'description'))}
            {line(
              t('shell.inbox.taskTarget', {
                list: listName(text(pl, 'list')),
                priority: t(`shell.inbox.priorities.${normalPriority(pl.priority)}`),
                formattedDate: text(pl, 'due_date') ? formatLocal(text(pl, 'due_date'), locale) : t('shell.inbox.noDueDate'),
                formattedTime: text(pl, 'due_time') || t('shell.inbox.noTime'),
              }),
            )}
          </>
        );
      case 'note': {
        const labels = Array.isArray(pl.labels) ? (pl.labels as unknown[]).filter((l) => typeof l === 'string').join(', ') : '';
        return (
          <>
            {body(text(pl, 'content'))}
            {line(
              t('shell.inbox.noteLine', {
                noteType: t(`shell.inbox.noteTypes.${text(pl, 'note_type') === 'checklist' ? 'checklist' : 'note'}`),
                labels: labels || t('shell.inbox.noLabels'),
              }),
            )}
          </>
        );
      }
      case 'calendar': {
        const start = formatLocal(text(pl, 'start_local'), locale) || t('shell.inbox.notSet');
        const end = text(pl, 'end_local') ? formatLocal(text(pl, 'end_local'), locale) : t('shell.inbox.notSet');
        return (
          <>
            {line(
              t(pl.all_day === true ? 'shell.inbox.calendarAllDay' : 'shell.inbox.calendarTimed', {
                formattedStart: start,
                formattedEnd: end,
                timezone: text(pl, 'timezone'),
              }),
            )}
            {body(text(pl, 'location'))}
            {body(text(pl, 'description'))}
            {body(text(pl, 'source_text'))}
          </>
        );
      }
      case 'mail':
        return (
          <>
            {line(t('shell.inbox.mailLine', { account: text(pl, 'account'), to: text(pl, 'to') }))}
            {text(pl, 'cc') && line(t('shell.inbox.mailCc', { cc: text(pl, 'cc') }))}
            {body(text(pl, 'body'))}
          </>
        );
      case 'journal':
        return (
          <>
            {line(t('shell.inbox.journalDate', { formattedDate: formatLocal(text(pl, 'entry_date'), locale) }))}
            {body(text(pl, 'user_text'))}
            {body(text(pl, 'companion_summary'))}
          </>
        );
      case 'media': {
        const category = mediaCategory(pl.category);
        const status =
          typeof pl.status === 'string' && MEDIA_STATUSES.includes(pl.status as never)
            ? t(`shell.inbox.mediaStatuses.${pl.status}`)
            : t('shell.inbox.unchanged');
        const favorite = pl.favorite === true ? t('shell.inbox.favorite') : pl.favorite === false ? t('shell.inbox.notFavorite') : t('shell.inbox.unchanged');
        return line(`${t(`shell.inbox.mediaCategories.${category}`)} · ${status} · ${favorite}`);
      }
      case 'routine': {
        const schedule = (pl.schedule ?? {}) as { kind?: string; local_time?: string; weekdays?: number[]; date?: string };
        const [hh = '0', mm = '0'] = (schedule.local_time ?? '').split(':');
        const definition =
          schedule.kind === 'once'
            ? { schedule: { kind: 'once', at: `${schedule.date ?? ''}T${schedule.local_time ?? ''}` } }
            : {
                schedule: {
                  kind: 'cron',
                  expression: `${Number(mm)} ${Number(hh)} * * ${schedule.kind === 'weekdays' && schedule.weekdays?.length ? schedule.weekdays.join(',') : '*'}`,
                },
              };
        const sources = Array.isArray(pl.sources) ? (pl.sources as unknown[]).filter((s): s is string => typeof s === 'string' && s.trim() !== '') : [];
        const hosts = sources.map((s) => {
          try {
            return new URL(s).host;
          } catch {
            return s;
          }
        });
        const notify = typeof pl.notify === 'boolean' ? pl.notify : sources.length === 0;
        return (
          <>
            {line(scheduleLine(t, definition as never, language))}
            {hosts.length > 0 && line(t('shell.inbox.routineReads', { hosts: hosts.join(', ') }))}
            {line(t(notify ? 'shell.inbox.withNotification' : 'shell.inbox.withoutNotification'))}
            {body(text(pl, 'prompt'))}
          </>
        );
      }
      case 'document':
        return (
          <>
            {line(t('shell.inbox.documentFolder', { folder: text(pl, 'folder') || t('shell.inbox.vaultRoot') }))}
            {body(text(pl, 'content'), true)}
          </>
        );
      default:
        return null;
    }
  }

  function form(): ReactNode {
    switch (key) {
      case 'task': {
        const slug = text(draft, 'list');
        const missing = ctx.listsState === 'ready' && slug !== '' && !ctx.lists.some((l) => l.slug === slug);
        return (
          <>
            {field('content', t(`${F}.content`))}
            {field('description', t(`${F}.description`), { area: true })}
            <label className="block text-sm">
              <span className="text-[hsl(var(--muted-foreground))]">{t(`${F}.dueDate`)}</span>
              <input
                className={INPUT}
                type="date"
                value={text(draft, 'due_date')}
                onChange={(e) => setDraft((d) => ({ ...d, due_date: e.target.value, ...(e.target.value ? {} : { due_time: '' }) }))}
              />
            </label>
            <label className="block text-sm">
              <span className="text-[hsl(var(--muted-foreground))]">{t(`${F}.dueTime`)}</span>
              <input
                className={INPUT}
                type="time"
                disabled={!text(draft, 'due_date')}
                value={text(draft, 'due_time')}
                onChange={(e) => set('due_time', e.target.value)}
              />
            </label>
            {choice(
              'priority',
              t(`${F}.priority`),
              normalPriority(draft.priority),
              PRIORITIES.map((v) => [v, t(`shell.inbox.priorities.${v}`)]),
            )}
            {choice(
              'list',
              t(`${F}.list`),
              missing ? '' : slug,
              [['', t('shell.inbox.defaultList')], ...ctx.lists.map((l): [string, string] => [l.slug, l.name])],
              (v) => set('list', v),
            )}
            {missing && <p className="text-sm text-amber-600">{t('shell.inbox.listMissing', { list: slug })}</p>}
          </>
        );
      }
      case 'note':
        return (
          <>
            {field('title', t(`${F}.title`))}
            {field('content', t(`${F}.content`), { area: true })}
            {choice('note_type', t(`${F}.noteType`), text(draft, 'note_type') === 'checklist' ? 'checklist' : 'note', [
              ['note', t('shell.inbox.noteTypes.note')],
              ['checklist', t('shell.inbox.noteTypes.checklist')],
            ])}
            <label className="block text-sm">
              <span className="text-[hsl(var(--muted-foreground))]">{t(`${F}.labels`)}</span>
              <input
                className={INPUT}
                defaultValue={Array.isArray(draft.labels) ? (draft.labels as string[]).join(', ') : ''}
                onChange={(e) => set('labels', splitLabels(e.target.value))}
              />
            </label>
          </>
        );
      case 'calendar': {
        const allDay = draft.all_day === true;
        return (
          <>
            {field('title', t(`${F}.title`))}
            <label className="flex items-center gap-2 text-sm">
              <input type="checkbox" checked={allDay} onChange={(e) => setDraft((d) => switchAllDay(d, e.target.checked))} />
              {t(`${F}.allDay`)}
            </label>
            {field('start_local', t(`${F}.start`), { type: allDay ? 'date' : 'datetime-local' })}
            {field('end_local', t(`${F}.end`), { type: allDay ? 'date' : 'datetime-local' })}
            <label className="block text-sm">
              <span className="text-[hsl(var(--muted-foreground))]">{t(`${F}.duration`)}</span>
              <input
                className={INPUT}
                type="number"
                min={1}
                value={typeof draft.duration_min === 'number' ? draft.duration_min : ''}
                onChange={(e) => set('duration_min', e.target.value === '' ? null : Number(e.target.value))}
              />
            </label>
            {field('location', t(`${F}.location`))}
            {field('timezone', t(`${F}.timezone`))}
            {field('description', t(`${F}.description`), { area: true })}
            {field('source_text', t(`${F}.sourceText`), { area: true })}
          </>
        );
      }
      case 'mail':
        return (
          <>
            {field('account', t(`${F}.account`))}
            {field('to', t(`${F}.to`))}
            {field('cc', t(`${F}.cc`))}
            {field('subject', t(`${F}.subject`))}
            {field('body', t(`${F}.body`), { area: true })}
          </>
        );
      case 'journal':
        return (
          <>
            {field('title', t(`${F}.title`))}
            {field('entry_date', t(`${F}.entryDate`), { type: 'date' })}
            <label className="block text-sm">
              <span className="text-[hsl(var(--muted-foreground))]">{t(`${F}.userText`)}</span>
              <textarea className={INPUT} readOnly rows={3} value={text(draft, 'user_text')} />
            </label>
            {field('companion_summary', t(`${F}.companionSummary`), { area: true })}
          </>
        );
      case 'document':
        return (
          <>
            {field('filename', t(`${F}.filename`))}
            {field('folder', t(`${F}.folder`))}
            {field('content', t(`${F}.markdown`), { area: true, mono: true })}
          </>
        );
      case 'media':
        return (
          <>
            {field('title', t(`${F}.title`))}
            {choice(
              'category',
              t(`${F}.category`),
              mediaCategory(draft.category),
              MEDIA_CATEGORIES.map((v) => [v, t(`shell.inbox.mediaCategories.${v}`)]),
            )}
            {choice(
              'status',
              t(`${F}.status`),
              typeof draft.status === 'string' ? draft.status : '',
              [['', t('shell.inbox.unchanged')], ...MEDIA_STATUSES.map((v): [string, string] => [v, t(`shell.inbox.mediaStatuses.${v}`)])],
              (v) => set('status', v || null),
            )}
            {choice(
              'favorite',
              t(`${F}.favorite`),
              draft.favorite === true ? 'true' : draft.favorite === false ? 'false' : '',
              [
                ['', t('shell.inbox.unchanged')],
                ['true', t('shell.inbox.favorite')],
                ['false', t('shell.inbox.notFavorite')],
              ],
              (v) => set('favorite', v === '' ? null : v === 'true'),
            )}
            {field('note', t(`${F}.note`), { area: true })}
          </>
        );
      case 'routine': {
        const R = 'shell.inbox.routines';
        const setR = (patch: Partial<RoutineDraft>) => setRoutine((r) => ({ ...r, ...patch }));
        const err = (code?: string) => (code ? <p className="text-xs text-[hsl(var(--destructive))]">{t(`${R}.errors.${code}`)}</p> : null);
        return (
          <>
            <label className="block text-sm">
              <span className="text-[hsl(var(--muted-foreground))]">{t(`${R}.form.title`)}</span>
              <input className={INPUT} value={routine.title} onChange={(e) => setR({ title: e.target.value })} />
            </label>
            {err(routineErrors.title)}
            <label className="block text-sm">
              <span className="text-[hsl(var(--muted-foreground))]">{t(`${R}.form.task`)}</span>
              <textarea className={INPUT} rows={4} value={routine.prompt} onChange={(e) => setR({ prompt: e.target.value })} />
            </label>
            {err(routineErrors.prompt)}
            {choice(
              'kind',
              t(`${R}.form.schedule`),
              routine.kind,
              (['daily', 'weekdays', 'once'] as const).map((k) => [k, t(`${R}.form.kinds.${k}`)]),
              (v) => setR({ kind: v as RoutineDraft['kind'] }),
            )}
            <label className="block text-sm">
              <span className="text-[hsl(var(--muted-foreground))]">{t(`${R}.form.time`)}</span>
              <input className={INPUT} type="time" value={routine.time} onChange={(e) => setR({ time: e.target.value })} />
            </label>
            {err(routineErrors.time)}
            {routine.kind === 'weekdays' && (
              <div className="flex flex-wrap gap-2 text-sm">
                {[1, 2, 3, 4, 5, 6, 0].map((day) => (
                  <label key={day} className="flex items-center gap-1">
                    <input
                      type="checkbox"
                      checked={routine.days.includes(day)}
                      onChange={(e) => setR({ days: e.target.checked ? [...routine.days, day] : routine.days.filter((d) => d !== day) })}
                    />
                    {new Intl.DateTimeFormat(locale, { weekday: 'short' }).format(new Date(2024, 0, 7 + day))}
                  </label>
                ))}
              </div>
            )}
            {err(routineErrors.days)}
            {routine.kind === 'once' && (
              <label className="block text-sm">
                <span className="text-[hsl(var(--muted-foreground))]">{t(`${R}.form.date`)}</span>
                <input className={INPUT} type="date" value={routine.date} onChange={(e) => setR({ date: e.target.value })} />
              </label>
            )}
            {err(routineErrors.date)}
            {routine.urls.map((url, index) => (
              <div key={index}>
                <div className="flex gap-2">
                  <input
                    className={INPUT}
                    aria-label={t(`${R}.form.source`, { number: index + 1 })}
                    value={url}
                    onChange={(e) => setR({ urls: routine.urls.map((u, i) => (i === index ? e.target.value : u)) })}
                  />
                  <button type="button" aria-label={t(`${R}.form.removeSource`)} onClick={() => setR({ urls: routine.urls.filter((_, i) => i !== index) })}>
                    <X className="h-4 w-4" aria-hidden />
                  </button>
                </div>
                {err(routineErrors.urls?.[index])}
              </div>
            ))}
            {routine.urls.length < URLS_MAX && (
              <button type="button" className="text-sm underline" onClick={() => setR({ urls: [...routine.urls, ''] })}>
                {t(`${R}.form.addSource`)}
              </button>
            )}
            <p className="text-xs text-[hsl(var(--muted-foreground))]">{t('shell.inbox.routineDraft.sourcesHint')}</p>
            <label className="flex items-center gap-2 text-sm">
              <input type="checkbox" role="switch" checked={notifies(routine)} onChange={(e) => setR({ notify: e.target.checked })} />
              {t(`${R}.form.notify`)}
            </label>
            {notifies(routine) ? <NotificationPermissionNote /> : null}
          </>
        );
      }
      default:
        return null;
    }
  }

  const canEdit = actions.edit;
  const source = p.source_target?.session_id ? p.source_target : null;

  return (
    <article
      className="space-y-2 rounded-lg border border-[hsl(var(--border))] p-4"
      data-testid="inbox-card"
      data-id={p.id}
      data-status={p.status}
      aria-busy={busy}
    >
      <div className="flex flex-wrap items-center gap-2 text-xs">
        {Icon && <Icon className="h-4 w-4" aria-hidden />}
        <span className="rounded-full bg-[hsl(var(--accent))] px-2 py-0.5">{t(`shell.inbox.types.${key}`)}</span>
        <span className="font-medium">{t(statusKey(p.status))}</span>
        {p.updated_at && <span className="text-[hsl(var(--muted-foreground))]">{formatStamp(p.updated_at, locale)}</span>}
      </div>
      <div className="text-xs text-[hsl(var(--muted-foreground))]">
        {source ? (
          <button type="button" className="underline" onClick={() => ctx.onOpenSource({ sessionId: source.session_id!, messageId: source.message_id })}>
            {t(voice ? 'shell.inbox.openSourceVoice' : 'shell.inbox.openSourceChat')}
          </button>
        ) : (
          <span>
            {t(voice ? 'shell.inbox.sourceVoice' : 'shell.inbox.sourceChat')} · {t('shell.inbox.sourceGone')}
          </span>
        )}
      </div>
      <h3 className="font-semibold">{proposalTitle(p) ?? t('shell.inbox.untitled')}</h3>
      {stale && (
        <div role="status" className="rounded-md border border-amber-500 p-2 text-sm" data-testid="inbox-stale">
          {editing ? (
            t('shell.inbox.staleEditing')
          ) : (
            <>
              {t('shell.inbox.stale')}{' '}
              <button type="button" className="underline" onClick={() => ctx.reviewed(p.id)}>
                {t('shell.inbox.review')}
              </button>
            </>
          )}
        </div>
      )}
      {editing ? (
        <form
          ref={formRef}
          className="space-y-2"
          onSubmit={(e) => {
            e.preventDefault();
            void save();
          }}
        >
          {form()}
          <div className="flex gap-2">
            {/* Saving over a version the user has not reviewed would drop the other writer's change. */}
            <button type="submit" className={PRIMARY} disabled={locked || (key === 'task' && ctx.listsState === 'loading')}>
              {t('shell.inbox.save')}
            </button>
            <button
              type="button"
              className={BUTTON}
              onClick={() => {
                refocusEdit.current = true;
                setEditing(false);
              }}
            >
              {t('shell.inbox.cancel')}
            </button>
          </div>
        </form>
      ) : (
        <div className="space-y-1">{details()}</div>
      )}
      {statusLines(p).map((s, i) => (
        <p key={i} className="text-sm" data-testid="inbox-status-line">
          {s.kind === 'paused' && t('shell.inbox.mailPaused')}
          {s.kind === 'result' && (
            <>
              {t(s.key, { ref: s.ref })}
              {s.ics && (
                <button type="button" className="ml-2 underline" onClick={() => void downloadIcs(p)}>
                  {t('shell.inbox.downloadIcs')}
                </button>
              )}
              {s.routines && (
                <button type="button" className="ml-2 underline" onClick={ctx.openRoutines}>
                  {t('shell.inbox.openRoutines')}
                </button>
              )}
            </>
          )}
          {s.kind === 'rejected' && t(s.key)}
          {s.kind === 'executing' && t('shell.inbox.working')}
          {s.kind === 'failed' && t(s.key)}
        </p>
      ))}
      {errorCode && (
        <p role="alert" className="text-sm text-[hsl(var(--destructive))]" data-testid="inbox-card-error">
          {t(errorKey(errorCode))}
        </p>
      )}
      {!editing && (
        <div className="flex flex-wrap gap-2">
          {canEdit && (
            <button ref={editRef} type="button" className={BUTTON} onClick={() => setEditing(true)} disabled={ctx.busyId !== null}>
              {t('shell.inbox.edit')}
            </button>
          )}
          {actions.reject && (
            <button type="button" className={BUTTON} disabled={locked} onClick={run('/reject', 'list')}>
              {t(p.status === 'failed' ? 'shell.inbox.discardFailed' : 'shell.inbox.reject')}
            </button>
          )}
          {actions.retry && (
            <button type="button" className={BUTTON} disabled={locked} onClick={run('/retry', isRoutine ? 'routines' : 'list')}>
              {t('shell.inbox.retryDraft')}
            </button>
          )}
          {actions.confirm !== 'none' && (
            <button
              type="button"
              className={PRIMARY}
              disabled={locked || actions.confirm === 'disabled'}
              onClick={run('/confirm', isRoutine ? 'routines' : 'list')}
            >
              {busy && <Loader2 className="h-3 w-3 animate-spin" aria-hidden />}
              {t(`shell.inbox.confirm.${key}`)}
            </button>
          )}
        </div>
      )}
    </article>
  );
}

function formatStamp(value: string, locale: string): string {
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? value : new Intl.DateTimeFormat(locale, { dateStyle: 'medium', timeStyle: 'short' }).format(date);
}
