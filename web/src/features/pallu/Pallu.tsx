// The memory timeline: the shared chronicle by month, its card actions, removal with a receipt, the
// editor, and the drawer of drafts with the local scan.
import { History, Inbox, Loader2, Plus } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { AreaHeader } from '../../lib/area/AreaHeader';
import { usePersonaName } from '../../lib/shell/context';
import {
  candidatePage,
  confirmEntry,
  createTopic,
  dismissCandidate,
  hideEntry,
  historyCheck,
  laterEntry,
  pauseHistoryCheck,
  removalPreview,
  removeEntry,
  restoreEntry,
  scanFindings,
  scanStatus,
  timelinePage,
  topicList,
  updateEntry,
  type PalluEntry,
  type PalluTopic,
  type RemovalReceipt,
  type ScanResult,
  type ScanStatus,
} from './api';
import { DraftsDrawer, type DraftAction, type ScanCall } from './DraftsDrawer';
import type { EditorResult } from './editor';
import { EntryCard, type CardAction } from './EntryCard';
import { useFormat } from './format';
import { MomentEditor } from './MomentEditor';
import { RemovalDialog } from './RemovalDialog';
import { appendPage, columnOf, insertEntry, isReadOnly, monthBreaks, removeEntryFrom, sortEntries } from './timeline';

export type PalluProps = {
  onOpenSource: (source: { sessionId: string; messageId?: number }) => void;
  onOpenPresence: () => void;
};

type View = 'visible' | 'hidden';

const statusOf = (result: ScanResult): ScanStatus => ({ mode: result.mode, live: result.live, backfill: result.backfill });

const CHIP = 'rounded-full border px-3 py-1 text-xs disabled:opacity-50';
const chipClass = (on: boolean) => `${CHIP} ${on ? 'border-[hsl(var(--primary))] bg-[hsl(var(--primary)/0.15)]' : 'border-[hsl(var(--border))]'}`;

export function Pallu({ onOpenSource, onOpenPresence }: PalluProps) {
  const { t } = useTranslation();
  const { personaName } = usePersonaName();
  const format = useFormat();
  const [status, setStatus] = useState<ScanStatus | null>(null);
  const [entries, setEntries] = useState<PalluEntry[]>([]);
  const [cursor, setCursor] = useState<string | null>(null);
  const [drafts, setDrafts] = useState<PalluEntry[]>([]);
  const [topics, setTopics] = useState<PalluTopic[]>([]);
  const [topic, setTopic] = useState<string | null>(null);
  const [view, setView] = useState<View>('visible');
  const [reload, setReload] = useState(0);
  const [loading, setLoading] = useState(true);
  const [loadingMore, setLoadingMore] = useState(false);
  const [loadError, setLoadError] = useState(false);
  const [busyId, setBusyId] = useState<string | null>(null);
  const [scanRunning, setScanRunning] = useState<ScanCall | null>(null);
  const [editor, setEditor] = useState<{ entry: PalluEntry; confirm: boolean } | null>(null);
  const [saving, setSaving] = useState(false);
  const [removal, setRemoval] = useState<{ entry: PalluEntry; receipt: RemovalReceipt } | null>(null);
  const [removing, setRemoving] = useState(false);
  const [drawerOpen, setDrawerOpen] = useState(false);
  // Guards against a second action started before React re-renders the disabled buttons.
  const busyRef = useRef(false);
  const savingRef = useRef(false);
  const removingRef = useRef(false);
  const generation = useRef(0);
  const shownKey = useRef('');

  const readOnly = isReadOnly(status);

  useEffect(() => {
    const controller = new AbortController();
    const signal = controller.signal;
    const run = ++generation.current;
    const key = `${view}|${topic ?? ''}`;
    if (shownKey.current !== key) {
      // Another view or topic: the old list must not stand in for the new one.
      shownKey.current = key;
      setEntries([]);
      setCursor(null);
    }
    setLoading(true);
    setLoadError(false);
    Promise.all([
      scanStatus({ signal }),
      timelinePage({ state: view, topicId: topic ?? undefined }, { signal }),
      candidatePage({}, { signal }),
      topicList({ signal }),
    ]).then(
      ([nextStatus, page, candidates, nextTopics]) => {
        if (signal.aborted || run !== generation.current) return;
        setStatus(nextStatus);
        setEntries(sortEntries(page.entries));
        setCursor(page.next_cursor);
        setDrafts(sortEntries(candidates.entries));
        setTopics(nextTopics);
        setLoading(false);
        if (topic && !nextTopics.some((x) => x.id === topic)) setTopic(null);
      },
      () => {
        if (signal.aborted || run !== generation.current) return;
        setLoadError(true);
        setLoading(false);
      },
    );
    return () => controller.abort();
  }, [view, topic, reload]);

  const place = useCallback(
    (entry: PalluEntry) => {
      setEntries((list) => (entry.state === view ? insertEntry(list, entry) : removeEntryFrom(list, entry.id)));
      setDrafts((list) => removeEntryFrom(list, entry.id));
    },
    [view],
  );

  const openSource = (entry: PalluEntry) => {
    const first = entry.source.message_ids[0];
    if (!entry.source.available || first === undefined) {
      toast.error(t('shell.pallu.errors.sourceMissing'));
      return;
    }
    onOpenSource({ sessionId: entry.source.session_id, messageId: first });
  };

  async function withBusy<T>(entry: PalluEntry, work: () => Promise<T>): Promise<T | undefined> {
    if (busyRef.current) return undefined;
    busyRef.current = true;
    setBusyId(entry.id);
    try {
      return await work();
    } finally {
      busyRef.current = false;
      setBusyId(null);
    }
  }

  const change = async (entry: PalluEntry, call: () => Promise<PalluEntry>, notice: string) => {
    if (readOnly) return;
    await withBusy(entry, async () => {
      try {
        place(await call());
        toast.success(t(notice));
      } catch {
        toast.error(t('shell.pallu.errors.action'));
      }
    });
  };

  const onCardAction = async (action: CardAction, entry: PalluEntry) => {
    if (readOnly || busyRef.current) return;
    switch (action) {
      case 'edit':
        setEditor({ entry, confirm: false });
        return;
      case 'hide':
        return change(entry, () => hideEntry(entry.id), 'shell.pallu.toasts.hidden');
      case 'restore':
        return change(entry, () => restoreEntry(entry.id), 'shell.pallu.toasts.restored');
      case 'highlight':
        return change(
          entry,
          () => updateEntry(entry.id, { highlighted: !entry.highlighted }),
          entry.highlighted ? 'shell.pallu.toasts.unhighlighted' : 'shell.pallu.toasts.highlighted',
        );
      case 'recall':
        if (entry.recall_policy === 'never' && !entry.shared_summary) {
          // Recall needs a confirmed meaning: ask for one first.
          setEditor({ entry: { ...entry, recall_policy: 'presence' }, confirm: false });
          return;
        }
        return change(
          entry,
          () => updateEntry(entry.id, { recallPolicy: entry.recall_policy === 'presence' ? 'never' : 'presence' }),
          entry.recall_policy === 'presence' ? 'shell.pallu.toasts.recallOff' : 'shell.pallu.toasts.recallOn',
        );
      case 'remove':
        await withBusy(entry, async () => {
          try {
            setRemoval({ entry, receipt: await removalPreview(entry.id) });
          } catch {
            toast.error(t('shell.pallu.errors.removalPreview'));
          }
        });
        return;
    }
  };

  const onDraft = async (action: DraftAction, entry: PalluEntry) => {
    if (readOnly || busyRef.current) return;
    if (action === 'editKeep') {
      setDrawerOpen(false);
      setEditor({ entry, confirm: true });
      return;
    }
    if (action === 'keep') return change(entry, () => confirmEntry(entry.id), 'shell.pallu.toasts.kept');
    await withBusy(entry, async () => {
      if (action === 'dismiss') {
        try {
          await dismissCandidate(entry.id);
          setDrafts((list) => removeEntryFrom(list, entry.id));
          toast.success(t('shell.pallu.toasts.dismissed'));
        } catch {
          toast.error(t('shell.pallu.errors.dismiss'));
        }
        return;
      }
      try {
        const later = await laterEntry(entry.id);
        setDrafts((list) => insertEntry(list, later));
        toast.success(t('shell.pallu.toasts.later'));
      } catch {
        toast.error(t('shell.pallu.errors.later'));
      }
    });
  };

  const saveEditor = async (result: EditorResult) => {
    if (readOnly || savingRef.current || !editor) return;
    savingRef.current = true;
    setSaving(true);
    try {
      const topicIds = [...result.topicIds];
      if (result.newTopicLabel) {
        const created = await createTopic(result.newTopicLabel);
        setTopics((list) => (list.some((x) => x.id === created.id) ? list : [...list, created]));
        if (!topicIds.includes(created.id)) topicIds.push(created.id);
      }
      let saved = await updateEntry(editor.entry.id, {
        title: result.title,
        sharedSummary: result.meaning,
        perspective: result.perspective,
        recallPolicy: result.recall,
        topicIds,
      });
      if (editor.confirm) saved = await confirmEntry(editor.entry.id);
      place(saved);
      setEditor(null);
      toast.success(t(editor.confirm ? 'shell.pallu.toasts.updatedKept' : 'shell.pallu.toasts.updated'));
    } catch {
      toast.error(t('shell.pallu.errors.save'));
    } finally {
      savingRef.current = false;
      setSaving(false);
    }
  };

  const confirmRemoval = async () => {
    if (!removal || removingRef.current) return;
    removingRef.current = true;
    setRemoving(true);
    try {
      await removeEntry(removal.entry.id, removal.receipt);
      setEntries((list) => removeEntryFrom(list, removal.entry.id));
      setDrafts((list) => removeEntryFrom(list, removal.entry.id));
      setRemoval(null);
      toast.success(t('shell.pallu.toasts.removed'));
    } catch {
      toast.error(t('shell.pallu.errors.removal'));
    } finally {
      removingRef.current = false;
      setRemoving(false);
    }
  };

  const loadOlder = async () => {
    if (!cursor || loadingMore) return;
    const run = generation.current;
    setLoadingMore(true);
    try {
      const page = await timelinePage({ before: cursor, state: view, topicId: topic ?? undefined });
      if (run !== generation.current) return;
      setEntries((list) => appendPage(list, page.entries));
      setCursor(page.next_cursor);
    } catch {
      if (run === generation.current) toast.error(t('shell.pallu.errors.loadMore'));
    } finally {
      setLoadingMore(false);
    }
  };

  const runScan = async (call: ScanCall) => {
    if (readOnly || scanRunning) return;
    setScanRunning(call);
    try {
      if (call === 'pause') {
        setStatus(statusOf(await pauseHistoryCheck()));
        toast.success(t('shell.pallu.toasts.paused'));
        return;
      }
      const result = call === 'findings' ? await scanFindings() : await historyCheck();
      setStatus(statusOf(result));
      try {
        setDrafts(sortEntries((await candidatePage()).entries));
      } catch {
        // The drafts already shown stay; the next load reads them again.
      }
      const created = { count: result.created, formattedCount: format.number(result.created) };
      if (call === 'findings') {
        if (result.status === 'initialized') toast.success(t('shell.pallu.toasts.scanInitialized'));
        else if (result.created > 0) toast.success(t('shell.pallu.toasts.scanCreated', created));
        else toast.info(t('shell.pallu.toasts.scanNone'));
      } else if (result.created > 0) toast.success(t('shell.pallu.toasts.scanCreated', created));
      else if (result.status === 'paused') toast.info(t('shell.pallu.toasts.historyPaused'));
      else if (result.status === 'done') toast.success(t('shell.pallu.toasts.historyDone'));
      else toast.info(t('shell.pallu.toasts.historyResumed'));
    } catch {
      toast.error(t(call === 'findings' ? 'shell.pallu.errors.scan' : call === 'history' ? 'shell.pallu.errors.history' : 'shell.pallu.errors.pause'));
    } finally {
      setScanRunning(null);
    }
  };

  const breaks = monthBreaks(entries);

  let body;
  if (loadError) {
    body = (
      <div role="alert" className="flex flex-col items-center gap-2 p-8 text-center text-sm">
        <p>{t('shell.pallu.errors.load')}</p>
        <button type="button" className="rounded border px-3 py-1" onClick={() => setReload((n) => n + 1)}>
          {t('shell.pallu.actions.retry')}
        </button>
      </div>
    );
  } else if (loading && entries.length === 0) {
    body = (
      <p role="status" className="flex items-center justify-center gap-2 p-8 text-sm text-[hsl(var(--muted-foreground))]">
        <Loader2 className="h-4 w-4 animate-spin" aria-hidden />
        {t('shell.pallu.loading')}
      </p>
    );
  } else if (entries.length === 0) {
    const empty = view === 'hidden' ? 'hiddenEmpty' : 'empty';
    body = (
      <div className="flex flex-col items-center gap-1 p-8 text-center text-sm" data-testid="pallu-empty">
        <p className="font-medium">{t(`shell.pallu.${empty}.title`)}</p>
        <p className="text-[hsl(var(--muted-foreground))]">{t(`shell.pallu.${empty}.body`)}</p>
      </div>
    );
  } else {
    body = (
      <>
        <ol
          className="relative grid grid-cols-2 gap-x-6 gap-y-3 before:absolute before:inset-y-0 before:left-1/2 before:w-px before:bg-[hsl(var(--border))]"
          data-testid="pallu-timeline"
        >
          {entries.map((entry, index) => {
            const column = columnOf(entry);
            return [
              breaks[index] ? (
                <li key={`month-${entry.id}`} className="relative col-span-2 flex justify-center" data-testid="pallu-month">
                  <h2 className="rounded-full bg-[hsl(var(--background))] px-3 text-xs font-semibold uppercase tracking-wide text-[hsl(var(--muted-foreground))]">
                    {format.month(entry.occurred_at)}
                  </h2>
                </li>
              ) : null,
              <li
                key={entry.id}
                data-column={column}
                className={`relative flex gap-2 ${column === 'left' ? 'col-start-1 flex-row-reverse items-start' : column === 'right' ? 'col-start-2 items-start' : 'col-span-2 mx-auto w-full max-w-xl flex-col items-center'}`}
              >
                <span
                  aria-hidden
                  className={`mt-3 h-3 w-3 shrink-0 border-2 border-[hsl(var(--primary))] bg-[hsl(var(--background))] ${column === 'center' ? 'rotate-45' : 'rounded-full'}`}
                />
                <div className="min-w-0 flex-1 self-stretch">
                  <EntryCard
                    entry={entry}
                    personaName={personaName}
                    writable={!readOnly}
                    busy={busyId === entry.id}
                    onAction={(action, e) => void onCardAction(action, e)}
                    onOpenSource={openSource}
                  />
                </div>
              </li>,
            ];
          })}
        </ol>
        {cursor ? (
          <div className="flex justify-center p-3">
            <button
              type="button"
              className="inline-flex items-center gap-2 rounded border px-3 py-1 text-sm disabled:opacity-50"
              disabled={loadingMore}
              onClick={() => void loadOlder()}
            >
              {loadingMore ? <Loader2 className="h-4 w-4 animate-spin" aria-hidden /> : null}
              {t('shell.pallu.actions.loadOlder')}
            </button>
          </div>
        ) : null}
      </>
    );
  }

  return (
    <section className="flex min-h-0 flex-1 flex-col" data-testid="area-pallu">
      <AreaHeader
        Icon={History}
        title={t('shell.pallu.title')}
        subtitle={t('shell.pallu.subtitle')}
        primary={{
          label: t('shell.pallu.actions.capture'),
          Icon: Plus,
          disabled: readOnly,
          onClick: () => {
            toast.info(t('shell.pallu.captureHint'));
            onOpenPresence();
          },
        }}
        onReload={() => setReload((n) => n + 1)}
        loading={loading}
        actions={
          <button
            type="button"
            className="inline-flex h-9 items-center gap-2 rounded-md border border-[hsl(var(--border))] px-3 text-sm hover:bg-[hsl(var(--accent))]"
            onClick={() => setDrawerOpen(true)}
          >
            <Inbox className="h-4 w-4" aria-hidden />
            {t('shell.pallu.actions.drafts')}
            {drafts.length ? (
              <span className="rounded-full bg-[hsl(var(--primary))] px-1.5 text-xs text-[hsl(var(--primary-foreground))]">{format.number(drafts.length)}</span>
            ) : null}
          </button>
        }
      />
      <div className="flex min-h-0 flex-1 flex-col gap-3 overflow-y-auto p-4">
        {status?.mode === 'off' ? (
          <div role="note" className="rounded-lg border border-amber-400 bg-amber-50/10 p-3 text-sm" data-testid="pallu-off">
            <p className="font-medium">{t('shell.pallu.off.title')}</p>
            <p>{t('shell.pallu.off.body')}</p>
          </div>
        ) : null}
        <div className="flex flex-wrap items-center gap-3">
          <div role="group" aria-label={t('shell.pallu.views.label')} className="flex gap-1">
            {(['visible', 'hidden'] as const).map((v) => (
              <button key={v} type="button" aria-pressed={view === v} className={chipClass(view === v)} onClick={() => setView(v)}>
                {t(`shell.pallu.views.${v}`)}
              </button>
            ))}
          </div>
          {topics.length ? (
            <div role="group" aria-label={t('shell.pallu.topics.label')} className="flex flex-wrap gap-1">
              <button type="button" aria-pressed={topic === null} className={chipClass(topic === null)} disabled={loading} onClick={() => setTopic(null)}>
                {t('shell.pallu.topics.all')}
              </button>
              {topics.map((x) => (
                <button
                  key={x.id}
                  type="button"
                  aria-pressed={topic === x.id}
                  className={chipClass(topic === x.id)}
                  disabled={loading}
                  onClick={() => setTopic(x.id)}
                >
                  {x.label}
                </button>
              ))}
            </div>
          ) : null}
        </div>
        {body}
      </div>
      <DraftsDrawer
        open={drawerOpen}
        onClose={() => setDrawerOpen(false)}
        status={status}
        writable={!readOnly}
        drafts={drafts}
        personaName={personaName}
        busyId={busyId}
        scanRunning={scanRunning}
        onScan={(call) => void runScan(call)}
        onDraft={(action, entry) => void onDraft(action, entry)}
        onOpenSource={openSource}
      />
      <MomentEditor
        open={editor !== null}
        entry={editor?.entry}
        topics={topics}
        saving={saving}
        onSave={(result) => void saveEditor(result)}
        onClose={() => setEditor(null)}
        submitLabel={editor?.confirm ? t('shell.pallu.editor.editKeep') : undefined}
        personaName={personaName}
      />
      <RemovalDialog removal={removal} removing={removing} onConfirm={() => void confirmRemoval()} onClose={() => setRemoval(null)} />
    </section>
  );
}
