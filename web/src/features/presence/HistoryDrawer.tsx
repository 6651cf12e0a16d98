// The chat history side panel: sessions (pinned first, newest first), title and content search, load more,
// pin and rename; opening an entry shows it in the archive view or returns to the live chat.
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { onPresenceHistoryInvalidated } from '../../lib/native/presenceTurn';
import {
  ChatSessionsError,
  listChatSessions,
  loadWholeSession,
  searchChatHistory,
  updateChatSession,
  type SearchMatch,
  type SessionSummary,
  type WholeSession,
} from '../../lib/chat/history';

export const SEARCH_DELAY_MS = 180;
const MAX_OFFSET = 5_000;
const PAGE = 100;
const SEARCH_PAGE = 20;

interface Entry {
  session: SessionSummary;
  titleHit: boolean;
  matches: SearchMatch[];
}

export interface HistoryDrawerProps {
  open: boolean;
  onClose: () => void;
  /** Back to the live chat (the current session was chosen). */
  onShowLive: () => void;
  /** Show a loaded session read-only; `highlightId` is the matched message's database id. */
  onOpenArchive: (whole: WholeSession, highlightId?: number) => void;
  /** Changes of user, edition or companion start the drawer over. */
  scopeKey: string;
  refreshKey?: number;
}

function sortSessions(sessions: SessionSummary[]): SessionSummary[] {
  return [...sessions].sort((a, b) => Number(b.pinned) - Number(a.pinned) || b.createdAt.localeCompare(a.createdAt));
}

function isAbort(error: unknown): boolean {
  return error instanceof DOMException && error.name === 'AbortError';
}

function mergeEntries(current: Entry[], next: Entry[]): Entry[] {
  const byId = new Map(current.map((entry) => [entry.session.id, entry]));
  for (const entry of next) {
    const known = byId.get(entry.session.id);
    byId.set(
      entry.session.id,
      known ? { session: entry.session, titleHit: known.titleHit || entry.titleHit, matches: [...known.matches, ...entry.matches] } : entry,
    );
  }
  return [...byId.values()];
}

export function HistoryDrawer({ open, onClose, onShowLive, onOpenArchive, scopeKey, refreshKey = 0 }: HistoryDrawerProps) {
  const { t } = useTranslation();
  const [query, setQuery] = useState('');
  const [entries, setEntries] = useState<Entry[]>([]);
  const [offset, setOffset] = useState(0);
  const [hasMore, setHasMore] = useState(false);
  const [indexState, setIndexState] = useState<'ready' | 'building' | 'unavailable'>('ready');
  const [errorKey, setErrorKey] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [busy, setBusy] = useState(false);
  const [editing, setEditing] = useState<{ id: string; title: string } | null>(null);
  const [reloadTick, setReloadTick] = useState(0);
  const running = useRef<AbortController | null>(null);

  const trimmed = query.trim();
  const searching = trimmed.length > 0;
  const tooShort = searching && trimmed.length < 2;

  const fetchPage = useCallback(
    async (from: number, signal: AbortSignal): Promise<{ entries: Entry[]; hasMore: boolean; count: number }> => {
      if (!searching) {
        const list = await listChatSessions({ limit: PAGE, offset: from, signal });
        return { entries: list.sessions.map((session) => ({ session, titleHit: false, matches: [] })), hasMore: list.hasMore, count: list.sessions.length };
      }
      const result = await searchChatHistory({ query: trimmed, limit: SEARCH_PAGE, offset: from, signal });
      setIndexState(result.indexState);
      const found = mergeEntries(
        [],
        result.items.map((item) => ({ session: item.session, titleHit: item.matchKind !== 'content', matches: item.matches })),
      );
      return { entries: found, hasMore: result.hasMore, count: result.items.length };
    },
    [searching, trimmed],
  );

  // Each change of query, scope or refresh starts over and cancels what runs.
  useEffect(() => {
    if (!open || tooShort) {
      running.current?.abort();
      return;
    }
    const abort = new AbortController();
    running.current?.abort();
    running.current = abort;
    const timer = setTimeout(
      () => {
        setLoading(true);
        fetchPage(0, abort.signal).then(
          (page) => {
            if (abort.signal.aborted) return;
            setEntries(page.entries);
            setOffset(page.count);
            setHasMore(page.hasMore);
            setErrorKey(null);
            setLoading(false);
          },
          (error) => {
            if (abort.signal.aborted || isAbort(error)) return;
            console.error('Failed to load Presence chat history', error);
            setErrorKey(error instanceof ChatSessionsError && error.status === 422 ? 'presence.history.errors.searchLength' : 'presence.history.errors.load');
            setLoading(false);
          },
        );
      },
      searching ? SEARCH_DELAY_MS : 0,
    );
    return () => {
      clearTimeout(timer);
      abort.abort();
    };
  }, [open, tooShort, searching, fetchPage, scopeKey, refreshKey, reloadTick]);

  // Reload on a history change from either window, on focus and when the page becomes visible.
  useEffect(() => {
    if (!open) return;
    const reload = () => setReloadTick((n) => n + 1);
    const onVisible = () => {
      if (document.visibilityState === 'visible') reload();
    };
    let stop: (() => void) | undefined;
    let active = true;
    onPresenceHistoryInvalidated(reload).then(
      (unlisten) => (active ? (stop = unlisten) : unlisten()),
      () => {},
    );
    window.addEventListener('focus', reload);
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      active = false;
      stop?.();
      window.removeEventListener('focus', reload);
      document.removeEventListener('visibilitychange', onVisible);
    };
  }, [open]);

  const loadMore = async () => {
    if (busy || offset > MAX_OFFSET) return;
    const abort = new AbortController();
    running.current = abort;
    setBusy(true);
    try {
      const page = await fetchPage(offset, abort.signal);
      setEntries((current) => mergeEntries(current, page.entries));
      setOffset((current) => current + page.count);
      setHasMore(page.hasMore);
    } catch (error) {
      if (!isAbort(error)) {
        console.error('Failed to load more Presence chat history', error);
        setErrorKey('presence.history.errors.loadMore');
      }
    } finally {
      setBusy(false);
    }
  };

  const openEntry = async (session: SessionSummary, match?: SearchMatch) => {
    if (busy) return;
    if (session.isCurrent && !match) {
      onClose();
      onShowLive();
      return;
    }
    setBusy(true);
    try {
      const whole = await loadWholeSession(session.id, undefined, match?.messageId);
      onOpenArchive(whole, match?.messageId);
      onClose();
    } catch (error) {
      console.error('Failed to open archived Presence chat', error);
      setErrorKey(match && error instanceof ChatSessionsError && error.status === 404 ? 'presence.history.errors.messageGone' : 'presence.history.errors.open');
    } finally {
      setBusy(false);
    }
  };

  const replace = (updated: SessionSummary) => {
    setEntries((current) => current.map((entry) => (entry.session.id === updated.id ? { ...entry, session: updated } : entry)));
    setReloadTick((n) => n + 1);
  };

  const togglePin = async (session: SessionSummary) => {
    if (busy) return;
    setBusy(true);
    try {
      replace(await updateChatSession(session.id, { pinned: !session.pinned }));
    } catch (error) {
      console.error('Failed to update Presence chat pin', error);
      setErrorKey('presence.history.errors.pin');
    } finally {
      setBusy(false);
    }
  };

  const saveTitle = async (session: SessionSummary, title: string) => {
    const collapsed = title.trim().replace(/\s+/g, ' ');
    if (!collapsed) {
      setErrorKey('presence.history.errors.emptyTitle');
      return;
    }
    if (collapsed === session.title) {
      setEditing(null);
      return;
    }
    if (busy) return;
    setBusy(true);
    try {
      replace(await updateChatSession(session.id, { title: collapsed }));
      setEditing(null);
      setErrorKey(null);
    } catch (error) {
      console.error('Failed to update Presence chat title', error);
      setErrorKey('presence.history.errors.title');
    } finally {
      setBusy(false);
    }
  };

  const onTitleKey = (event: KeyboardEvent<HTMLInputElement>, session: SessionSummary) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      void saveTitle(session, event.currentTarget.value);
    } else if (event.key === 'Escape') {
      event.preventDefault();
      setEditing(null);
    }
  };

  const shown = useMemo(() => (searching ? entries : entries.map((e) => e.session)).length, [entries, searching]);
  const list = searching ? entries : sortSessions(entries.map((e) => e.session)).map((session) => ({ session, titleHit: false, matches: [] as SearchMatch[] }));

  if (!open) return null;
  return (
    <aside
      role="dialog"
      aria-label={t('presence.history.title')}
      className="flex w-80 flex-col gap-2 border-l border-[hsl(var(--border))] p-3"
      data-testid="history-drawer"
    >
      <div className="flex items-center justify-between">
        <h2 className="font-semibold">{t('presence.history.title')}</h2>
        <button type="button" onClick={onClose}>
          {t('presence.history.close')}
        </button>
      </div>
      <input
        type="search"
        aria-label={t('presence.history.searchLabel')}
        value={query}
        onChange={(event) => setQuery(event.target.value)}
        className="rounded border border-[hsl(var(--border))] bg-[hsl(var(--background))] p-1"
      />
      {tooShort ? <p className="text-sm text-[hsl(var(--muted-foreground))]">{t('presence.history.minChars')}</p> : null}
      {searching && !tooShort && indexState !== 'ready' ? (
        <p className="text-sm text-[hsl(var(--muted-foreground))]">
          {t(indexState === 'building' ? 'presence.history.indexBuilding' : 'presence.history.indexUnavailable')}
        </p>
      ) : null}
      {errorKey ? (
        <p role="alert" className="text-sm text-red-500">
          {t(errorKey)}{' '}
          {errorKey === 'presence.history.errors.load' ? (
            <button type="button" className="underline" onClick={() => setReloadTick((n) => n + 1)}>
              {t('presence.history.retry')}
            </button>
          ) : null}
        </p>
      ) : null}
      {!loading && !tooShort && shown === 0 && !errorKey ? <p className="text-sm text-[hsl(var(--muted-foreground))]">{t('presence.history.empty')}</p> : null}
      <ul className="flex flex-col gap-1" data-testid="history-list">
        {list.map(({ session, titleHit, matches }) => (
          <li key={session.id} className="rounded p-1 hover:bg-[hsl(var(--muted))]" data-session-id={session.id}>
            {editing?.id === session.id ? (
              <input
                autoFocus
                aria-label={t('presence.history.rename')}
                defaultValue={editing.title}
                onKeyDown={(event) => onTitleKey(event, session)}
                className="w-full rounded border border-[hsl(var(--border))] bg-[hsl(var(--background))] p-1"
              />
            ) : (
              <button type="button" className="w-full text-left" disabled={busy} onClick={() => void openEntry(session)}>
                {session.title}
                {session.isCurrent ? <span className="ml-1 text-xs text-[hsl(var(--muted-foreground))]">· {t('presence.history.current')}</span> : null}
                {titleHit ? <span className="ml-1 text-xs">{t('presence.history.titleHit')}</span> : null}
              </button>
            )}
            {matches.map((match) => (
              <button
                key={match.messageId}
                type="button"
                className="block w-full text-left text-xs"
                disabled={busy}
                onClick={() => void openEntry(session, match)}
              >
                {match.parts.map((part, i) => (part.mark ? <mark key={i}>{part.text}</mark> : <span key={i}>{part.text}</span>))}
              </button>
            ))}
            <div className="flex gap-2 text-xs">
              <button type="button" disabled={busy} onClick={() => void togglePin(session)}>
                {t(session.pinned ? 'presence.history.unpin' : 'presence.history.pin')}
              </button>
              <button type="button" disabled={busy} onClick={() => setEditing({ id: session.id, title: session.title })}>
                {t('presence.history.rename')}
              </button>
            </div>
          </li>
        ))}
      </ul>
      {hasMore && offset <= MAX_OFFSET ? (
        <button type="button" disabled={busy} onClick={() => void loadMore()}>
          {t('presence.history.loadMore')}
        </button>
      ) : null}
    </aside>
  );
}
