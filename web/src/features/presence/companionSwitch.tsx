// Switching to another installed companion: the list to choose from, the block while the chat is busy, and
// the switch itself with its arriving toast.
import { useQuery } from '@tanstack/react-query';
import { useCallback, useMemo, useSyncExternalStore } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { apiGet } from '../../lib/service';
import { useShellContext } from '../../lib/shell/context';
import { useOptionalAppearance } from '../../lib/themes/appearanceContext';
import { ChibiAvatar } from '../../lib/companion/avatars';
import { normalizeCompanionId, spriteUrl, visualThemeFor, type CatalogueCompanion } from '../../lib/companion/presentation';

export interface SwitchableCompanion {
  id: string;
  name: string;
}

export type SwitchBlockReason = 'turn' | 'voice' | 'recording';

let blockReason: SwitchBlockReason | null = null;
let inProgress: SwitchableCompanion | null = null;
const listeners = new Set<() => void>();

function notify(): void {
  for (const listener of [...listeners]) listener();
}

/** Set by the Presence view while a reply, voice mode or a recording must not lose its companion. */
export function setCompanionSwitchBlock(reason: SwitchBlockReason | null): void {
  blockReason = reason;
}

export function useCompanionSwitchInProgress(): SwitchableCompanion | null {
  return useSyncExternalStore(
    (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    () => inProgress,
  );
}

export async function fetchCompanionCatalogue(locale: 'de' | 'en'): Promise<CatalogueCompanion[]> {
  const answer = await apiGet<{ companions?: unknown }>('/api/companions', { locale });
  return Array.isArray(answer?.companions) ? (answer.companions as CatalogueCompanion[]) : [];
}

export function switchableFrom(catalogue: CatalogueCompanion[], currentCompanionId: unknown): SwitchableCompanion[] {
  const current = normalizeCompanionId(currentCompanionId);
  return catalogue.flatMap((companion) => {
    const id = normalizeCompanionId(companion.id);
    if (!id || id === current || companion.status !== 'available' || typeof companion.name !== 'string') return [];
    return [{ id, name: companion.name }];
  });
}

/** The available companions other than the current one; only the "alpha" edition switches. */
export function useSwitchableCompanions(enabled: boolean, user: { edition?: string; companion_id?: string | null } | null): SwitchableCompanion[] {
  const { i18n } = useTranslation();
  const locale = i18n.resolvedLanguage === 'de' ? 'de' : 'en';
  const active = enabled && user?.edition === 'alpha';
  const query = useQuery({
    queryKey: ['companions', locale],
    queryFn: () => fetchCompanionCatalogue(locale),
    enabled: active,
  });
  if (!active || query.isError || !query.data) return [];
  return switchableFrom(query.data, user?.companion_id);
}

export interface CompanionSwitchServices {
  refreshAppearance: () => Promise<void>;
  setPersonaDefaults: (companion: SwitchableCompanion) => Promise<void>;
  updateUser: (partial: { companion_id: string; persona_name: string }) => void;
}

export class CompanionBusyError extends Error {
  constructor() {
    super('companion_busy');
    this.name = 'CompanionBusyError';
  }
}

function preloadChibi(companion: SwitchableCompanion): Promise<void> {
  const url = spriteUrl(visualThemeFor({ companionId: companion.id }).chibi, 'neutral');
  return new Promise((resolve) => {
    if (typeof Image === 'undefined') return resolve();
    const image = new Image();
    image.onload = () => resolve();
    image.onerror = () => {};
    image.src = url;
  });
}

export function useCompanionSwitch(afterSwitch: (() => Promise<void> | void) | undefined, services: CompanionSwitchServices) {
  const { t } = useTranslation();
  return useCallback(
    async (companion: SwitchableCompanion): Promise<void> => {
      if (blockReason) {
        toast.error(t('shell.presence.companionSwitch.blockedToast', { reason: t(`shell.presence.companionSwitch.reasons.${blockReason}`) }));
        throw new CompanionBusyError();
      }
      if (inProgress) return;
      inProgress = companion;
      notify();
      const toastId = toast(t('shell.presence.companionSwitch.arriving', { companionName: companion.name }), {
        duration: Infinity,
        icon: <span className="inline-block size-4 animate-pulse rounded-full bg-[hsl(var(--muted-foreground))]" aria-hidden />,
      });
      try {
        await services.refreshAppearance();
        void preloadChibi(companion).then(() => {
          if (inProgress?.id !== companion.id) return;
          toast(t('shell.presence.companionSwitch.arriving', { companionName: companion.name }), {
            id: toastId,
            duration: Infinity,
            icon: <ChibiAvatar companionId={companion.id} size={16} />,
          });
        });
        await services.setPersonaDefaults(companion);
        services.updateUser({ companion_id: companion.id, persona_name: companion.name });
        try {
          await afterSwitch?.();
        } catch {
          toast.error(t('settings.personal.errors.companionRefresh'));
        }
      } catch (error) {
        const busy = error instanceof CompanionBusyError || (error instanceof Error && error.message === 'companion_busy');
        toast.error(t(busy ? 'settings.personal.companion.import.errors.companion_busy' : 'settings.personal.errors.companionChange'));
        throw error;
      } finally {
        toast.dismiss(toastId);
        inProgress = null;
        notify();
      }
    },
    [afterSwitch, services, t],
  );
}

/** The switch bound to the shell's appearance and signed-in user. */
export function useShellCompanionSwitch(afterSwitch?: () => Promise<void> | void) {
  const { updateUser } = useShellContext();
  const appearance = useOptionalAppearance();
  const services = useMemo<CompanionSwitchServices>(
    () => ({
      refreshAppearance: () => appearance?.refresh() ?? Promise.resolve(),
      setPersonaDefaults: (companion) => (appearance ? appearance.setPersonaDefaults(companion.id) : Promise.reject(new Error('companion_unavailable'))),
      updateUser,
    }),
    [appearance, updateUser],
  );
  return useCompanionSwitch(afterSwitch, services);
}
