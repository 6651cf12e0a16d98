// The Ulko area: the assistance chat beside the overview of meetings, one document, or the capture
// panel. Leaving is held while a recording is on its way or a document has unsaved changes.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { CheckSquare, Mic, Search, X } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { AreaHeader } from '../../lib/area/AreaHeader';
import { AreaSplitLayout } from '../../lib/area/AreaSplitLayout';
import { useConfirm } from '../../lib/confirm/useConfirm';
import { useShellContext } from '../../lib/shell/context';
import type { NavigationGuard } from '../../lib/shell/navigation';
import type { CommandTarget } from '../../lib/shell/targets';
import { cn } from '../../lib/ui/cn';
import { CapturePanel } from './CapturePanel';
import { DocumentView } from './DocumentView';
import { fileTitle, filterItems, formatCreated, formatModified, isEdited, sortItems, tagChips, ulkoApi, type SortKey, type UlkoItem } from './documents';
import { onUlkoStatus, ulkoCommand, type UlkoStatus } from './status';
import { UlkoChat } from './UlkoChat';

export interface UlkoViewProps {
  target: CommandTarget | null;
  onTargetConsumed: (found: boolean) => void;
  onNavigationGuardChange: (guard: NavigationGuard | null) => void;
}

type View = { kind: 'overview' } | { kind: 'capture' } | { kind: 'detail'; path: string };

const LIST_KEY = ['ulko', 'list'] as const;
const fileKey = (path: string) => ['ulko', 'file', path] as const;

const CHIP = 'rounded-full border border-[hsl(var(--border))] px-2 py-0.5 text-xs';

/** Recovery sessions in phase "error", read once and followed through the broadcast. */
function useRecoveryCount(): number {
  const [status, setStatus] = useState<UlkoStatus | null>(null);
  useEffect(() => {
    let stop: (() => void) | null = null;
    let cancelled = false;
    void onUlkoStatus((next) => !cancelled && setStatus(next)).then(
      (unlisten) => (cancelled ? unlisten() : (stop = unlisten)),
      () => {},
    );
    ulkoCommand('orvel_ulko_status').then(
      (next) => !cancelled && setStatus(next),
      () => {},
    );
    return () => {
      cancelled = true;
      stop?.();
    };
  }, []);
  return status?.recovery_sessions.filter((entry) => entry.phase === 'error').length ?? 0;
}

interface OverviewProps {
  items: UlkoItem[];
  loading: boolean;
  failed: boolean;
  selecting: boolean;
  selection: readonly string[];
  onToggleSelecting: () => void;
  onToggle: (path: string) => void;
  onOpen: (path: string) => void;
  onOpenCapture: () => void;
}

function Overview({ items, loading, failed, selecting, selection, onToggleSelecting, onToggle, onOpen, onOpenCapture }: OverviewProps) {
  const { t, i18n } = useTranslation();
  const { user } = useShellContext();
  const locale = i18n.language === 'de' ? 'de' : 'en';
  const [query, setQuery] = useState('');
  const [tags, setTags] = useState<string[]>([]);
  const [sort, setSort] = useState<SortKey>('created');
  const recovery = useRecoveryCount();

  const chips = useMemo(() => tagChips(items, locale), [items, locale]);
  const shown = useMemo(() => sortItems(filterItems(items, query, tags, locale), sort, locale), [items, query, tags, sort, locale]);
  const notes = shown.filter((item) => item.kind === 'note');
  const transcripts = shown.filter((item) => item.kind === 'transcript');

  const row = (item: UlkoItem) => {
    const selected = selection.includes(item.path);
    const title = item.title || item.name;
    return (
      <li key={item.path}>
        <button
          type="button"
          className={cn(
            'flex w-full flex-col gap-1 rounded-lg border border-[hsl(var(--border))] px-3 py-2 text-left hover:bg-[hsl(var(--accent))]',
            selected && 'border-[hsl(var(--primary))] bg-[hsl(var(--primary)/0.1)]',
          )}
          aria-pressed={selecting ? selected : undefined}
          aria-label={selecting ? t('shell.ulko.list.selectItem', { title }) : t('shell.ulko.list.openItem', { title })}
          onClick={() => (selecting ? onToggle(item.path) : onOpen(item.path))}
          data-testid="ulko-item"
          data-path={item.path}
        >
          <span className="flex items-center gap-2">
            <span className="truncate font-medium">{title}</span>
            <span className={CHIP}>{t(`shell.ulko.kind.${item.kind}`)}</span>
          </span>
          <span className="flex gap-2 text-xs text-[hsl(var(--muted-foreground))]">
            <span>{formatCreated(item.created, locale)}</span>
            {isEdited(item) ? (
              <span title={t('shell.ulko.date.edited', { time: formatModified(item.modified, locale) })}>
                {`${t('shell.ulko.date.editedShort')} · ${formatModified(item.modified, locale)}`}
              </span>
            ) : null}
          </span>
        </button>
      </li>
    );
  };

  let body;
  if (loading) body = <p className="text-sm text-[hsl(var(--muted-foreground))]">{t('shell.ulko.list.loading')}</p>;
  else if (failed)
    body = (
      <p role="alert" className="text-sm text-red-600">
        {t('shell.ulko.errors.load')}
      </p>
    );
  else if (items.length === 0)
    body = (
      <p className="text-sm text-[hsl(var(--muted-foreground))]" data-testid="ulko-empty">
        {user?.edition === 'alpha' ? t('shell.ulko.list.emptyAlpha') : t('shell.ulko.list.emptyPersonal', { path: 'Transcriptions/Inbox/' })}
      </p>
    );
  else if (shown.length === 0) body = <p className="text-sm text-[hsl(var(--muted-foreground))]">{t('shell.ulko.list.emptyFilter')}</p>;
  else
    body = (
      <>
        {notes.length ? (
          <section className="flex flex-col gap-2">
            <h2 className="text-xs font-semibold uppercase text-[hsl(var(--muted-foreground))]">{t('shell.ulko.list.notes')}</h2>
            <ul className="flex flex-col gap-2">{notes.map(row)}</ul>
          </section>
        ) : null}
        {transcripts.length ? (
          <section className="flex flex-col gap-2">
            <h2 className="text-xs font-semibold uppercase text-[hsl(var(--muted-foreground))]">{t('shell.ulko.list.transcripts')}</h2>
            <ul className="flex flex-col gap-2">{transcripts.map(row)}</ul>
          </section>
        ) : null}
      </>
    );

  return (
    <div className="flex min-h-0 flex-1 flex-col gap-3 overflow-y-auto p-4" data-testid="ulko-overview">
      {recovery > 0 ? (
        <div
          className="flex items-center justify-between gap-2 rounded-lg border border-amber-500/40 bg-amber-500/10 p-3 text-sm"
          data-testid="ulko-recovery-hint"
        >
          <span>{t('shell.ulko.capture.recovery.overviewHint', { count: recovery, formattedCount: new Intl.NumberFormat(locale).format(recovery) })}</span>
          <button type="button" className="rounded-md border border-[hsl(var(--border))] px-2 py-1" onClick={onOpenCapture}>
            {t('shell.ulko.capture.recovery.overviewAction')}
          </button>
        </div>
      ) : null}
      <div className="flex flex-wrap items-center gap-2">
        <label className="flex min-w-[12rem] flex-1 items-center gap-2 rounded-md border border-[hsl(var(--border))] px-2">
          <Search className="h-4 w-4 text-[hsl(var(--muted-foreground))]" aria-hidden />
          <input
            className="min-w-0 flex-1 bg-transparent py-1.5 text-sm outline-none"
            aria-label={t('shell.ulko.list.searchLabel')}
            placeholder={t('shell.ulko.list.searchPlaceholder')}
            value={query}
            onChange={(event) => setQuery(event.target.value)}
          />
          {query ? (
            <button type="button" onClick={() => setQuery('')} aria-label={t('shell.ulko.list.clearSearch')}>
              <X className="h-4 w-4" aria-hidden />
            </button>
          ) : null}
        </label>
        <select
          className="rounded-md border border-[hsl(var(--border))] bg-transparent px-2 py-1.5 text-sm"
          aria-label={t('shell.ulko.list.sortLabel')}
          value={sort}
          onChange={(event) => setSort(event.target.value as SortKey)}
        >
          {(['created', 'modified', 'title'] as const).map((key) => (
            <option key={key} value={key}>
              {t(`shell.ulko.list.sort.${key}`)}
            </option>
          ))}
        </select>
        <button
          type="button"
          className={cn(
            'inline-flex items-center gap-1 rounded-md border border-[hsl(var(--border))] px-2 py-1.5 text-sm',
            selecting && 'bg-[hsl(var(--accent))]',
          )}
          aria-pressed={selecting}
          title={t('shell.ulko.list.multiSelectTitle')}
          onClick={onToggleSelecting}
        >
          <CheckSquare className="h-4 w-4" aria-hidden />
          {t('shell.ulko.list.multiSelect')}
        </button>
        {selecting && selection.length ? <span className="text-xs">{t('shell.ulko.list.selected', { count: selection.length })}</span> : null}
      </div>
      {chips.length ? (
        <div className="flex flex-wrap gap-1" role="group" aria-label={t('shell.ulko.list.tagsLabel')}>
          {chips.map((tag) => {
            const on = tags.includes(tag);
            return (
              <button
                key={tag}
                type="button"
                aria-pressed={on}
                className={cn(CHIP, on && 'bg-[hsl(var(--primary))] text-[hsl(var(--primary-foreground))]')}
                onClick={() => setTags((list) => (on ? list.filter((x) => x !== tag) : [...list, tag]))}
              >
                {tag}
              </button>
            );
          })}
        </div>
      ) : null}
      {body}
    </div>
  );
}

export function UlkoView({ target, onTargetConsumed, onNavigationGuardChange }: UlkoViewProps) {
  const { t } = useTranslation();
  const queryClient = useQueryClient();
  const { confirm, confirmDialog } = useConfirm();
  const [view, setView] = useState<View>({ kind: 'overview' });
  const [selecting, setSelecting] = useState(false);
  const [selection, setSelection] = useState<string[]>([]);
  const [blocked, setBlocked] = useState(false);
  const activity = useRef(false);
  const dirty = useRef(false);
  const [holding, setHolding] = useState(false);

  const list = useQuery({ queryKey: LIST_KEY, queryFn: ulkoApi.list, staleTime: Infinity, refetchOnWindowFocus: false, retry: false });
  const items = useMemo(() => list.data ?? [], [list.data]);
  const openPath = view.kind === 'detail' ? view.path : null;
  const file = useQuery({
    queryKey: fileKey(openPath ?? ''),
    queryFn: () => ulkoApi.file(openPath!),
    enabled: openPath !== null,
    retry: false,
    refetchOnWindowFocus: false,
  });

  const refreshHolding = useCallback(() => setHolding(activity.current || dirty.current), []);
  const onActivityChange = useCallback(
    (active: boolean) => {
      activity.current = active;
      if (!active) setBlocked(false);
      refreshHolding();
    },
    [refreshHolding],
  );
  const onDirtyChange = useCallback(
    (value: boolean) => {
      dirty.current = value;
      refreshHolding();
    },
    [refreshHolding],
  );

  const guard = useCallback(async () => {
    if (activity.current) {
      setBlocked(true);
      return false;
    }
    if (dirty.current) {
      const leave = await confirm(t('shell.ulko.viewer.discardConfirm'));
      if (leave) dirty.current = false;
      return leave;
    }
    return true;
  }, [confirm, t]);

  useEffect(() => {
    onNavigationGuardChange(guard);
    return () => onNavigationGuardChange(null);
  }, [guard, onNavigationGuardChange]);

  useEffect(() => {
    if (!holding) return;
    const hold = (event: BeforeUnloadEvent) => {
      event.preventDefault();
      event.returnValue = '';
    };
    window.addEventListener('beforeunload', hold);
    return () => window.removeEventListener('beforeunload', hold);
  }, [holding]);

  const go = useCallback(
    async (next: View) => {
      if (!(await guard())) return;
      setView(next);
    },
    [guard],
  );

  // A target from the shell opens that document once the list tells whether it exists.
  const consumed = useRef<CommandTarget | null>(null);
  useEffect(() => {
    if (!target || consumed.current === target || list.isLoading) return;
    consumed.current = target;
    const found = typeof target.path === 'string' && items.some((item) => item.path === target.path);
    if (found) void go({ kind: 'detail', path: target.path });
    onTargetConsumed(found);
  }, [target, items, list.isLoading, go, onTargetConsumed]);

  // An open document that left the list closes.
  useEffect(() => {
    if (openPath && list.isSuccess && !list.isFetching && !items.some((item) => item.path === openPath)) setView({ kind: 'overview' });
  }, [openPath, items, list.isSuccess, list.isFetching]);

  const reload = useCallback(async () => {
    await Promise.all([
      queryClient.invalidateQueries({ queryKey: LIST_KEY }),
      openPath ? queryClient.invalidateQueries({ queryKey: fileKey(openPath) }) : Promise.resolve(),
    ]);
  }, [queryClient, openPath]);
  const refreshList = useCallback(() => void queryClient.invalidateQueries({ queryKey: LIST_KEY }), [queryClient]);

  const openItem = openPath ? items.find((item) => item.path === openPath) : undefined;
  const back = view.kind === 'overview' ? undefined : { onClick: () => void go({ kind: 'overview' }) };

  let right;
  if (view.kind === 'capture') {
    right = (
      <div className="min-h-0 flex-1 overflow-y-auto">
        <CapturePanel
          onActivityChange={onActivityChange}
          onDocumentsChanged={refreshList}
          footer={
            blocked ? (
              <p role="alert" className="text-sm font-medium text-amber-700 dark:text-amber-300" data-testid="ulko-navigation-blocked">
                {t('shell.ulko.capture.navigationBlocked')}
              </p>
            ) : null
          }
        />
      </div>
    );
  } else if (view.kind === 'detail') {
    right = (
      <DocumentView
        key={view.path}
        path={view.path}
        item={openItem}
        file={file.data}
        loading={file.isLoading}
        failed={file.isError}
        onChanged={reload}
        onDirtyChange={onDirtyChange}
      />
    );
  } else {
    right = (
      <Overview
        items={items}
        loading={list.isLoading}
        failed={list.isError}
        selecting={selecting}
        selection={selection}
        onToggleSelecting={() => {
          setSelecting((on) => !on);
          setSelection([]);
        }}
        onToggle={(path) => setSelection((current) => (current.includes(path) ? current.filter((p) => p !== path) : [...current, path]))}
        onOpen={(path) => void go({ kind: 'detail', path })}
        onOpenCapture={() => void go({ kind: 'capture' })}
      />
    );
  }

  return (
    <section className="flex min-h-0 flex-1 flex-col" data-testid="area-ulko" data-view={view.kind} aria-label={t('shell.areas.ulko')}>
      <AreaHeader
        Icon={Mic}
        title={t('shell.areas.ulko')}
        subtitle={view.kind === 'detail' ? fileTitle(openItem, view.path) : t('shell.ulko.subtitle')}
        back={back}
        primary={view.kind === 'overview' ? { label: t('shell.ulko.capture.open'), Icon: Mic, onClick: () => void go({ kind: 'capture' }) } : undefined}
        onReload={() => void reload()}
        loading={list.isFetching}
      />
      <AreaSplitLayout
        left={
          <UlkoChat
            openPath={openPath}
            openTitle={openItem ? fileTitle(openItem, openItem.path) : null}
            selection={selecting ? selection : []}
            onApplied={reload}
          />
        }
        right={right}
      />
      {confirmDialog}
    </section>
  );
}
