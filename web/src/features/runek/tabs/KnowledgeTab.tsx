// The knowledge tab: entries summarised from the user's areas, searchable, each with its source and seen mark.
import { Search, X } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { apiGet, apiPost } from '../../../lib/service/client';
import { cn } from '../../../lib/ui/cn';
import { SafeMarkdown } from '../knowledge/SafeMarkdown';
import { markSeenIn, sourceNavigation, type KnowledgeEntry } from '../knowledge/knowledge';
import { formatNumber, localeOf } from '../../../lib/format/format';
import { areaLabel, plainGist, relativeTime } from '../shared/display';
import { RUNEK_STORAGE, readStored, writeStored } from '../shared/storage';
import type { RunekTabProps } from './types';
import { shaped, wikiPage, wikiSearch } from '../api/answers';

const W = 'shell.runek.wiki';

interface WikiPage {
  knowledge?: { items?: KnowledgeEntry[]; next_cursor?: string | null; total?: number };
  areas?: { area: string; count: number }[];
  summary?: { knowledge_total?: number; retrieval_eligible?: number; memory_total?: number };
  projection?: { limit_per_area?: number; pending?: number };
}
type SearchResult =
  { type: 'memory'; id?: string | null; content?: string } | ({ type: 'knowledge' } & KnowledgeEntry) | { type: 'projection'; path?: string; snippet?: string };
interface SearchAnswer {
  mode?: string;
  results?: SearchResult[];
}

export function KnowledgeTab({ reloadSignal, techDetails, language, personaName, focus, navigate, openMemory }: RunekTabProps) {
  const { t } = useTranslation();
  const [page, setPage] = useState<WikiPage | null>(null);
  const [items, setItems] = useState<KnowledgeEntry[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<'load' | 'loadMore' | 'search' | null>(null);
  const [area, setArea] = useState<string | null>(null);
  const [selected, setSelected] = useState<KnowledgeEntry | null>(null);
  const [query, setQuery] = useState('');
  const [answer, setAnswer] = useState<SearchAnswer | null>(null);
  const [searching, setSearching] = useState(false);
  const [explain, setExplain] = useState(false);
  const [seenBusy, setSeenBusy] = useState(false);
  const [collapsed, setCollapsed] = useState(() => readStored(RUNEK_STORAGE.wikiListCollapsed) === '1');
  const handled = useRef(0);

  useEffect(() => {
    let live = true;
    setLoading(true);
    apiGet('/api/runek/wiki', { area: area ?? undefined })
      .then(shaped(wikiPage, 'GET /api/runek/wiki'))
      .then((p) => {
        if (!live) return;
        setPage(p);
        setItems(p.knowledge?.items ?? []);
        setError(null);
      })
      .catch(() => live && setError('load'))
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [area, reloadSignal]);

  useEffect(() => {
    if (!page || !focus.knowledgeId || focus.knowledgeSignal <= handled.current) return;
    const found = items.find((i) => i.id === focus.knowledgeId);
    if (found) {
      setAnswer(null);
      setSelected(found);
      handled.current = focus.knowledgeSignal;
    } else if (area) setArea(null);
  }, [page, items, area, focus.knowledgeId, focus.knowledgeSignal]);

  const loadMore = async () => {
    const cursor = page?.knowledge?.next_cursor;
    if (!cursor) return;
    setLoading(true);
    try {
      const next = await apiGet('/api/runek/wiki', { area: area ?? undefined, cursor }).then(shaped(wikiPage, 'GET /api/runek/wiki'));
      setPage(next);
      setItems((current) => [...current, ...(next.knowledge?.items ?? [])]);
    } catch {
      setError('loadMore');
    } finally {
      setLoading(false);
    }
  };

  const search = async () => {
    const q = query.trim();
    if (!q) {
      setAnswer(null);
      setError(null);
      return;
    }
    setSearching(true);
    try {
      setAnswer(
        (await apiGet('/api/runek/wiki/search', { q, area: area ?? undefined }).then(shaped(wikiSearch, 'GET /api/runek/wiki/search'))) as SearchAnswer,
      );
      setError(null);
    } catch {
      setAnswer(null);
      setError('search');
    } finally {
      setSearching(false);
    }
  };

  const markSeen = useCallback(async (entry: KnowledgeEntry) => {
    setSeenBusy(true);
    try {
      await apiPost(`/api/runek/events/${encodeURIComponent(entry.id)}/surface`);
      const at = new Date().toISOString();
      setSelected((s) => (s && s.id === entry.id ? { ...s, surfaced_at: at } : s));
      setItems((list) => markSeenIn(list, entry.id, at));
      setAnswer((a) =>
        a ? { ...a, results: (a.results ?? []).map((r) => (r.type === 'knowledge' && r.id === entry.id ? { ...r, surfaced_at: at } : r)) } : a,
      );
    } catch {
      // the mark stays as it was
    } finally {
      setSeenBusy(false);
    }
  }, []);

  const row = (entry: KnowledgeEntry) => (
    <li key={entry.id}>
      <button
        type="button"
        data-entry-id={entry.id}
        className={cn('w-full rounded-md p-2 text-left text-sm hover:bg-[hsl(var(--accent))]', selected?.id === entry.id && 'bg-[hsl(var(--accent))]')}
        onClick={() => setSelected(entry)}
      >
        <span className="flex items-center gap-2">
          {!entry.surfaced_at && (
            <span className="h-2 w-2 shrink-0 rounded-full bg-[hsl(var(--primary))]" title={t(`${W}.unseen`)} data-testid="knowledge-unseen" />
          )}
          <span className="font-medium">{entry.title || areaLabel(t, entry.area)}</span>
        </span>
        <span className="line-clamp-1 block text-xs text-[hsl(var(--muted-foreground))]">{plainGist(entry.gist)}</span>
        <span className="text-xs text-[hsl(var(--muted-foreground))]">{relativeTime(entry.created_at, language)}</span>
      </button>
    </li>
  );

  const results = answer?.results ?? [];
  const groups = {
    memory: results.filter((r): r is Extract<SearchResult, { type: 'memory' }> => r.type === 'memory'),
    knowledge: results.filter((r): r is Extract<SearchResult, { type: 'knowledge' }> => r.type === 'knowledge'),
    files: results.filter((r): r is Extract<SearchResult, { type: 'projection' }> => r.type === 'projection'),
  };
  const nav = selected ? sourceNavigation(selected.source_target) : null;

  return (
    <div className="flex min-h-0 flex-1" data-testid="runek-knowledge">
      <aside className={cn('flex min-h-0 flex-col border-r border-[hsl(var(--border))]', collapsed ? 'w-12' : 'w-96')}>
        <div className="flex items-center justify-between p-3">
          {!collapsed && <h2 className="font-semibold">{t(`${W}.listTitle`)}</h2>}
          <button
            type="button"
            className="text-xs underline"
            aria-expanded={!collapsed}
            onClick={() => {
              writeStored(RUNEK_STORAGE.wikiListCollapsed, collapsed ? '0' : '1');
              setCollapsed(!collapsed);
            }}
          >
            {t(collapsed ? 'shell.runek.memory.expandList' : 'shell.runek.memory.collapseList')}
          </button>
        </div>
        {!collapsed && (
          <div className="min-h-0 flex-1 overflow-y-auto px-3 pb-3">
            <form
              className="flex gap-1"
              role="search"
              onSubmit={(e) => {
                e.preventDefault();
                void search();
              }}
            >
              <input
                className="w-full rounded-md border border-[hsl(var(--border))] bg-transparent px-2 py-1 text-sm"
                placeholder={t(`${W}.searchPlaceholder`, { personaName })}
                aria-label={t(`${W}.searchPlaceholder`, { personaName })}
                value={query}
                onChange={(e) => setQuery(e.target.value)}
              />
              <button type="submit" className="rounded-md border px-2" disabled={searching || !query.trim()} aria-label={t(`${W}.search`)}>
                <Search className="h-4 w-4" aria-hidden />
              </button>
              {(query || answer) && (
                <button type="button" className="rounded-md border px-2" aria-label={t(`${W}.clear`)} onClick={() => (setQuery(''), setAnswer(null))}>
                  <X className="h-4 w-4" aria-hidden />
                </button>
              )}
            </form>
            {error === 'search' && (
              <p role="alert" className="mt-2 text-sm">
                {t(`${W}.errors.search`)}
              </p>
            )}
            {!answer && (page?.areas?.length ?? 0) > 0 && (
              <div className="my-2 flex flex-wrap gap-1">
                <button
                  type="button"
                  aria-pressed={!area}
                  className={cn('rounded-full border px-2 py-0.5 text-xs', !area && 'bg-[hsl(var(--accent))]')}
                  onClick={() => setArea(null)}
                >
                  {t(`${W}.allAreas`)} {page?.summary?.knowledge_total ?? 0}
                </button>
                {page?.areas?.map((a) => (
                  <button
                    key={a.area}
                    type="button"
                    aria-pressed={area === a.area}
                    className={cn('rounded-full border px-2 py-0.5 text-xs', area === a.area && 'bg-[hsl(var(--accent))]')}
                    onClick={() => setArea(area === a.area ? null : a.area)}
                  >
                    {areaLabel(t, a.area)} {a.count}
                  </button>
                ))}
              </div>
            )}
            {answer ? (
              <div className="mt-2 space-y-2" data-testid="knowledge-results">
                <p className="text-xs">
                  {t(`${W}.resultCount`, { count: results.length })}
                  {techDetails && answer.mode && ` · ${t(`${W}.searchModes.${answer.mode}`, { defaultValue: answer.mode })}`}
                </p>
                {results.length === 0 && <p className="text-sm">{t(`${W}.noResults`)}</p>}
                {groups.memory.length > 0 && (
                  <div>
                    <h3 className="text-xs font-semibold uppercase">{t(`${W}.resultGroups.memory`)}</h3>
                    {groups.memory.map((r, i) => (
                      <button
                        key={r.id ?? i}
                        type="button"
                        disabled={!r.id}
                        className="block w-full rounded-md p-2 text-left text-sm hover:bg-[hsl(var(--accent))]"
                        onClick={() => r.id && openMemory(r.id)}
                      >
                        {r.content}
                      </button>
                    ))}
                  </div>
                )}
                {groups.knowledge.length > 0 && (
                  <div>
                    <h3 className="text-xs font-semibold uppercase">{t(`${W}.resultGroups.knowledge`)}</h3>
                    <ul>{groups.knowledge.map(row)}</ul>
                  </div>
                )}
                {groups.files.length > 0 && (
                  <div>
                    <h3 className="text-xs font-semibold uppercase">{t(`${W}.resultGroups.files`)}</h3>
                    {groups.files.map((r, i) => (
                      <button
                        key={i}
                        type="button"
                        title={t(`${W}.openProjectionHint`)}
                        className="block w-full rounded-md p-2 text-left text-sm hover:bg-[hsl(var(--accent))]"
                        onClick={() => navigate('vault', { view: 'vault', kind: 'document', path: r.path ?? '' })}
                      >
                        <span className="font-medium">{(r.path ?? '').split('/').pop()}</span>
                        <span className="block text-xs text-[hsl(var(--muted-foreground))]">{r.snippet}</span>
                      </button>
                    ))}
                  </div>
                )}
              </div>
            ) : (
              <>
                {loading && !page && <div className="h-24 animate-pulse rounded-md bg-[hsl(var(--accent))]" />}
                {error === 'load' && !page && (
                  <p role="alert" className="text-sm">
                    {t(`${W}.errors.load`)}
                  </p>
                )}
                {page && items.length === 0 && <p className="text-sm">{t(`${W}.knowledge.empty`)}</p>}
                <ul data-testid="knowledge-list">{items.map(row)}</ul>
                {error === 'loadMore' && (
                  <p role="alert" className="text-sm">
                    {t(`${W}.errors.loadMore`)}
                  </p>
                )}
                {page?.knowledge?.next_cursor && (
                  <button type="button" className="mt-2 text-sm underline" disabled={loading} onClick={() => void loadMore()}>
                    {loading ? t('shell.runek.loading') : t('shell.runek.loadMore')}
                  </button>
                )}
              </>
            )}
          </div>
        )}
      </aside>
      <section className="min-h-0 flex-1 space-y-3 overflow-y-auto p-6" data-testid="knowledge-detail">
        {selected ? (
          <>
            <p className="text-xs text-[hsl(var(--muted-foreground))]">
              {areaLabel(t, selected.area)}
              {selected.created_at && ` · ${formatLong(selected.created_at, localeOf(language))}`}
              {selected.importance === 'high' && <span className="ml-2 rounded-full border px-1.5">{t('shell.runek.now.important')}</span>}
            </p>
            <h3 className="text-lg font-semibold">{selected.title || areaLabel(t, selected.area)}</h3>
            {selected.availability && selected.availability !== 'retrieval_eligible' && (
              <p className="rounded-md border p-2 text-sm">
                {t(`${W}.availabilityNote.${selected.availability}`, { personaName, defaultValue: selected.availability })}
              </p>
            )}
            <SafeMarkdown source={selected.gist ?? ''} />
            <div className="flex gap-2">
              {nav && (
                <button type="button" className="rounded-md border px-3 py-1 text-sm" onClick={() => navigate(nav.area, nav.target)}>
                  {t(`${W}.openSource`, { area: areaLabel(t, nav.area) })}
                </button>
              )}
              {!selected.surfaced_at && (
                <button type="button" className="rounded-md border px-3 py-1 text-sm" disabled={seenBusy} onClick={() => void markSeen(selected)}>
                  {t(`${W}.markSeen`)}
                </button>
              )}
            </div>
            {techDetails && (
              <p className="font-mono text-xs">{`#${selected.id} · ${selected.source_ref ?? ''} · ${selected.availability ?? ''} · ${selected.projection_path || '—'} · ${selected.provenance_id || '—'}`}</p>
            )}
          </>
        ) : (
          <>
            <h3 className="text-lg font-semibold">{t(`${W}.introTitle`)}</h3>
            <p className="text-sm">{t(`${W}.intro`, { personaName })}</p>
            <button type="button" className="text-sm underline" aria-expanded={explain} onClick={() => setExplain((v) => !v)}>
              {t('shell.runek.whatDoesThisMean')}
            </button>
            {explain && (
              <div className="space-y-1 text-sm">
                <p>{t(`${W}.explain.window`, { personaName, formattedCount: formatNumber(page?.projection?.limit_per_area ?? 25, language) })}</p>
                <p>{t(`${W}.explain.files`)}</p>
                {(page?.projection?.pending ?? 0) > 0 && <p>{t(`${W}.explain.pending`, { count: page?.projection?.pending })}</p>}
              </div>
            )}
            {techDetails && page && (
              <div className="font-mono text-xs">
                {(page.areas ?? []).map((a) => (
                  <p key={a.area}>{`Memory/knowledge/…/${a.area}.md`}</p>
                ))}
                <p>{t(`${W}.techSummary`, { eligible: page.summary?.retrieval_eligible ?? 0, total: page.summary?.knowledge_total ?? 0 })}</p>
              </div>
            )}
          </>
        )}
      </section>
    </div>
  );
}

function formatLong(value: string, locale: string): string {
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? value : new Intl.DateTimeFormat(locale, { dateStyle: 'long' }).format(date);
}
