// The page of the floating companion window: the avatar and its panel with the compact chat. Anything that
// does not fit (no eligible user, another companion, a handshake mismatch) switches the native policy off,
// which closes the window; the main window learns that through the visibility event.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useAppearance } from '../../lib/themes/appearanceContext';
import { useAuth } from '../../lib/auth/authContext';
import { switchUiLanguage, onNativeUiLocaleChanged } from '../../lib/i18n/i18n';
import { apiGet, apiPatch } from '../../lib/service';
import { useAmbientExpression } from '../../lib/companion/useAmbientExpression';
import type { CompanionState, VisualTheme } from '../../lib/companion/presentation';
import { CompactChat } from './CompactChat';
import { FloatingCompanion } from './FloatingCompanion';
import { desktopCompanionIdentity, desktopCompanionIdentityReady, preloadDesktopCompanionChibi } from './identity';
import {
  applyDesktopCompanionPolicy,
  desktopCompanionPlacement,
  desktopCompanionProtocolMatches,
  listenDesktopCompanionVisibility,
  openDesktopCompanionMain,
  reapplyCanonicalDesktopCompanionPolicy,
  registerDesktopCompanionReady,
  requireAppliedDesktopCompanionPolicy,
  resolveDesktopCompanionPolicy,
  setDesktopCompanionExpanded,
  startDesktopCompanionDrag,
  supportsDesktopCompanionEdition,
  DEFAULT_DESKTOP_COMPANION_PLACEMENT,
  type DesktopCompanionMode,
  type DesktopCompanionPlacement,
} from './module';
import { useDesktopCompanionChat } from './useDesktopCompanionChat';
import { useModelStatus } from '../../lib/area/modelStatus';
import { parseProviderSettingsTarget } from './module';
import { useTranslation } from 'react-i18next';

export { desktopCompanionIdentityReady, preloadDesktopCompanionChibi } from './identity';

type Settings = Record<string, unknown>;

interface SurfaceState {
  identity: string;
  companionId?: string;
  personaName: string;
  theme: VisualTheme;
  companion: CompanionState;
  flags: { ambient: boolean; greeting: boolean; sleeping: boolean };
  mode: DesktopCompanionMode;
}

function settingsOf(answer: unknown): Settings {
  const body = answer && typeof answer === 'object' ? (answer as Record<string, unknown>) : {};
  const inner = body.settings;
  return inner && typeof inner === 'object' ? (inner as Settings) : body;
}

function flagsOf(settings: Settings) {
  return {
    ambient: settings.avatar_ambient_enabled !== false,
    greeting: settings.avatar_greeting_enabled !== false,
    sleeping: settings.avatar_sleeping_enabled !== false,
  };
}

export function isAuthorisationFailure(error: unknown): boolean {
  const status = error && typeof error === 'object' ? (error as { status?: unknown }).status : undefined;
  if (status === 401 || status === 403) return true;
  const message = error instanceof Error ? error.message : typeof error === 'string' ? error : '';
  return /\b(401|403)\b/.test(message);
}

const readSettings = async () => settingsOf(await apiGet('/settings'));

export default function DesktopCompanionSurface() {
  const { t } = useTranslation();
  const { user, bootstrapping } = useAuth();
  const appearance = useAppearance();
  const [state, setState] = useState<SurfaceState | null>(null);
  const [closed, setClosed] = useState(false);
  const [placement, setPlacement] = useState<DesktopCompanionPlacement>(DEFAULT_DESKTOP_COMPANION_PLACEMENT);
  const [statusLine, setStatusLine] = useState<string | null>(null);
  const stateRef = useRef<SurfaceState | null>(null);
  stateRef.current = state;
  const switchedOff = useRef(new WeakSet<object>());
  const noState = useRef({});
  const handshakeKey = useRef<string | null>(null);

  const switchOff = useCallback(async (authFailure = false) => {
    const token = stateRef.current ?? noState.current;
    setState(null);
    setClosed(true);
    if (switchedOff.current.has(token)) return;
    switchedOff.current.add(token);
    if (authFailure) await openDesktopCompanionMain(false).catch(() => {});
    await applyDesktopCompanionPolicy('off', false).catch(() => {});
  }, []);

  const endOnError = useCallback(
    (error: unknown) => {
      if (isAuthorisationFailure(error)) void switchOff(true);
      else if (!stateRef.current) void switchOff();
    },
    [switchOff],
  );

  // The window follows the main window's language.
  const { i18n } = useTranslation();
  useEffect(
    () =>
      onNativeUiLocaleChanged((locale) => {
        if (locale !== i18n.language) void switchUiLanguage(locale, true);
      }),
    [i18n],
  );

  const theme = appearance.visualTheme;
  const eligible =
    !!user &&
    !bootstrapping &&
    supportsDesktopCompanionEdition(user.edition) &&
    (user.allowed_views ?? []).includes('chat') &&
    (!user.companion_id || (theme.persona === user.companion_id.trim().toLowerCase() && !!user.persona_name?.trim()));
  const identity = desktopCompanionIdentity({ userCompanionId: user?.companion_id, themePersona: theme.persona });

  useEffect(() => {
    if (closed) return;
    if (!eligible || (stateRef.current && stateRef.current.identity !== identity)) {
      void switchOff();
      return;
    }
    if (appearance.loading) return;
    if (appearance.error) {
      endOnError(new Error(appearance.error));
      return;
    }
    let current = true;
    void (async () => {
      try {
        const [companion, settings] = await Promise.all([apiGet<CompanionState>('/api/companion/state'), readSettings()]);
        if (!current) return;
        const policy = resolveDesktopCompanionPolicy(settings, user?.edition);
        if (policy.mode === 'off') return void switchOff();
        const ready = desktopCompanionIdentityReady({
          edition: user?.edition,
          userCompanionId: user?.companion_id,
          userPersonaName: user?.persona_name,
          statePersonaName: companion.persona_name,
          themePersona: theme.persona,
          stateCompanionId: companion.companion_id,
        });
        if (!ready) return void switchOff();
        try {
          await preloadDesktopCompanionChibi({ companionId: user?.companion_id, theme }, 'neutral');
        } catch {
          if (!stateRef.current) return void switchOff();
        }
        if (!current) return;
        setState({
          identity,
          companionId: identity === 'qel' ? undefined : identity,
          personaName: companion.persona_name || user?.persona_name || 'Companion',
          theme,
          companion,
          flags: flagsOf(settings),
          mode: policy.mode,
        });
      } catch (error) {
        if (current) endOnError(error);
      }
    })();
    return () => {
      current = false;
    };
  }, [closed, eligible, identity, appearance.loading, appearance.error, theme, user, switchOff, endOnError]);

  // Handshake once per identity, theme and mode.
  useEffect(() => {
    if (!state || closed) return;
    const key = `${state.identity}|${state.theme.id}|${state.mode}`;
    if (handshakeKey.current === key) return;
    handshakeKey.current = key;
    void registerDesktopCompanionReady().then(
      (snapshot) => {
        if (!desktopCompanionProtocolMatches(snapshot, { requireReady: true }) || snapshot.mode !== state.mode || !snapshot.ambientEnabled) {
          void switchOff();
          return;
        }
        setPlacement((previous) => desktopCompanionPlacement(snapshot, previous));
      },
      () => void switchOff(),
    );
  }, [state, closed, switchOff]);

  const modelStatus = useModelStatus();
  const chat = useDesktopCompanionChat({ enabled: !!state && !closed, appearanceVariant: state?.theme.appearanceVariant });
  const refreshChat = chat.refresh;

  useEffect(() => {
    if (!state || closed) return;
    let stop: (() => void) | undefined;
    let active = true;
    void listenDesktopCompanionVisibility(async (visibility) => {
      setPlacement((previous) => desktopCompanionPlacement(visibility, previous));
      if (!visibility.visible || !visibility.mode || visibility.mode === 'off') return;
      try {
        const companion = await apiGet<CompanionState>('/api/companion/state');
        const current = stateRef.current;
        if (!current) return;
        if (
          !desktopCompanionIdentityReady({
            edition: user?.edition,
            userCompanionId: user?.companion_id,
            userPersonaName: user?.persona_name,
            statePersonaName: companion.persona_name,
            themePersona: current.theme.persona,
            stateCompanionId: companion.companion_id,
          })
        )
          return void switchOff();
        const settings = await readSettings();
        if (resolveDesktopCompanionPolicy(settings, user?.edition).mode === 'off') return void switchOff();
        setState((previous) => (previous ? { ...previous, companion, flags: flagsOf(settings) } : previous));
        void refreshChat();
      } catch (error) {
        if (isAuthorisationFailure(error)) void switchOff(true);
      }
    }).then(
      (unlisten) => (active ? (stop = unlisten) : unlisten()),
      () => {},
    );
    return () => {
      active = false;
      stop?.();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- listens anew for another companion, not for each state change
  }, [state?.identity, closed, user, switchOff, refreshChat]);

  const { expression } = useAmbientExpression({
    turnActive: chat.projection.kind === 'active_turn',
    ambientEnabled: state?.flags.ambient,
    greetingEnabled: state?.flags.greeting,
    sleepingEnabled: state?.flags.sleeping,
    enabled: !!state,
    lastExpression: chat.projection.expression,
    mood: state?.companion.mood,
    moodIntensity: state?.companion.intensity,
    returnGreetingEligible: state?.companion.return_greeting_eligible,
  });

  const onPanelChange = useCallback(
    async (open: boolean) => {
      setStatusLine(null);
      chat.onExpandedChange(open);
      try {
        const snapshot = await setDesktopCompanionExpanded(open);
        setPlacement((previous) => desktopCompanionPlacement(snapshot, previous));
        if (open) {
          const companion = await apiGet<CompanionState>('/api/companion/state');
          setState((previous) => (previous ? { ...previous, companion } : previous));
        }
      } catch (error) {
        if (open) void switchOff(isAuthorisationFailure(error));
        else setStatusLine(t('shell.companion.resizeError'));
      }
    },
    [chat, switchOff, t],
  );

  const onHide = useCallback(async () => {
    setStatusLine(null);
    let saved: Settings;
    try {
      saved = settingsOf(await apiPatch('/settings', { desktop_companion_mode: 'off' }));
    } catch (error) {
      if (isAuthorisationFailure(error)) void switchOff(true);
      throw error;
    }
    const policy = resolveDesktopCompanionPolicy(saved, user?.edition);
    if (policy.mode !== 'off') {
      await applyDesktopCompanionPolicy('off', false).catch(() => {});
      throw new Error(t('shell.companion.modeError'));
    }
    try {
      requireAppliedDesktopCompanionPolicy(await applyDesktopCompanionPolicy('off', policy.ambientEnabled), policy);
    } catch {
      try {
        const { policy: canonical } = await reapplyCanonicalDesktopCompanionPolicy(readSettings, user?.edition);
        if (canonical.mode !== 'off') throw new Error(t('shell.companion.modeError'));
      } catch (error) {
        await applyDesktopCompanionPolicy('off', false).catch(() => {});
        console.warn('[desktop-companion] Canonical off could not be applied:', error);
        throw new Error(t('shell.companion.applyError'), { cause: error });
      }
    }
  }, [user, switchOff, t]);

  const onDrag = useCallback(async () => {
    setStatusLine(null);
    try {
      const snapshot = await startDesktopCompanionDrag();
      setPlacement((previous) => desktopCompanionPlacement(snapshot, previous));
    } catch {
      setStatusLine(t('shell.companion.moveError'));
    }
  }, [t]);

  if (!state || closed) return null;
  return (
    <div className="dark fixed inset-0 bg-transparent" data-testid="desktop-companion-surface" data-companion={state.identity}>
      <FloatingCompanion
        variant="desktop"
        view="presence"
        activity="idle"
        expression={expression}
        companionId={state.companionId}
        personaName={state.personaName}
        visualTheme={state.theme}
        placement={placement}
        statusLine={statusLine}
        onPanelChange={onPanelChange}
        onOpenPresence={async () => {
          setStatusLine(null);
          await openDesktopCompanionMain(true);
        }}
        onHideDesktop={onHide}
        onStartDrag={onDrag}
      >
        <CompactChat
          surfaceOwner="desktop-companion"
          personaName={state.personaName}
          projection={chat.projection}
          draft={chat.draft}
          onDraftChange={chat.setDraft}
          onSend={chat.send}
          onRecover={chat.canRecover ? chat.recover : undefined}
          onRetryHistory={() => void chat.refresh()}
          historyReady={chat.historyReady}
          memoryPolicy={chat.chatSession?.memoryPolicy}
          disabled={chat.disabled}
          statusMessage={chat.statusMessage}
          providerFailure={chat.providerFailure}
          chatModel={modelStatus.area('chat') ?? null}
          onOpenSettings={async (target) => {
            const parsed = parseProviderSettingsTarget(target);
            await openDesktopCompanionMain(false, parsed ?? undefined);
          }}
        />
      </FloatingCompanion>
    </div>
  );
}
export { DesktopCompanionSurface };
