// The memory tab: the facts the companion keeps, their history, and forgetting or restoring them.
import { Plus, Search } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useConfirm } from '../../../lib/confirm/useConfirm';
import { apiGet, apiPatch, apiPost } from '../../../lib/service/client';
import { cn } from '../../../lib/ui/cn';
import { ReactionLearningList } from '../approvals/ReactionLearningList';
import { localeOf } from '../../../lib/format/format';
import { importanceLabel, memoryCategoryLabel } from '../shared/display';
import { RUNEK_STORAGE, readStored, writeStored } from '../shared/storage';
import {
  IMPORTANCE,
  MEMORY_CATEGORIES,
  filterChips,
  findEntry,
  forgetCount,
  listGroups,
  memoryDate,
  originKey,
  restorable,
  type Filter,
  type MemoryEntry,
  type MemorySummary,
} from '../memory/memory';
import type { RunekTabProps } from './types';
import { acceptedLearnings, memorySummary, shaped } from '../api/answers';

const M = 'shell.runek.memory';
const BUTTON = 'inline-flex items-center gap-1 rounded-md border border-[hsl(var(--border))] px-3 py-1 text-sm disabled:opacity-50';
const PRIMARY =
  'inline-flex items-center gap-1 rounded-md bg-[hsl(var(--primary))] px-3 py-1 text-sm text-[hsl(var(--primary-foreground))] disabled:opacity-50';
const INPUT = 'w-full rounded-md border border-[hsl(var(--border))] bg-transparent px-2 py-1 text-sm';

type Selection = null | 'create' | 'learned' | { id: string };
interface Notice {
  kind: 'ok' | 'error';
  title: string;
  text: string;
}

export function MemoryTab({ reloadSignal, techDetails, language, personaName, focus }: RunekTabProps) {
  const { t, i18n } = useTranslation();
  const { confirm, confirmDialog } = useConfirm();
  const locale = localeOf(language);
  const [summary, setSummary] = useState<MemorySummary | null>(null);
  const [loading, setLoading] = useState(true);
  const [failed, setFailed] = useState(false);
  const [learnedCount, setLearnedCount] = useState(0);
  const [filter, setFilter] = useState<Filter>('all');
  const [search, setSearch] = useState('');
  const [selection, setSelection] = useState<Selection>(null);
  const [editing, setEditing] = useState(false);
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState<Notice | null>(null);
  const [collapsed, setCollapsed] = useState(() => readStored(RUNEK_STORAGE.memoryListCollapsed) === '1');
  const [reloads, setReloads] = useState(0);
  const handledFocus = useRef(0);
  const listRef = useRef<HTMLDivElement>(null);

  const load = useCallback(async () => {
    setLoading(true);
    const [sum, learned] = await Promise.allSettled([
      apiGet('/memory/summary', {}).then(shaped(memorySummary, 'GET /memory/summary')),
      apiGet('/api/reaction-learnings').then(shaped(acceptedLearnings, 'GET /api/reaction-learnings')),
    ]);
    if (sum.status === 'fulfilled') {
      setSummary({ active: sum.value.active ?? [], history: sum.value.history ?? [], counts: sum.value.counts });
      setFailed(false);
    } else setFailed(true);
    setLearnedCount(learned.status === 'fulfilled' && Array.isArray(learned.value.accepted) ? learned.value.accepted.length : 0);
    setLoading(false);
  }, []);

  useEffect(() => {
    void load();
  }, [load, reloadSignal, reloads]);

  useEffect(() => {
    if (!summary || !focus.memoryId || focus.memorySignal <= handledFocus.current) return;
    handledFocus.current = focus.memorySignal;
    setFilter('all');
    setSearch('');
    setEditing(false);
    setSelection({ id: focus.memoryId });
    const id = focus.memoryId;
    requestAnimationFrame(() => listRef.current?.querySelector(`[data-memory-id="${CSS.escape(id)}"]`)?.scrollIntoView({ block: 'center' }));
  }, [summary, focus.memoryId, focus.memorySignal]);

  const chips = useMemo(() => (summary ? filterChips(summary, learnedCount) : []), [summary, learnedCount]);
  const groups = useMemo(() => (summary ? listGroups(summary, filter, search) : []), [summary, filter, search]);
  const selected = selection && typeof selection === 'object' ? findEntry(summary, selection.id) : null;
  const chipLabel = (f: Filter) => (f === 'all' || f === 'learned' || f === 'history' ? t(`${M}.filters.${f}`) : t(`${M}.categories.${f}.label`));
  const reload = () => setReloads((n) => n + 1);

  async function create(values: FormValues) {
    setBusy(true);
    try {
      await apiPost('/memory', { content: values.content.trim(), category: values.category, importance: values.importance, tags: ['manual'] });
      setNotice({ kind: 'ok', title: t(`${M}.toasts.created`), text: t(`${M}.toasts.createdDescription`) });
      setSelection(null);
      reload();
    } catch {
      setNotice({ kind: 'error', title: t('shell.runek.toasts.error'), text: t(`${M}.errors.create`) });
    } finally {
      setBusy(false);
    }
  }

  async function save(entry: MemoryEntry, values: FormValues) {
    setBusy(true);
    try {
      await apiPatch(`/memory/${encodeURIComponent(entry.id)}`, {
        content: values.content.trim(),
        category: values.category,
        importance: values.importance,
        valid_until: values.validUntil ?? '',
      });
      setEditing(false);
      reload();
      setNotice({ kind: 'ok', title: t('shell.runek.toasts.saved'), text: t(`${M}.toasts.updated`) });
    } catch {
      setNotice({ kind: 'error', title: t('shell.runek.toasts.error'), text: t(`${M}.errors.save`) });
    } finally {
      setBusy(false);
    }
  }

  async function forget(entry: MemoryEntry) {
    setBusy(true);
    try {
      const preview = await apiPost<{ operation_id: string; confirmation_token: string; counts?: Record<string, number> }>(
        `/memory/${encodeURIComponent(entry.id)}/forget/preview`,
      );
      let question = t(`${M}.forget.preview`, { count: forgetCount(preview.counts), content: entry.content });
      const counts = preview.counts ?? {};
      if ((counts.import_items ?? 0) > 0) {
        const number = new Intl.NumberFormat(i18n.language);
        const values = {
          formattedSources: number.format(counts.import_items ?? 0),
          formattedCandidates: number.format(counts.promotion_candidates ?? 0),
          formattedMemories: number.format((counts.memories ?? 0) + (counts.derivations ?? 0)),
        };
        question += `\n\n${t('memoryImport.forgetDetails', values)}`;
      }
      if (!(await confirm(question, { confirmLabel: t(`${M}.forgetAction`) }))) return;
      if (!(await confirm(t(`${M}.forget.confirm`), { confirmLabel: t(`${M}.forgetAction`) }))) return;
      await apiPost(`/memory/${encodeURIComponent(entry.id)}/forget/confirm`, {
        operation_id: preview.operation_id,
        confirmation_token: preview.confirmation_token,
      });
      setSelection(null);
      reload();
      setNotice({ kind: 'ok', title: t(`${M}.toasts.forgotten`), text: '' });
    } catch {
      setNotice({ kind: 'error', title: t('shell.runek.toasts.error'), text: t(`${M}.errors.forget`) });
    } finally {
      setBusy(false);
    }
  }

  async function restore(entry: MemoryEntry) {
    setBusy(true);
    try {
      const answer = await apiPost<{ status?: string }>(`/memory/${encodeURIComponent(entry.id)}/restore`);
      reload();
      if (answer?.status !== 'restored') {
        setNotice({ kind: 'error', title: t('shell.runek.toasts.error'), text: t(`${M}.errors.restoreNotAllowed`) });
        return;
      }
      setFilter('all');
      setSearch('');
      setSelection({ id: entry.id });
      setNotice({ kind: 'ok', title: t(`${M}.toasts.restored`), text: t(`${M}.toasts.restoredDescription`) });
    } catch {
      reload();
      setNotice({ kind: 'error', title: t('shell.runek.toasts.error'), text: t(`${M}.errors.restore`) });
    } finally {
      setBusy(false);
    }
  }

  const toggleList = () => {
    const next = !collapsed;
    setCollapsed(next);
    writeStored(RUNEK_STORAGE.memoryListCollapsed, next ? '1' : '0');
  };

  const detail = () => {
    if (selection === 'create')
      return (
        <div className="space-y-3">
          <h3 className="text-lg font-semibold">{t(`${M}.newEntry`)}</h3>
          <EntryForm busy={busy} personaName={personaName} submitLabel={t(`${M}.save`)} onCancel={() => setSelection(null)} onSubmit={create} />
        </div>
      );
    if (selection === 'learned')
      return (
        <div className="space-y-3" data-testid="memory-learned">
          <h3 className="text-lg font-semibold">{t(`${M}.learnedTitle`)}</h3>
          <p className="text-sm text-[hsl(var(--muted-foreground))]">{t(`${M}.learnedHint`)}</p>
          <ReactionLearningList form="accepted" language={language} onReport={(count) => count !== null && setLearnedCount(count)} />
        </div>
      );
    if (!selected)
      return (
        <div className="space-y-2">
          <h3 className="text-lg font-semibold">{t(`${M}.emptyDetailTitle`)}</h3>
          <p className="text-sm">{t(`${M}.description`, { personaName })}</p>
          {summary && (
            <p className="text-sm text-[hsl(var(--muted-foreground))]">
              {t(`${M}.subtitle`, { active: summary.counts?.active ?? chips[0]?.count ?? 0, history: summary.history.length })}
            </p>
          )}
        </div>
      );
    const { entry, history } = selected;
    if (editing && !history)
      return (
        <div className="space-y-3">
          <h3 className="text-lg font-semibold">{t(`${M}.edit`)}</h3>
          <EntryForm
            key={entry.id}
            busy={busy}
            personaName={personaName}
            initial={{ content: entry.content, category: entry.category, importance: entry.importance, validUntil: entry.valid_until ?? '' }}
            submitLabel={t('shell.runek.actions.save')}
            onCancel={() => setEditing(false)}
            onSubmit={(values) => save(entry, values)}
          />
        </div>
      );
    const origin = t(`${M}.origin.${originKey(entry)}`);
    const when = memoryDate(entry.provenance?.recorded_at || entry.created_at, locale);
    return (
      <div className="space-y-3" data-testid="memory-detail" data-memory-id={entry.id}>
        <div className="flex flex-wrap items-center gap-2 text-xs">
          <span className="rounded-full bg-[hsl(var(--accent))] px-2 py-0.5">{memoryCategoryLabel(t, entry.category)}</span>
          {(entry.importance === 'high' || entry.importance === 'critical') && (
            <span className="rounded-full border px-2 py-0.5">{importanceLabel(t, entry.importance)}</span>
          )}
          {history && entry.status && <span className="rounded-full border px-2 py-0.5">{t(`${M}.statuses.${entry.status}`)}</span>}
        </div>
        <p className="whitespace-pre-wrap">{entry.content}</p>
        <p className="text-sm text-[hsl(var(--muted-foreground))]">
          {t(`${M}.originLabel`)} {origin}
          {when && ` ${t(`${M}.originOn`, { date: when })}`}
        </p>
        {entry.valid_until && (
          <p className="text-sm text-[hsl(var(--muted-foreground))]">
            {t(`${M}.validUntilLabel`)} {memoryDate(entry.valid_until, locale)}
          </p>
        )}
        {history && entry.status && (
          <p className="text-sm text-[hsl(var(--muted-foreground))]">
            {t(`${M}.statusLabel`)} {t(`${M}.statusDetail.${entry.status}`)}
          </p>
        )}
        {techDetails && (
          <p className="font-mono text-xs text-[hsl(var(--muted-foreground))]">
            {`id ${entry.id} · source ${entry.source ?? ''} · status ${entry.status ?? ''}`}
            {entry.provenance && ` · ${entry.provenance.source_kind ?? ''} · r${entry.provenance.revision ?? ''} · ${entry.provenance.logical_id ?? ''}`}
          </p>
        )}
        <div className="flex gap-2">
          {history ? (
            restorable(entry) ? (
              <button type="button" className={PRIMARY} disabled={busy} onClick={() => void restore(entry)}>
                {t(`${M}.restore`)}
              </button>
            ) : (
              <p className="text-sm" data-testid="memory-restore-not-allowed">
                {t(`${M}.errors.restoreNotAllowed`)}
              </p>
            )
          ) : (
            <>
              <button type="button" className={BUTTON} disabled={busy} onClick={() => setEditing(true)}>
                {t(`${M}.edit`)}
              </button>
              <button type="button" className={cn(BUTTON, 'text-[hsl(var(--destructive))]')} disabled={busy} onClick={() => void forget(entry)}>
                {t(`${M}.forgetAction`)}
              </button>
            </>
          )}
        </div>
      </div>
    );
  };

  return (
    <div className="flex min-h-0 flex-1" data-testid="runek-memory">
      {confirmDialog}
      <p className="sr-only" role="status" aria-live="polite">
        {loading ? t('shell.runek.loading') : ''}
      </p>
      <aside className={cn('flex min-h-0 flex-col border-r border-[hsl(var(--border))]', collapsed ? 'w-12' : 'w-96')}>
        <div className="flex items-center justify-between gap-2 p-3">
          {!collapsed && <h2 className="font-semibold">{t(`${M}.listTitle`)}</h2>}
          <button type="button" className="text-xs underline" aria-expanded={!collapsed} onClick={toggleList}>
            {t(collapsed ? `${M}.expandList` : `${M}.collapseList`)}
          </button>
        </div>
        {!collapsed && (
          <>
            <label className="mx-3 flex items-center gap-2 rounded-md border border-[hsl(var(--border))] px-2">
              <Search className="h-4 w-4" aria-hidden />
              <input
                className="w-full bg-transparent py-1 text-sm outline-none"
                placeholder={t(`${M}.searchPlaceholder`)}
                aria-label={t(`${M}.searchPlaceholder`)}
                value={search}
                onChange={(e) => setSearch(e.target.value)}
              />
            </label>
            <div className="flex flex-wrap gap-1 p-3" role="group" aria-label={t(`${M}.listTitle`)}>
              {chips.map(({ filter: f, count }) => (
                <button
                  key={f}
                  type="button"
                  aria-pressed={filter === f}
                  className={cn('rounded-full border px-2 py-0.5 text-xs', filter === f && 'bg-[hsl(var(--accent))] font-medium')}
                  onClick={() => {
                    setFilter(f);
                    if (f === 'learned') setSelection('learned');
                  }}
                >
                  {chipLabel(f)} {count}
                </button>
              ))}
            </div>
            <div ref={listRef} className="min-h-0 flex-1 overflow-y-auto px-3 pb-3" data-testid="memory-list">
              {failed && (
                <p role="alert" className="text-sm text-[hsl(var(--destructive))]">
                  {t(`${M}.errors.load`)}
                </p>
              )}
              {loading && !summary && <div className="h-24 animate-pulse rounded-md bg-[hsl(var(--accent))]" />}
              {filter === 'learned' && (
                <button type="button" className="w-full rounded-md p-2 text-left text-sm hover:bg-[hsl(var(--accent))]" onClick={() => setSelection('learned')}>
                  {t(`${M}.learnedRow`, { count: learnedCount })}
                </button>
              )}
              {summary && filter !== 'learned' && groups.length === 0 && (
                <p className="text-sm text-[hsl(var(--muted-foreground))]">{t(search.trim() ? `${M}.noMatches` : `${M}.empty`)}</p>
              )}
              {groups.map((group, index) => (
                <div key={group.category ?? `g${index}`} className="mb-3">
                  {group.category && (
                    <h3 className="mb-1 text-xs font-semibold uppercase text-[hsl(var(--muted-foreground))]">
                      {t(`${M}.categories.${group.category}.label`, { defaultValue: group.category })}
                    </h3>
                  )}
                  <ul>
                    {group.entries.map((entry) => (
                      <li key={entry.id}>
                        <button
                          type="button"
                          data-memory-id={entry.id}
                          aria-current={selection && typeof selection === 'object' && selection.id === entry.id ? 'true' : undefined}
                          className={cn(
                            'flex w-full items-start gap-2 rounded-md p-2 text-left text-sm hover:bg-[hsl(var(--accent))]',
                            group.history && 'line-through',
                            selection && typeof selection === 'object' && selection.id === entry.id && 'bg-[hsl(var(--accent))]',
                          )}
                          onClick={() => {
                            setEditing(false);
                            setSelection({ id: entry.id });
                          }}
                        >
                          {!group.history && entry.importance === 'critical' && (
                            <span className="mt-1.5 h-2 w-2 shrink-0 rounded-full bg-red-500" aria-hidden />
                          )}
                          {!group.history && entry.importance === 'high' && <span className="mt-1.5 h-2 w-2 shrink-0 rounded-full bg-amber-500" aria-hidden />}
                          <span className="line-clamp-2">{entry.content}</span>
                        </button>
                      </li>
                    ))}
                  </ul>
                </div>
              ))}
            </div>
          </>
        )}
      </aside>
      <section className="min-h-0 flex-1 space-y-4 overflow-y-auto p-6">
        <div className="flex gap-2">
          <button
            type="button"
            className={BUTTON}
            disabled={selection === 'create'}
            onClick={() => {
              setEditing(false);
              setSelection('create');
            }}
          >
            <Plus className="h-4 w-4" aria-hidden />
            {t(`${M}.add`)}
          </button>
        </div>
        {notice && (
          <div
            role={notice.kind === 'error' ? 'alert' : 'status'}
            className={cn('rounded-md border p-3 text-sm', notice.kind === 'error' && 'border-[hsl(var(--destructive))]')}
            data-testid="memory-notice"
          >
            <p className="font-medium">{notice.title}</p>
            {notice.text && <p>{notice.text}</p>}
          </div>
        )}
        {detail()}
      </section>
    </div>
  );
}

interface FormValues {
  content: string;
  category: string;
  importance: string;
  validUntil?: string;
}

function EntryForm({
  initial,
  busy,
  personaName,
  submitLabel,
  onCancel,
  onSubmit,
}: {
  initial?: FormValues;
  busy: boolean;
  personaName: string;
  submitLabel: string;
  onCancel: () => void;
  onSubmit: (v: FormValues) => void;
}) {
  const { t } = useTranslation();
  const [values, setValues] = useState<FormValues>(initial ?? { content: '', category: '', importance: 'medium' });
  const ready = values.content.trim() !== '' && values.category !== '' && !busy;
  return (
    <form
      className="space-y-3"
      onSubmit={(e) => {
        e.preventDefault();
        if (ready) onSubmit(values);
      }}
    >
      <label className="block text-sm">
        <span>{t(`${M}.contentLabel`)}</span>
        <textarea
          className={INPUT}
          rows={4}
          placeholder={t(`${M}.contentPlaceholder`)}
          value={values.content}
          onChange={(e) => setValues({ ...values, content: e.target.value })}
        />
      </label>
      <label className="block text-sm">
        <span>{t(`${M}.categoryLabel`)}</span>
        <select className={INPUT} value={values.category} onChange={(e) => setValues({ ...values, category: e.target.value })}>
          <option value="" disabled>
            {t(`${M}.categoryPlaceholder`)}
          </option>
          {MEMORY_CATEGORIES.map((c) => (
            <option key={c} value={c}>
              {t(`${M}.categories.${c}.label`)}
            </option>
          ))}
        </select>
        {values.category && (
          <span className="text-xs text-[hsl(var(--muted-foreground))]">{t(`${M}.categories.${values.category}.detail`, { defaultValue: '' })}</span>
        )}
      </label>
      <label className="block text-sm">
        <span>{t(`${M}.importanceLabel`)}</span>
        <select className={INPUT} value={values.importance} onChange={(e) => setValues({ ...values, importance: e.target.value })}>
          {IMPORTANCE.map((i) => (
            <option key={i} value={i}>
              {t(`shell.runek.meta.importance.${i}`)}
            </option>
          ))}
        </select>
      </label>
      {initial && (
        <label className="block text-sm">
          <span>{t(`${M}.validUntilLabel`)}</span>
          <input className={INPUT} type="date" value={values.validUntil ?? ''} onChange={(e) => setValues({ ...values, validUntil: e.target.value })} />
          <span className="text-xs text-[hsl(var(--muted-foreground))]">{t(`${M}.validUntilHint`)}</span>
        </label>
      )}
      <p className="text-xs text-[hsl(var(--muted-foreground))]">{t(`${M}.impact`, { personaName })}</p>
      <div className="flex gap-2">
        <button type="button" className={BUTTON} onClick={onCancel}>
          {t('shell.runek.actions.cancel')}
        </button>
        <button type="submit" className={PRIMARY} disabled={!ready}>
          {submitLabel}
        </button>
      </div>
    </form>
  );
}
