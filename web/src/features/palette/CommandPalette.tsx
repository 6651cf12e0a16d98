// The command palette: recent items, the service's search, the areas and a few actions in one list.
import { Command, defaultFilter } from 'cmdk';
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { AREAS } from '../../lib/shell/areas';
import { isDesktopShell, nativeListen } from '../../lib/desktop';
import { SHELL_EVENTS } from '../../lib/shell/targets';
import { useOptionalAppearance } from '../../lib/themes/appearanceContext';
import { timeText } from '../../lib/i18n/timeText';
import { toast } from 'sonner';
import {
  clearRecentCommands,
  readRecentCommands,
  recordRecentCommand,
  removeRecentCommand,
  removeRecentChats,
  type CommandTarget,
  type RecentCommand,
} from './recent';
import { AREA_KEYWORDS, GROUP_AREA, parseQuery, QUERY_MAX, type SearchGroup } from './query';
import { searchContent, type SearchAnswer, type SearchHit, type TextPart } from './search';

export const SEARCH_DEBOUNCE_MS = 120;
const SEARCHING_AFTER_MS = 300;

export interface CommandPaletteProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  allowedViews: readonly string[];
  onNavigate: (id: string) => Promise<boolean>;
  onNewChat: () => void;
  onOpenSettings?: (section?: string) => void;
  /** Editions other than "alpha" can log out from here. */
  edition?: string;
  onLogout?: () => void;
  onOpenTarget?: (target: CommandTarget) => void;
  /** User, edition and companion: a change drops results and recent chats. */
  identity: string;
  personaName: string;
  /** The other available companions ("alpha" edition); choosing one starts the switch. */
  companions?: readonly { id: string; name: string }[];
  onSwitchCompanion?: (companion: { id: string; name: string }) => void;
}

function Marked({ parts, fallback }: { parts: TextPart[] | undefined; fallback: string }) {
  if (!parts || parts.length === 0) return <>{fallback}</>;
  return <>{parts.map((part, i) => (part.mark ? <mark key={i}>{part.text}</mark> : <span key={i}>{part.text}</span>))}</>;
}

function score(query: string, text: string, keywords: readonly string[]): number {
  if (query === '') return 1;
  return defaultFilter(text, query, [...keywords]);
}

export function CommandPalette(props: CommandPaletteProps) {
  const {
    open,
    onOpenChange,
    allowedViews,
    onNavigate,
    onNewChat,
    onOpenSettings,
    onOpenTarget,
    identity,
    personaName,
    edition,
    onLogout,
    companions = [],
    onSwitchCompanion,
  } = props;
  const { t, i18n } = useTranslation();
  const navigate = useNavigate();
  const appearance = useOptionalAppearance();
  const [text, setText] = useState('');
  const [recent, setRecent] = useState<RecentCommand[]>(() => readRecentCommands());
  const [answer, setAnswer] = useState<SearchAnswer | null>(null);
  const [failed, setFailed] = useState(false);
  const [searching, setSearching] = useState(false);
  const [expanded, setExpanded] = useState<string | null>(null);
  const [tick, setTick] = useState(0);
  const [highlighted, setHighlighted] = useState('');
  const inputRef = useRef<HTMLInputElement>(null);
  const moreRef = useRef<AbortController | null>(null);
  const searchSeq = useRef(0);
  const lastIdentity = useRef(identity);

  const parsed = useMemo(() => parseQuery(text, allowedViews), [text, allowedViews]);
  const { scope, query } = parsed;
  const canSearch = !!onOpenTarget;
  const searchable = open && canSearch && [...query].length >= 2;

  useEffect(() => {
    if (open) setRecent(readRecentCommands());
    else {
      setText('');
      setExpanded(null);
    }
  }, [open]);

  useEffect(() => {
    if (lastIdentity.current === identity) return;
    lastIdentity.current = identity;
    setAnswer(null);
    setExpanded(null);
    setRecent(removeRecentChats());
  }, [identity]);

  // Native history changes and window focus re-run the search while the palette is open.
  useEffect(() => {
    if (!open) return;
    const bump = () => setTick((n) => n + 1);
    window.addEventListener('focus', bump);
    const unlisten = nativeListen('presence://history-invalidated', bump);
    return () => {
      window.removeEventListener('focus', bump);
      unlisten();
    };
  }, [open]);

  useEffect(() => {
    moreRef.current?.abort();
    setAnswer(null);
    setFailed(false);
    setSearching(false);
    setExpanded(null);
    if (!searchable) return;
    const controller = new AbortController();
    const seq = ++searchSeq.current;
    let slow: ReturnType<typeof setTimeout> | undefined;
    const start = setTimeout(() => {
      slow = setTimeout(() => setSearching(true), SEARCHING_AFTER_MS);
      const request = scope
        ? searchContent(query, { groups: [scope], limit: 10, signal: controller.signal })
        : searchContent(query, { signal: controller.signal });
      request
        .then((result) => {
          if (controller.signal.aborted) return;
          setAnswer(result);
          setFailed(false);
        })
        .catch(() => {
          if (controller.signal.aborted) return;
          setAnswer(null);
          setFailed(true);
        })
        .finally(() => {
          if (slow) clearTimeout(slow);
          if (!controller.signal.aborted && seq === searchSeq.current) setSearching(false);
        });
    }, SEARCH_DEBOUNCE_MS);
    return () => {
      clearTimeout(start);
      if (slow) clearTimeout(slow);
      controller.abort();
    };
  }, [searchable, query, scope, identity, tick]);

  const showMore = useCallback(
    (group: string) => {
      moreRef.current?.abort();
      const controller = new AbortController();
      moreRef.current = controller;
      const seq = searchSeq.current;
      searchContent(query, { groups: [group], limit: 10, signal: controller.signal })
        .then((result) => {
          if (controller.signal.aborted || seq !== searchSeq.current) return;
          const replacement = result.groups.find((g) => g.key === group);
          setExpanded(group);
          setAnswer((current) => (current && replacement ? { ...current, groups: current.groups.map((g) => (g.key === group ? replacement : g)) } : current));
        })
        .catch(() => {
          if (!controller.signal.aborted) setFailed(true);
        });
    },
    [query],
  );

  const close = () => onOpenChange(false);
  const openTarget = (target: CommandTarget, title: string) => {
    close();
    onOpenTarget?.(target);
    setRecent(recordRecentCommand(target, title));
  };
  const areaLabel = (id: string) => (id === 'chat' ? personaName : t(`shell.areas.${id}`));
  const groupHeading = (key: string) => {
    if (key === 'tasks') return t('shell.command.groups.tasks');
    if (key === 'chats') return t('shell.command.groups.chats');
    const area = GROUP_AREA[key as SearchGroup];
    return area ? areaLabel(area) : key;
  };
  // Hit dates start with the day; they read as the interface language writes dates.
  const hitDate = (hit: SearchHit) => (hit.date ? timeText(hit.date.slice(0, 10), i18n.language) : '');
  const hitTitle = (hit: SearchHit) => hit.title || (hit.target.kind === 'journal' ? t('shell.command.journalUntitled', { date: hitDate(hit) }) : '');

  const local = !scope;
  const areas = local
    ? AREAS.filter((a) => allowedViews.includes(a.id))
        .map((a) => ({
          id: a.id,
          label: areaLabel(a.id),
          score: score(query, areaLabel(a.id), a.id === 'chat' ? [...(AREA_KEYWORDS.chat ?? []), personaName] : (AREA_KEYWORDS[a.id] ?? [])),
        }))
        .filter((a) => a.score > 0)
        .sort((a, b) => b.score - a.score)
    : [];
  const themes =
    local && appearance
      ? appearance.colorThemes
          .map((theme) => ({
            theme,
            score: score(query, `Theme: ${theme.name}`, ['theme', 'appearance', 'colour', 'color', 'erscheinung', 'farbe', 'palette', theme.subtitle]),
          }))
          .filter((entry) => entry.score > 0)
          .sort((a, b) => b.score - a.score)
      : [];
  const companionRows =
    local && edition === 'alpha' && onSwitchCompanion
      ? companions
          .map((companion) => {
            const label = t('shell.presence.companionSwitch.option', { companionName: companion.name });
            return { companion, label, score: score(query, label, ['companion', 'begleiter', companion.name]) };
          })
          .filter((row) => row.score > 0)
          .sort((a, b) => b.score - a.score)
      : [];
  const activeTheme = appearance?.activeSelection.color_theme_id;
  const actions: { id: string; label: string; run: () => void; keywords: string[] }[] = [];
  if (allowedViews.includes('chat'))
    actions.push({
      id: 'new-chat',
      label: t('shell.command.newChat'),
      keywords: ['neu', 'session', 'chat', 'reset', 'neustart'],
      run: () => {
        close();
        onNewChat();
      },
    });
  if (allowedViews.includes('settings') && onOpenSettings)
    actions.push({
      id: 'settings',
      label: t('shell.command.openSettings'),
      keywords: ['settings', 'einstellungen', 'optionen'],
      run: () => {
        close();
        onOpenSettings();
      },
    });
  if (allowedViews.includes('settings') && onOpenSettings && isDesktopShell())
    actions.push({
      id: 'app-lock',
      label: t('shell.command.openAppLock'),
      keywords: ['app-sperre', 'app lock', 'sperre', 'lock', 'face id', 'touch id', 'allgemein', 'general'],
      run: () => {
        close();
        onOpenSettings('profile');
      },
    });
  if (allowedViews.includes('settings') && onOpenSettings && edition === 'alpha')
    actions.push({
      id: 'choose-companion',
      label: t('shell.command.chooseCompanion'),
      keywords: ['companion', 'companions', 'begleiter'],
      run: () => {
        close();
        onOpenSettings('companion');
      },
    });
  if (recent.length > 0)
    actions.push({
      id: 'clear-recent',
      label: t('shell.command.clearRecent'),
      keywords: ['zuletzt', 'recent', 'verlauf', 'history', 'leeren', 'clear'],
      run: () => {
        clearRecentCommands();
        setRecent([]);
      },
    });
  if (edition !== undefined && edition !== 'alpha' && onLogout)
    actions.push({
      id: 'logout',
      label: t('shell.command.logout'),
      keywords: ['logout', 'abmelden', 'ausloggen', 'sign out'],
      run: () => {
        close();
        onLogout();
        navigate('/login', { replace: true });
      },
    });
  const shownActions = local
    ? actions
        .map((a) => ({ ...a, score: score(query, a.label, a.keywords) }))
        .filter((a) => a.score > 0)
        .sort((a, b) => b.score - a.score)
    : [];

  const oneChar = canSearch && [...query].length === 1;
  const recentShown = query === '' && !scope ? recent.filter((e) => allowedViews.includes(e.view)).slice(0, 5) : [];
  // Groups of areas the user may not open are never shown, whatever the service sends.
  const groups = (answer?.groups ?? []).filter((g) => allowedViews.includes(GROUP_AREA[g.key as SearchGroup]));
  const topHit = !scope && answer?.top ? groups.find((g) => g.key === answer.top!.group)?.hits[answer.top.index] : undefined;
  const notesAllowed = allowedViews.includes('notes');
  const notesSearch = notesAllowed && [...query].length >= 2 && !scope && !!answer && !groups.some((g) => g.key === 'notes');
  const chatState = answer?.chat_index_state;
  const nothing =
    recentShown.length === 0 &&
    areas.length === 0 &&
    themes.length === 0 &&
    companionRows.length === 0 &&
    shownActions.length === 0 &&
    !topHit &&
    groups.length === 0 &&
    !notesSearch;
  const showEmpty = nothing && !searching && !failed && !oneChar && (!searchable || (!!answer && (!chatState || chatState === 'ready')));

  const runNotesSearch = () => {
    close();
    try {
      window.sessionStorage.setItem('qel-fenwrix-search', query);
    } catch {
      // only the hand-over is lost
    }
    window.dispatchEvent(new CustomEvent(SHELL_EVENTS.notesSearch, { detail: query }));
    void onNavigate('notes');
  };
  const notesSearchItem = (
    <Command.Item key="notes-search" value="notes-search" onSelect={runNotesSearch}>
      {t('shell.command.searchFenwrix', { query })}
    </Command.Item>
  );

  const onKeyDown = (event: React.KeyboardEvent) => {
    if (event.key === 'Backspace' && (event.metaKey || event.ctrlKey) && highlighted.startsWith('recent:')) {
      const entry = recentShown.find((e) => `recent:${e.target.kind}:${e.openedAt}` === highlighted);
      if (entry) {
        event.preventDefault();
        setRecent(removeRecentCommand(entry.target));
      }
    }
  };

  if (!open) return null;
  const section = (key: string, heading: string, children: ReactNode) => (
    <Command.Group key={key} heading={heading}>
      {children}
    </Command.Group>
  );
  return (
    <div className="fixed inset-0 z-50 flex items-start justify-center bg-black/40 pt-[12vh]" onMouseDown={(e) => e.target === e.currentTarget && close()}>
      <Command
        label={t('shell.command.label')}
        shouldFilter={false}
        className="qel-command-palette w-[min(640px,92vw)] rounded-lg border border-[hsl(var(--border))] bg-[hsl(var(--popover))] text-[hsl(var(--popover-foreground))] shadow-xl"
        onKeyDown={onKeyDown}
        value={highlighted}
        onValueChange={setHighlighted}
        data-testid="command-palette"
      >
        <div className="flex items-center gap-2 border-b border-[hsl(var(--border))] px-3">
          {scope && (
            <span className="flex items-center gap-1 rounded bg-[hsl(var(--muted))] px-2 text-xs" data-testid="command-scope">
              {t('shell.command.scopeChip', { group: groupHeading(scope) })}
              <button
                type="button"
                aria-label={t('shell.command.scopeClear')}
                onClick={() => {
                  setText(parsed.rest);
                  inputRef.current?.focus();
                }}
              >
                ×
              </button>
            </span>
          )}
          <Command.Input
            ref={inputRef}
            autoFocus
            value={text}
            maxLength={QUERY_MAX}
            onValueChange={(value) => setText(value.slice(0, QUERY_MAX))}
            placeholder={t('shell.command.placeholder')}
            className="h-11 flex-1 bg-transparent outline-none"
            onKeyDown={(e) => e.key === 'Escape' && close()}
          />
        </div>
        <Command.List className="max-h-[60vh] overflow-y-auto p-2">
          {oneChar && <div role="status">{t('shell.presence.history.searchTooShort')}</div>}
          {showEmpty && <div role="status">{t('shell.command.empty')}</div>}
          {recentShown.length > 0 &&
            section(
              'recent',
              t('shell.command.recent'),
              recentShown.map((entry) => (
                <Command.Item
                  key={`recent:${entry.openedAt}:${entry.target.kind}`}
                  value={`recent:${entry.target.kind}:${entry.openedAt}`}
                  onSelect={() => openTarget(entry.target, entry.title)}
                >
                  <span className="flex-1">{entry.title}</span>
                  <button
                    type="button"
                    aria-label={t('shell.command.removeRecent')}
                    onMouseDown={(e) => e.preventDefault()}
                    onClick={(e) => {
                      e.stopPropagation();
                      setRecent(removeRecentCommand(entry.target));
                    }}
                  >
                    ×
                  </button>
                </Command.Item>
              )),
            )}
          {topHit &&
            section(
              'top',
              t('shell.command.topHit'),
              <Command.Item value="top-hit" onSelect={() => openTarget(topHit.target, hitTitle(topHit))}>
                {groupHeading(answer!.top!.group)} · <Marked parts={topHit.title_parts} fallback={hitTitle(topHit)} />
              </Command.Item>,
            )}
          {areas.length > 0 &&
            section(
              'navigation',
              t('shell.command.navigation'),
              areas.map((area) => (
                <Command.Item
                  key={area.id}
                  value={`area:${area.id}`}
                  onSelect={() => {
                    close();
                    void onNavigate(area.id);
                  }}
                >
                  {area.label}
                </Command.Item>
              )),
            )}
          {notesSearch && section('notes-search', areaLabel('notes'), notesSearchItem)}
          {groups.map((group) =>
            section(
              `group:${group.key}`,
              groupHeading(group.key),
              <>
                {group.hits.map((hit, index) => (
                  <Command.Item key={`${group.key}:${index}`} value={`hit:${group.key}:${index}`} onSelect={() => openTarget(hit.target, hitTitle(hit))}>
                    <div className="flex flex-col">
                      <span>
                        <Marked parts={hit.title_parts} fallback={hitTitle(hit)} />
                        {hit.flags?.includes('no_learning') && hit.target.kind === 'chat' && ` · ${t('shell.presence.history.noLearning')}`}
                        {hit.flags?.includes('archived') && ` · ${t('shell.command.archived')}`}
                        {hit.flags?.includes('dropped') && ` · ${t('shell.command.dropped')}`}
                      </span>
                      {hit.snippet_parts?.length > 0 && (
                        <span className="text-xs text-[hsl(var(--muted-foreground))]">
                          <Marked parts={hit.snippet_parts} fallback="" />
                        </span>
                      )}
                    </div>
                    {hit.date && <span className="ml-auto text-xs">{hitDate(hit)}</span>}
                  </Command.Item>
                ))}
                {group.has_more && !scope && expanded !== group.key && (
                  <Command.Item value={`more:${group.key}`} onSelect={() => showMore(group.key)}>
                    {t('shell.command.showMore', { group: groupHeading(group.key) })}
                  </Command.Item>
                )}
                {group.key === 'notes' && notesAllowed && [...query].length >= 2 && !scope && notesSearchItem}
              </>,
            ),
          )}
          {searching && <div role="status">{t('shell.command.searching')}</div>}
          {failed && <div role="status">{t('shell.command.searchError')}</div>}
          {chatState && chatState !== 'ready' && (
            <div role="status">{chatState === 'building' ? t('shell.presence.history.indexBuilding') : t('shell.presence.history.indexUnavailable')}</div>
          )}
          {answer?.degraded && answer.degraded.length > 0 && <div role="status">{t('shell.command.searchPartial')}</div>}
          {companionRows.length > 0 &&
            section(
              'companions',
              t('shell.command.groups.companion'),
              companionRows.map(({ companion, label }) => (
                <Command.Item
                  key={companion.id}
                  value={`companion:${companion.id}`}
                  onSelect={() => {
                    close();
                    onSwitchCompanion?.(companion);
                  }}
                >
                  {label}
                </Command.Item>
              )),
            )}
          {themes.length > 0 &&
            section(
              'appearance',
              t('shell.command.appearance'),
              themes.map(({ theme }) => (
                <Command.Item
                  key={theme.id}
                  value={`theme:${theme.id}`}
                  onSelect={() => {
                    close();
                    appearance!.setActiveColorTheme(theme.id).catch((failure: unknown) => {
                      console.error('[command-palette] Colour theme save failed:', failure);
                      toast.error(t('shell.command.themeSaveError'));
                    });
                  }}
                >
                  <span aria-hidden className="mr-2 inline-block h-3 w-3 rounded-full" style={{ background: theme.swatch[2] }} />
                  {t(theme.id === activeTheme ? 'shell.command.colourThemeActive' : 'shell.command.colourTheme', { themeName: theme.name })}
                </Command.Item>
              )),
            )}
          {shownActions.length > 0 &&
            section(
              'actions',
              t('shell.command.actions'),
              shownActions.map((action) => (
                <Command.Item key={action.id} value={`action:${action.id}`} onSelect={action.run}>
                  {action.label}
                </Command.Item>
              )),
            )}
        </Command.List>
      </Command>
    </div>
  );
}
