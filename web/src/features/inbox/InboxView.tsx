// The inbox area: drafts the companion prepared wait here until the user confirms, edits or rejects them.
import { Inbox } from 'lucide-react';
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { AreaHeader } from '../../lib/area/AreaHeader';
import { apiGet } from '../../lib/service/client';
import { cn } from '../../lib/ui/cn';
import { inboxPage, inboxSummary, proposal, shaped, taskLists } from './answers';
import { ProposalCard } from './ProposalCard';
import { INBOX_CHANGED_EVENT, failureCode, type ListsState, type Proposal, type TaskList } from './proposals';

export type InboxViewProps = {
  onOpenSource: (source: { sessionId: string; messageId?: number }) => void;
  /** The routines tab's content, which the app brings. */
  renderRoutines: (slot: RoutinesSlot) => ReactNode;
};

export interface RoutinesSlot {
  reloadSignal: number;
  onLoadingChange: (loading: boolean) => void;
}

type Tab = 'incoming' | 'history' | 'routines';

export function InboxView({ onOpenSource, renderRoutines }: InboxViewProps) {
  const { t } = useTranslation();
  const [tab, setTab] = useState<Tab>('incoming');
  // The tab shown now; a mutation that ends after a switch reloads this one, not the one it began on.
  const tabRef = useRef<Tab>(tab);
  tabRef.current = tab;
  // The cards belong to the list they were read for; another tab's cards never stand in for this one's.
  const [listed, setListed] = useState<{ bucket: 'incoming' | 'history'; items: Proposal[] }>({ bucket: 'incoming', items: [] });
  const items = tab === 'routines' || listed.bucket !== tab ? [] : listed.items;
  const [timezone, setTimezone] = useState<string>('');
  const [attention, setAttention] = useState(0);
  const [lists, setLists] = useState<TaskList[]>([]);
  const [listsState, setListsState] = useState<ListsState>('loading');
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState(false);
  const [busyId, setBusyId] = useState<string | null>(null);
  const [stale, setStale] = useState<Record<string, boolean>>({});
  const [errors, setErrors] = useState<Record<string, string | undefined>>({});
  const [routinesReload, setRoutinesReload] = useState(0);
  const [routinesLoading, setRoutinesLoading] = useState(false);
  const listRef = useRef<HTMLDivElement>(null);
  const routinesRef = useRef<HTMLDivElement>(null);
  const loadSeq = useRef(0);

  const readSummary = useCallback(async () => {
    const summary = await apiGet('/api/runek/inbox/summary').then(shaped(inboxSummary, 'GET /api/runek/inbox/summary'));
    setAttention(typeof summary.attention_count === 'number' ? summary.attention_count : 0);
  }, []);

  const load = useCallback(
    async (bucket: 'incoming' | 'history') => {
      const seq = ++loadSeq.current;
      setLoading(true);
      setError(false);
      setListsState('loading');
      apiGet('/tasks/lists')
        .then(shaped(taskLists, 'GET /tasks/lists'))
        .then(
          (answer) => {
            setLists(Array.isArray(answer.lists) ? answer.lists : []);
            setListsState('ready');
          },
          () => setListsState('failed'),
        );
      try {
        const [list] = await Promise.all([apiGet('/api/runek/inbox', { bucket, limit: '50' }).then(shaped(inboxPage, 'GET /api/runek/inbox')), readSummary()]);
        if (seq !== loadSeq.current) return;
        setListed({ bucket, items: Array.isArray(list.items) ? list.items : [] });
        setTimezone(typeof list.timezone === 'string' ? list.timezone : '');
      } catch {
        if (seq === loadSeq.current) setError(true);
      } finally {
        if (seq === loadSeq.current) setLoading(false);
      }
    },
    [readSummary],
  );

  useEffect(() => {
    if (tab !== 'routines') void load(tab);
  }, [tab, load]);

  const reload = () => (tab === 'routines' ? setRoutinesReload((n) => n + 1) : void load(tab));

  const replaceOne = useCallback(async (id: string) => {
    try {
      const fresh = await apiGet(`/api/runek/inbox/proposal/${encodeURIComponent(id)}`).then(shaped(proposal, 'GET /api/runek/inbox/proposal'));
      setListed((current) => ({ ...current, items: current.items.map((item) => (item.id === id ? fresh : item)) }));
    } catch {
      setError(true);
    }
  }, []);

  const tabs = (
    <div role="tablist" className="flex gap-1">
      {(['incoming', 'history', 'routines'] as const).map((id) => (
        <button
          key={id}
          type="button"
          role="tab"
          aria-selected={tab === id}
          onClick={() => setTab(id)}
          className={cn('rounded-md px-3 py-1 text-sm', tab === id ? 'bg-[hsl(var(--accent))] font-medium' : 'text-[hsl(var(--muted-foreground))]')}
        >
          {t(`shell.inbox.tabs.${id}`)}
          {id === 'incoming' && attention > 0 && (
            <span className="ml-1 rounded-full bg-[hsl(var(--primary))] px-1.5 text-xs text-[hsl(var(--primary-foreground))]" data-testid="inbox-attention">
              {attention}
            </span>
          )}
        </button>
      ))}
    </div>
  );

  const cardContext = {
    busyId,
    lists,
    listsState,
    timezone,
    onOpenSource,
    openRoutines: () => setTab('routines'),
    async mutate(p: Proposal, run: () => Promise<unknown>, after: 'list' | 'routines' | 'save'): Promise<boolean> {
      setBusyId(p.id);
      setErrors((e) => ({ ...e, [p.id]: undefined }));
      try {
        await run();
        setStale((s) => ({ ...s, [p.id]: false }));
        window.dispatchEvent(new Event(INBOX_CHANGED_EVENT));
        if (after === 'routines') {
          setTab('routines');
          void readSummary().catch(() => setAttention(0));
          requestAnimationFrame(() => routinesRef.current?.focus());
        } else if (tabRef.current !== 'routines') {
          await load(tabRef.current);
          if (after === 'list') listRef.current?.focus();
        }
        return true;
      } catch (err) {
        const code = failureCode(err);
        setErrors((e) => ({ ...e, [p.id]: code }));
        if (code === 'proposal_stale') {
          setStale((s) => ({ ...s, [p.id]: true }));
          await replaceOne(p.id);
        }
        return false;
      } finally {
        setBusyId(null);
      }
    },
    reviewed: (id: string) => setStale((s) => ({ ...s, [id]: false })),
  };

  return (
    <section className="flex min-h-0 flex-1 flex-col" data-testid="area-inbox" aria-label={t('shell.inbox.title')}>
      <AreaHeader
        Icon={Inbox}
        title={t('shell.inbox.title')}
        subtitle={t('shell.inbox.subtitle')}
        onReload={reload}
        loading={tab === 'routines' ? routinesLoading : loading}
        reloadTitle={t('shell.inbox.reload')}
        actions={tabs}
      />
      {tab === 'routines' ? (
        <div className="min-h-0 flex-1 overflow-y-auto" ref={routinesRef} tabIndex={-1}>
          {renderRoutines({ reloadSignal: routinesReload, onLoadingChange: setRoutinesLoading })}
        </div>
      ) : (
        <div
          ref={listRef}
          tabIndex={-1}
          className="min-h-0 flex-1 space-y-3 overflow-y-auto p-4"
          role="region"
          aria-label={t(`shell.inbox.tabs.${tab}`)}
          data-testid="inbox-list"
        >
          {error && (
            <div role="alert" className="flex items-center gap-3 rounded-md border border-[hsl(var(--destructive))] p-3 text-sm" data-testid="inbox-error">
              {t('shell.inbox.error')}
              <button type="button" className="underline" onClick={() => void load(tab)}>
                {t('shell.inbox.retry')}
              </button>
            </div>
          )}
          {loading && items.length === 0 && (
            <p role="status" className="text-sm text-[hsl(var(--muted-foreground))]">
              {t('shell.inbox.loading')}
            </p>
          )}
          {!loading && !error && items.length === 0 && (
            <p className="text-sm text-[hsl(var(--muted-foreground))]" data-testid="inbox-empty">
              {t(tab === 'incoming' ? 'shell.inbox.emptyIncoming' : 'shell.inbox.emptyHistory')}
            </p>
          )}
          {items.map((p) => (
            <ProposalCard key={p.id} proposal={p} stale={!!stale[p.id]} errorCode={errors[p.id]} ctx={cardContext} />
          ))}
        </div>
      )}
    </section>
  );
}
