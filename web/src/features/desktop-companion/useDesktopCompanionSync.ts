// The main window's side of the desktop companion: register the page, push the stored policy, follow the
// tray's mode items and the floating window's visibility, and fall back to "off" whenever anything disagrees.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { isDesktopShell } from '../../lib/desktop';
import { apiGet, apiPatch } from '../../lib/service';
import {
  applyDesktopCompanionPolicy,
  listenDesktopCompanionCanonicalPolicy,
  listenDesktopCompanionModeRequested,
  listenDesktopCompanionOpenPresence,
  listenDesktopCompanionVisibility,
  probeDesktopCompanionSupport,
  reapplyCanonicalDesktopCompanionPolicy,
  registerDesktopCompanionMain,
  requireAppliedDesktopCompanionPolicy,
  requireCompatibleDesktopCompanionSnapshot,
  resolveDesktopCompanionPolicy,
  supportsDesktopCompanionEdition,
  SYNC_DISCARDED,
  type DesktopCompanionMode,
} from './module';

export type DesktopCompanionSupport = 'unsupported' | 'checking' | 'supported';

export interface AvatarFlags {
  chat: boolean;
  ambient: boolean;
  greeting: boolean;
  sleeping: boolean;
}

export interface DesktopCompanionSync {
  support: DesktopCompanionSupport;
  visible: boolean;
  mode: DesktopCompanionMode;
  avatarFlags: AvatarFlags;
  settingsKey: number;
}

type Settings = Record<string, unknown>;

function settingsOf(answer: unknown): Settings {
  const body = answer && typeof answer === 'object' ? (answer as Record<string, unknown>) : {};
  const inner = body.settings;
  return inner && typeof inner === 'object' ? (inner as Settings) : body;
}

function flagsOf(settings: Settings): AvatarFlags {
  return {
    chat: settings.avatar_chat_enabled !== false,
    ambient: settings.avatar_ambient_enabled !== false,
    greeting: settings.avatar_greeting_enabled !== false,
    sleeping: settings.avatar_sleeping_enabled !== false,
  };
}

const turnOff = () => applyDesktopCompanionPolicy('off', false).catch(() => {});
const readSettings = async () => settingsOf(await apiGet('/settings'));

export function supportKey(user: { id?: string; edition?: string } | null | undefined): string | null {
  if (!user?.id || !isDesktopShell() || !supportsDesktopCompanionEdition(user.edition)) return null;
  return `${user.id}:${user.edition}`;
}

export function useDesktopCompanionSync(options: {
  user: { id?: string; edition?: string } | null | undefined;
  shownArea: string;
  onOpenPresence: () => void;
}): DesktopCompanionSync {
  const { t } = useTranslation();
  const key = supportKey(options.user);
  const edition = options.user?.edition;
  const [probe, setProbe] = useState<{ key: string; supported: boolean } | null>(null);
  const support: DesktopCompanionSupport = !key ? 'unsupported' : probe?.key !== key ? 'checking' : probe.supported ? 'supported' : 'unsupported';
  const [visible, setVisible] = useState(false);
  const [mode, setMode] = useState<DesktopCompanionMode>('off');
  const [avatarFlags, setAvatarFlags] = useState<AvatarFlags>({ chat: true, ambient: true, greeting: true, sleeping: true });
  const [settingsKey, setSettingsKey] = useState(0);
  const modeRef = useRef(mode);
  modeRef.current = mode;
  const generation = useRef(0);
  const openPresence = useRef(options.onOpenPresence);
  openPresence.current = options.onOpenPresence;

  useEffect(() => {
    if (!key) return;
    let current = true;
    void probeDesktopCompanionSupport().then((supported) => current && setProbe({ key, supported }));
    return () => {
      current = false;
    };
  }, [key]);

  const remember = useCallback((next: DesktopCompanionMode, external: boolean) => {
    if (external && next !== modeRef.current) setSettingsKey((n) => n + 1);
    modeRef.current = next;
    setMode(next);
  }, []);

  // Policy sync: on a support decision and whenever the edition or the shown area changes.
  useEffect(() => {
    if (support === 'checking') return;
    const run = ++generation.current;
    const live = () => run === generation.current;
    void (async () => {
      let settings: Settings;
      try {
        settings = await readSettings();
      } catch (error) {
        if (!live() || support !== 'supported') return;
        setVisible(false);
        console.warn('[desktop-companion] Settings unavailable; keeping native surface off:', error);
        await registerDesktopCompanionMain({ mode: 'off', ambientEnabled: false }).catch(() => {});
        await turnOff();
        return;
      }
      if (!live()) return;
      setAvatarFlags(flagsOf(settings));
      const policy = resolveDesktopCompanionPolicy(settings, edition);
      if (support !== 'supported') {
        setVisible(false);
        return;
      }
      remember(policy.mode, false);
      try {
        requireCompatibleDesktopCompanionSnapshot(await registerDesktopCompanionMain(policy));
        const applied = requireAppliedDesktopCompanionPolicy(await applyDesktopCompanionPolicy(policy.mode, policy.ambientEnabled), policy);
        if (live()) setVisible(applied.visible);
      } catch (error) {
        if (!live()) return;
        console.warn('[desktop-companion] Main policy registration failed:', error);
        setVisible(false);
        await turnOff();
      }
    })();
  }, [support, edition, options.shownArea, remember]);

  // Leaving the shell root never leaves the floating window behind.
  useEffect(() => {
    if (support !== 'supported') return;
    return () => {
      generation.current += 1;
      void turnOff();
    };
  }, [support]);

  const resync = useCallback(
    async (run: number) => {
      const result = await reapplyCanonicalDesktopCompanionPolicy(async () => {
        if (run !== generation.current) throw new Error(SYNC_DISCARDED);
        return readSettings();
      }, edition);
      if (run !== generation.current) throw new Error(SYNC_DISCARDED);
      return result;
    },
    [edition],
  );

  useEffect(() => {
    if (support !== 'supported') return;
    let active = true;
    const stops: Array<() => void> = [listenDesktopCompanionCanonicalPolicy((policy) => remember(policy.mode, false))];
    let settingsRead = 0;
    const failed = (error: unknown) => {
      console.warn('[desktop-companion] Native event listener unavailable:', error);
      setVisible(false);
      void turnOff();
    };
    const install = (pending: Promise<() => void>) => pending.then((stop) => (active ? stops.push(stop) : stop()), failed);

    install(
      listenDesktopCompanionVisibility((visibility) => {
        setVisible(visibility.visible);
        const number = ++settingsRead;
        void readSettings().then(
          (settings) => {
            if (!active || number !== settingsRead) return;
            remember(resolveDesktopCompanionPolicy(settings, edition).mode, true);
            const flags = flagsOf(settings);
            setAvatarFlags((previous) => ({ ...previous, ambient: flags.ambient, greeting: flags.greeting, sleeping: flags.sleeping }));
            setVisible(visibility.visible);
          },
          () => {},
        );
      }),
    );
    install(listenDesktopCompanionOpenPresence(() => openPresence.current()));
    install(
      listenDesktopCompanionModeRequested((requested) => {
        const run = generation.current;
        void (async () => {
          if (!supportsDesktopCompanionEdition(edition)) {
            await turnOff();
            setVisible(false);
            return;
          }
          let saved: Settings;
          try {
            saved = settingsOf(await apiPatch('/settings', { desktop_companion_mode: requested }));
          } catch {
            try {
              const { snapshot } = await resync(run);
              setVisible(snapshot.visible);
              toast.error(t('shell.companion.saveModeRestored'));
            } catch (error) {
              if (error instanceof Error && error.message === SYNC_DISCARDED) return;
              setVisible(false);
              await turnOff();
              console.warn('[desktop-companion] Mode persistence recovery failed:', error);
              toast.error(t('shell.companion.saveModeError'));
            }
            return;
          }
          const policy = resolveDesktopCompanionPolicy(saved, edition);
          remember(policy.mode, true);
          const flags = flagsOf(saved);
          setAvatarFlags((previous) => ({ ...previous, ambient: flags.ambient, greeting: flags.greeting, sleeping: flags.sleeping }));
          try {
            const applied = requireAppliedDesktopCompanionPolicy(await applyDesktopCompanionPolicy(policy.mode, policy.ambientEnabled), policy);
            setVisible(applied.visible);
          } catch {
            try {
              const { snapshot } = await resync(run);
              setVisible(snapshot.visible);
              toast(t('shell.companion.resynchronised'));
            } catch (error) {
              if (error instanceof Error && error.message === SYNC_DISCARDED) return;
              setVisible(false);
              await turnOff();
              console.warn('[desktop-companion] Native setting retry failed:', error);
              toast.error(t('shell.companion.applyError'));
            }
          }
        })();
      }),
    );
    return () => {
      active = false;
      stops.forEach((stop) => stop());
    };
  }, [support, edition, remember, resync, t]);

  return { support, visible, mode, avatarFlags, settingsKey };
}
