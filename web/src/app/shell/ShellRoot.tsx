// The shell root: which area is shown, the navigation, handing items and settings places to areas,
// and the page-wide duties (event socket, mood, inbox count, automation-run links).
import { TooltipProvider } from '@radix-ui/react-tooltip';
import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { AreaErrorBoundary } from '../../lib/area/AreaErrorBoundary';
import { useLocation, useNavigate } from 'react-router';
import { toast } from 'sonner';
import { connectEventSocket, connectionStatus, disconnectEventSocket, subscribeConnectionStatus, type ConnectionStatus } from '../../lib/service';
import { isDesktopShell, nativeListen } from '../../lib/desktop';
import { useOptionalAppearance } from '../../lib/themes/appearanceContext';
import { ShellContext, type ShellContextValue } from '../../lib/shell/context';
import type { NavigationGuard } from '../../lib/shell/navigation';
import { parseProviderSettingsTarget, SHELL_EVENTS, type CommandTarget, type SettingsTarget } from '../../lib/shell/targets';
import { useAuth, usePersonaIdentity } from '../../lib/auth/authContext';
import { shouldSuppressInAppCompanion } from '../../features/desktop-companion/module';
import { useDesktopCompanionSync } from '../../features/desktop-companion/useDesktopCompanionSync';
import { pathForView, travelPaths, viewForPath } from '../routes';
import { AreaIntro } from '../../lib/shell/AreaIntroDialog';
import { AREA_VIEWS, PalluCapture, type AreaViewInputs } from './areaViews';
import type { ChatSource } from '../../lib/shell/targets';
import type { KeepInPalluRequest } from '../../features/presence/views/keepInPallu';
import { AREAS, allowedAreas, areaIntro, defaultArea, isAreaId, type AreaGroup, type AreaId } from '../../lib/shell/areas';
import { clearReceiptRuns, fetchPushTarget, listenNotificationTaps, openTaskHandoff, RUN_ID_PATTERN } from '../../lib/notifications/notifications';
import { useTaskReminders } from '../../lib/notifications/useTaskReminders';
import { removeRecentCommand } from '../../features/palette/recent';
import { moodExpression } from '../../lib/companion/presentation';
import { useAmbientExpression } from '../../lib/companion/useAmbientExpression';
import { CommandPaletteSlot } from './CommandPaletteSlot';
import { NavigationHeader } from './NavigationHeader';
import { NavigationRail } from './NavigationRail';
import { SettingsDialog } from './SettingsDialog';
import { useInboxBadge } from './useInboxBadge';
import { presenceNotices } from './presenceNotices';
import { useMood } from './useMood';

// The overlay brings the chat engine along; it loads after the shell.
const InAppCompanion = lazy(() => import('../../features/desktop-companion/InAppCompanion').then((m) => ({ default: m.InAppCompanion })));

const sameCompanion = (a: string | null | undefined, b: string | null | undefined) => (a ?? '').trim().toLowerCase() === (b ?? '').trim().toLowerCase();

const GUARDED: readonly AreaId[] = ['ulko', 'seskar'];

function isEditable(element: Element | null): boolean {
  if (!element) return false;
  const tag = element.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || (element as HTMLElement).isContentEditable;
}

function useConnectionStatus(): ConnectionStatus {
  const [status, setStatus] = useState<ConnectionStatus>(connectionStatus);
  useEffect(() => {
    const unsubscribe = subscribeConnectionStatus(setStatus);
    connectEventSocket();
    setStatus(connectionStatus());
    return () => {
      unsubscribe();
      disconnectEventSocket();
    };
  }, []);
  return status;
}

// What the companion's face shows (asleep, greeting, the mood's expression), by name. Its own component:
// the ambient clock ticks every second and redraws only this text, not the shell.
function AmbientExpressionLabel({ mood, intensity, returnGreetingEligible }: { mood: string; intensity: number; returnGreetingEligible: boolean }) {
  const { t } = useTranslation();
  const { expression } = useAmbientExpression({ mood, moodIntensity: intensity, returnGreetingEligible, lastExpression: moodExpression(mood) });
  return <>{t(`shell.expressions.${expression}`)}</>;
}

/** Tooltips only show inside the shell, so their provider loads with it rather than with the first page. */
export default function ShellRoot() {
  return (
    <TooltipProvider>
      <Shell />
    </TooltipProvider>
  );
}

function Shell() {
  const { t, i18n } = useTranslation();
  const { user, logout, updateUser, token } = useAuth();
  const appearance = useOptionalAppearance();
  const persona = usePersonaIdentity();
  const location = useLocation();
  const navigate = useNavigate();

  const allowed = useMemo(() => allowedAreas(user?.allowed_views), [user?.allowed_views]);
  const fallback = defaultArea(allowed);
  const [selected, setSelected] = useState<AreaId>(fallback);
  const pathView = viewForPath(location.pathname);
  const shown: AreaId = pathView !== null && isAreaId(pathView) && allowed.includes(pathView) ? pathView : allowed.includes(selected) ? selected : fallback;

  // An address naming an area this user may not see falls back to the default view's address.
  useEffect(() => {
    if (pathView !== null && !(allowed as readonly string[]).includes(pathView)) {
      navigate({ pathname: pathForView(fallback), search: location.search }, { replace: true });
    }
  }, [pathView, allowed, fallback, navigate, location.search]);

  const shownRef = useRef(shown);
  shownRef.current = shown;
  const allowedRef = useRef(allowed);
  allowedRef.current = allowed;
  const pathRef = useRef(location.pathname);
  pathRef.current = location.pathname;

  const guardRef = useRef<{ area: AreaId; guard: NavigationGuard } | null>(null);
  const [pendingTarget, setPendingTarget] = useState<CommandTarget | null>(null);
  const [settingsTarget, setSettingsTarget] = useState<SettingsTarget | null>(null);
  const [dialogTarget, setDialogTarget] = useState<SettingsTarget | null>(null);
  const [sourceTarget, setSourceTarget] = useState<(ChatSource & { request: number }) | null>(null);
  const sourceRequest = useRef(0);
  const [initialCreate, setInitialCreate] = useState<{ name: string; content: string } | null>(null);
  const [initialTopic, setInitialTopic] = useState<string | null>(null);
  const [initialQuery, setInitialQuery] = useState<string | null>(null);
  const [palluCapture, setPalluCapture] = useState<KeepInPalluRequest | null>(null);
  const [paletteOpen, setPaletteOpen] = useState(false);
  const [homeRequestId, setHomeRequestId] = useState<number | null>(null);
  const dialogOpenRef = useRef(false);
  dialogOpenRef.current = dialogTarget !== null;
  const returnFocus = useRef<HTMLElement | null>(null);

  const closeSettingsDialog = useCallback(() => {
    setDialogTarget(null);
    const element = returnFocus.current;
    returnFocus.current = null;
    if (element && element.isConnected) setTimeout(() => element.focus(), 0);
  }, []);

  const navigateToView = useCallback(
    async (id: string): Promise<boolean> => {
      if (!isAreaId(id) || !allowedRef.current.includes(id)) return false;
      if (dialogOpenRef.current) closeSettingsDialog();
      const current = shownRef.current;
      const held = guardRef.current;
      if (id !== current && GUARDED.includes(current) && held && held.area === current) {
        let leave: boolean;
        try {
          leave = await held.guard();
        } catch {
          leave = false;
        }
        if (!leave) return false;
      }
      setSettingsTarget(null);
      setPendingTarget((pending) => (pending && pending.view !== id ? null : pending));
      setSelected(id);
      const path = pathForView(id);
      if (pathRef.current !== path) navigate(path);
      return true;
    },
    [navigate, closeSettingsDialog],
  );

  const openSource = useCallback(
    (source: ChatSource) => {
      if (!allowedRef.current.includes('chat')) return;
      sourceRequest.current += 1;
      setSourceTarget({ ...source, request: sourceRequest.current });
      void navigateToView('chat');
    },
    [navigateToView],
  );

  const openTarget = useCallback(
    (target: CommandTarget) => {
      if (!isAreaId(target.view) || !allowedRef.current.includes(target.view)) return;
      if (target.kind === 'chat') {
        const messageId = target.messageId ? Number(target.messageId) : undefined;
        openSource({ sessionId: target.sessionId, ...(messageId ? { messageId } : {}) });
        return;
      }
      if (target.view === 'travel') {
        void navigateToView('travel').then((ok) => {
          if (!ok) return;
          const path = target.kind === 'travelPage' ? travelPaths.page(target.tripId, target.pageId) : travelPaths.trip(target.tripId);
          navigate(path, { replace: true });
        });
        return;
      }
      if (target.kind === 'task') {
        void navigateToView('notes').then((ok) => {
          if (ok) openTaskHandoff({ id: target.taskId, list: target.list });
        });
        return;
      }
      void navigateToView(target.view).then((ok) => {
        if (ok) setPendingTarget(target);
      });
    },
    [navigateToView, navigate, openSource],
  );

  const pendingRef = useRef<CommandTarget | null>(null);
  pendingRef.current = pendingTarget;
  const onTargetConsumed = useCallback(
    (found: boolean) => {
      if (!found) {
        toast.error(t('shell.command.targetMissing'));
        // An item that no longer exists leaves the recently opened list.
        if (pendingRef.current) removeRecentCommand(pendingRef.current);
      }
      setPendingTarget(null);
    },
    [t],
  );

  const settingsAllowed = allowed.includes('settings');
  const openSettings = useCallback(
    (target: SettingsTarget) => {
      if (!allowedRef.current.includes('settings')) return;
      void navigateToView('settings').then((ok) => {
        if (ok) setSettingsTarget(target);
      });
    },
    [navigateToView],
  );

  const openSettingsDialog = useCallback((target: SettingsTarget) => {
    if (!allowedRef.current.includes('settings')) return;
    if (!dialogOpenRef.current) {
      const active = document.activeElement;
      returnFocus.current = active instanceof HTMLElement && active !== document.body ? active : null;
    }
    setDialogTarget(target);
  }, []);

  const openModelSettings = useCallback(() => openSettingsDialog({ section: 'models', modelsTab: 'roles' }), [openSettingsDialog]);

  // The dialog closes by itself when settings stops being allowed.
  useEffect(() => {
    if (!settingsAllowed && dialogTarget) setDialogTarget(null);
  }, [settingsAllowed, dialogTarget]);

  // Other parts of the page and the companion window ask for the model settings.
  useEffect(() => {
    const onRequest = (event: Event) => {
      const target = parseProviderSettingsTarget((event as CustomEvent).detail);
      if (target) openSettingsDialog(target);
    };
    window.addEventListener(SHELL_EVENTS.providerSettings, onRequest);
    const stopNative = nativeListen('desktop-companion://open-settings', (payload) => {
      const target = parseProviderSettingsTarget(payload);
      if (target) openSettingsDialog(target);
    });
    return () => {
      window.removeEventListener(SHELL_EVENTS.providerSettings, onRequest);
      stopNative();
    };
  }, [openSettingsDialog]);

  // Keys: the palette everywhere, bookmarks outside text fields.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!(event.metaKey || event.ctrlKey) || event.altKey) return;
      const key = event.key.toLowerCase();
      if (key === 'k') {
        event.preventDefault();
        setPaletteOpen((open) => !open);
      } else if (key === 'b' && allowedRef.current.includes('bookmarks') && !isEditable(document.activeElement)) {
        event.preventDefault();
        void navigateToView('bookmarks');
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [navigateToView]);

  const status = useConnectionStatus();

  // Task reminders: a toast, and a system notification whose tap opens the task.
  const openNotes = useCallback(() => navigateToView('notes'), [navigateToView]);
  useTaskReminders(openNotes);
  const tapScope = `${user?.edition ?? ''}\u0000${user?.id ?? ''}\u0000${(user?.companion_id ?? (user?.edition === 'tovik' ? 'qel' : '')).toLowerCase()}`;
  useEffect(() => {
    const [edition, userId, companionId] = tapScope.split('\u0000');
    return listenNotificationTaps({ edition, userId, companionId }, (task) => {
      void navigateToView('notes').then(() => openTaskHandoff(task));
    });
  }, [tapScope, navigateToView]);
  // Receipts of the scope left behind can no longer be tapped into.
  const previousTapScope = useRef(tapScope);
  useEffect(() => {
    if (previousTapScope.current === tapScope) return;
    const [edition, userId, companionId] = previousTapScope.current.split('\u0000');
    previousTapScope.current = tapScope;
    clearReceiptRuns({ edition, userId, companionId });
  }, [tapScope]);

  // Automation-run links open the delivered chat message.
  const chatAllowed = allowed.includes('chat');
  const runId = new URLSearchParams(location.search).get('automation_run');
  useEffect(() => {
    if (runId === null || !chatAllowed) return;
    const controller = new AbortController();
    const chatPath = pathForView('chat');
    fetchPushTarget(runId, controller.signal)
      .then((target) => {
        if (controller.signal.aborted) return;
        openSource(target);
        navigate(chatPath, { replace: true });
      })
      .catch(() => {
        if (controller.signal.aborted) return;
        toast.error(t('shell.presence.sourceUnavailable'));
        navigate(chatPath, { replace: true });
      });
    return () => controller.abort();
  }, [runId, chatAllowed, user?.id, user?.edition, user?.companion_id, openSource, navigate, t]);

  useEffect(() => {
    const onOpen = (event: Event) => {
      const id = (event as CustomEvent).detail?.runId;
      if (typeof id !== 'string' || !RUN_ID_PATTERN.test(id) || !allowedRef.current.includes('chat')) return;
      navigate(`${pathForView('chat')}?automation_run=${id}`);
    };
    window.addEventListener(SHELL_EVENTS.automationOpen, onOpen);
    return () => window.removeEventListener(SHELL_EVENTS.automationOpen, onOpen);
  }, [navigate]);

  // A change of user, edition or companion drops pending chat sources.
  const companionKey = `${user?.id ?? ''}:${user?.edition ?? ''}:${user?.companion_id ?? ''}`;
  useEffect(() => setSourceTarget(null), [companionKey]);
  const mood = useMood(companionKey);

  const inboxCount = useInboxBadge(allowed.includes('inbox'));

  // The floating companion window follows the stored policy while this shell root is shown.
  const companionSync = useDesktopCompanionSync({ user, shownArea: shown, onOpenPresence: () => void navigateToView('chat') });

  const label = useCallback((id: AreaId) => (id === 'chat' ? persona.personaName : t(`shell.areas.${id}`)), [persona.personaName, t]);
  const badge = useCallback(
    (id: AreaId) => (id === 'inbox' ? { count: inboxCount, label: t('shell.inbox.navigationBadge', { label: label('inbox'), count: inboxCount }) } : null),
    [inboxCount, label, t],
  );

  const groups = useMemo(() => {
    const out: { group: AreaGroup; primary: AreaId[]; secondary: AreaId[] }[] = [];
    for (const group of ['chat', 'work', 'life', 'system'] as const) {
      const entries = AREAS.filter((entry) => entry.group === group && allowed.includes(entry.id));
      if (entries.length === 0) continue;
      out.push({ group, primary: entries.filter((e) => !e.secondary).map((e) => e.id), secondary: entries.filter((e) => e.secondary).map((e) => e.id) });
    }
    return out;
  }, [allowed]);

  const onNavigationGuardChange = useCallback(
    (area: AreaId) => (guard: NavigationGuard | null) => {
      if (guard) guardRef.current = { area, guard };
      else if (guardRef.current?.area === area) guardRef.current = null;
    },
    [],
  );
  const guardSetters = useMemo(() => ({ ulko: onNavigationGuardChange('ulko'), seskar: onNavigationGuardChange('seskar') }), [onNavigationGuardChange]);

  const inputsFor = (area: AreaId, inDialog: boolean): AreaViewInputs => ({
    navigateToView,
    openTarget,
    openSettings: settingsAllowed ? openSettings : undefined,
    openModelSettings,
    openSource,
    openPresence: () => void navigateToView('chat'),
    target: pendingTarget && pendingTarget.view === area ? pendingTarget : null,
    onTargetConsumed,
    onNavigationGuardChange: area === 'ulko' || area === 'seskar' ? guardSetters[area] : () => {},
    settingsTarget: inDialog ? dialogTarget : settingsTarget,
    settingsKey: companionSync.settingsKey,
    initialCreate,
    onInitialCreateConsumed: () => setInitialCreate(null),
    initialTopic,
    onInitialTopicConsumed: () => setInitialTopic(null),
    initialQuery,
    onInitialQueryConsumed: () => setInitialQuery(null),
    presence: {
      userName: persona.userName,
      productName: persona.productName,
      mood: mood.mood,
      intensity: mood.intensity,
      note: mood.note,
      moodCompanionId: mood.companionId,
      moodPersonaName: mood.personaName,
      returnGreetingEligible: mood.returnGreetingEligible,
      sourceTarget,
      onSourceTargetConsumed: () => setSourceTarget(null),
      homeRequestId,
      onHomeRequestConsumed: () => setHomeRequestId(null),
      openInbox: allowed.includes('inbox') ? () => void navigateToView('inbox') : undefined,
      openGlobalSettings: settingsAllowed ? () => openSettings({ section: 'models', modelsTab: 'connections' }) : undefined,
      openModelSettings,
      navigateToView,
      openTarget,
      forwardToArea: (area: 'seskar' | 'harrowel', text: string) => {
        if (area === 'seskar') setInitialQuery(text);
        else setInitialTopic(text);
        void navigateToView(area);
      },
      createDocument: (document: { name: string; content: string }) => {
        setInitialCreate(document);
        void navigateToView('vault');
      },
      keepInPallu: allowed.includes('pallu') ? setPalluCapture : undefined,
    },
  });

  const render = AREA_VIEWS[shown];
  const view = render ? render(inputsFor(shown, false)) : null;
  const intro = areaIntro(shown);
  const content =
    intro.kind === 'generated' && render ? (
      <AreaIntro key={shown} areaKey={intro.areaKey} areaLabel={label(shown)}>
        {view}
      </AreaIntro>
    ) : (
      view
    );

  const shellContext = useMemo<ShellContextValue>(
    () => ({
      user,
      productName: persona.productName,
      personaName: persona.personaName,
      userName: persona.userName,
      language: i18n.language === 'de' ? 'de' : 'en',
      updateUser,
      navigateTo: navigateToView,
      openTarget,
      openSettings,
      openSettingsDialog,
      allowedViews: allowed,
    }),
    [user, persona, i18n.language, updateUser, navigateToView, openTarget, openSettings, openSettingsDialog, allowed],
  );

  const onLogout =
    user?.edition !== 'alpha'
      ? () => {
          logout();
          navigate('/login', { replace: true });
        }
      : undefined;
  const renderSettings = AREA_VIEWS.settings;

  return (
    <ShellContext.Provider value={shellContext}>
      <div className="flex h-screen min-h-0 w-full bg-[hsl(var(--background))] text-[hsl(var(--foreground))]" data-testid="shell-root" data-view={shown}>
        <NavigationRail
          groups={groups}
          shown={shown}
          label={label}
          badge={badge}
          onNavigate={(id) => void navigateToView(id)}
          onLogout={onLogout}
          userName={persona.userName}
          status={status}
        />
        <div className="flex min-h-0 min-w-0 flex-1 flex-col">
          <NavigationHeader
            groups={groups}
            shown={shown}
            label={label}
            badge={badge}
            onNavigate={(id) => void navigateToView(id)}
            onLogout={onLogout}
            userName={persona.userName}
            status={status}
            personaName={persona.personaName}
            expressionLabel={<AmbientExpressionLabel mood={mood.mood} intensity={mood.intensity} returnGreetingEligible={mood.returnGreetingEligible} />}
            onOpenPalette={() => setPaletteOpen(true)}
          />
          <main className="flex min-h-0 flex-1 flex-col overflow-hidden" data-testid="area-host">
            <AreaErrorBoundary key={shown} label={label(shown)} scope={shown}>
              <Suspense fallback={<div className="flex-1" role="status" aria-busy="true" />}>{content}</Suspense>
            </AreaErrorBoundary>
          </main>
          {allowed.includes('chat') &&
            sameCompanion(mood.companionId, user?.companion_id) &&
            !shouldSuppressInAppCompanion(isDesktopShell(), companionSync.visible) && (
              <AreaErrorBoundary label={persona.personaName} scope="in-app-companion" compact>
                <Suspense fallback={null}>
                  <InAppCompanion
                    view={shown}
                    areaLabel={label(shown)}
                    companionId={user?.companion_id ?? undefined}
                    personaName={persona.personaName}
                    mood={mood.mood}
                    intensity={mood.intensity}
                    returnGreetingEligible={mood.returnGreetingEligible}
                    onOpenPresence={() => void navigateToView('chat')}
                    onOpenSettings={settingsAllowed ? (target) => openSettings(target) : undefined}
                    chat={{
                      enabled: true,
                      nativeLeaseEnabled: isDesktopShell() && (user?.edition === 'tovik' || user?.edition === 'alpha'),
                      personaName: persona.personaName,
                      sessionToken: token,
                      appearanceVariant: appearance?.visualTheme.appearanceVariant,
                      scope: { userId: user?.id, edition: user?.edition, companionId: user?.companion_id ?? null },
                      overrides: presenceNotices,
                    }}
                  />
                </Suspense>
              </AreaErrorBoundary>
            )}
        </div>
      </div>
      <CommandPaletteSlot
        open={paletteOpen}
        onOpenChange={setPaletteOpen}
        allowedViews={allowed}
        navigateToView={navigateToView}
        openTarget={openTarget}
        openSettings={(section) => openSettings({ section: section ?? 'profile' })}
        onNewChat={() => {
          setHomeRequestId(Date.now());
          void navigateToView('chat');
        }}
      />
      {palluCapture ? (
        <Suspense fallback={null}>
          <PalluCapture
            message={palluCapture.message}
            sourceMessageIds={palluCapture.sourceMessageIds}
            personaName={persona.personaName}
            onClose={() => setPalluCapture(null)}
          />
        </Suspense>
      ) : null}
      {renderSettings ? (
        <SettingsDialog open={dialogTarget !== null && settingsAllowed} onClose={closeSettingsDialog}>
          {dialogTarget ? (
            <AreaErrorBoundary label={label('settings')} scope="settings-dialog" compact>
              {renderSettings(inputsFor('settings', true))}
            </AreaErrorBoundary>
          ) : null}
        </SettingsDialog>
      ) : null}
    </ShellContext.Provider>
  );
}
