// Loads, validates, applies, saves and re-evaluates the appearance: the colour theme and the
// companion's outfit, following the user's schedule over time.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { invokeOr } from '../../lib/native';
import { apiGet, apiPost } from '../../lib/service';
import { applyColorTheme, crossFadeColorTheme, persistColorTheme } from '../../lib/themes/apply';
import { AppearanceContext, type AppearanceValue } from '../../lib/themes/appearanceContext';
import {
  colorThemeById,
  colorThemeRegistry,
  companionColorChoices,
  companionColorFamily,
  companionColorForVariant,
  companionColorSlotDefaults,
  isColorThemeId,
  registerCompanionColorThemes,
  type CatalogueCompanion,
  type ColorTheme,
} from '../../lib/themes/registry';
import {
  isValidMarkerSchedule,
  nextScheduleChange,
  sanitizeSlotSchedule,
  selectionAt,
  type AppearanceSchedule,
  type AppearanceSelection,
  type MarkerSchedule,
  type SlotId,
  type SlotSchedule,
} from '../../lib/themes/schedule';
import {
  normalizeCompanionId,
  registerVisualThemes,
  visualSlotDefaults,
  visualThemeFor,
  visualThemeImages,
  visualThemesFor,
  type VisualTheme,
} from '../../lib/themes/visual';
import { useAuth } from '../../lib/auth/authContext';

export const SCHEDULE_STORAGE_KEY = 'qel-appearance-schedule-v1';
const SAVE_FAILED = 'Erscheinung konnte nicht gespeichert werden';
const TIMER_SLACK_MS = 25;

interface SettingsAnswer {
  settings?: { appearance_schedule?: unknown };
}

function readStoredSchedule(): unknown {
  try {
    return JSON.parse(window.localStorage.getItem(SCHEDULE_STORAGE_KEY) ?? 'null');
  } catch {
    return null;
  }
}

function storeSchedule(schedule: AppearanceSchedule): void {
  try {
    window.localStorage.setItem(SCHEDULE_STORAGE_KEY, JSON.stringify(schedule));
  } catch {
    // The pre-paint script then uses the stored theme alone.
  }
}

function failureText(failure: unknown): string {
  const message = failure instanceof Error ? failure.message : typeof failure === 'string' ? failure : '';
  return message || SAVE_FAILED;
}

class AppearanceError extends Error {}

/** The defaults and rules that follow from the user and the registries. */
export interface AppearanceInputs {
  onboarding: boolean;
  alpha: boolean;
  companion: string | undefined;
  capable: boolean;
  visualCompanion: string | undefined;
  visualThemes: VisualTheme[];
  visualIds: string[];
  colourIds: string[];
  fallbackV1: SlotSchedule;
  fallbackV2: MarkerSchedule;
  colorThemes: ColorTheme[];
}

function outfitDefault(themes: VisualTheme[], outfit: string): string {
  return themes.find((theme) => theme.outfit === outfit)?.id ?? themes[0]?.id ?? 'companion-default';
}

export function appearanceInputs(user: { edition?: string; onboarded?: boolean; companion_id?: string } | null): AppearanceInputs {
  const alpha = user?.edition === 'alpha';
  const onboarding = alpha && user?.onboarded === false;
  const companion = normalizeCompanionId(user?.companion_id);
  const capable = alpha || companion !== undefined;
  const visualCompanion = companion ?? (capable ? 'companion' : undefined);
  const visualThemes = visualThemesFor({ companionId: visualCompanion });
  const visualIds = visualThemes.map((theme) => theme.id);
  const visualDefaults = (companion && visualSlotDefaults(companion)) || {
    weekday_day: outfitDefault(visualThemes, 'office'),
    weekend_day: outfitDefault(visualThemes, 'cozy'),
    night: outfitDefault(visualThemes, 'standard'),
  };
  let colourDefaults = companion && !onboarding ? companionColorSlotDefaults(companion) : null;
  if (!colourDefaults) {
    const family = onboarding
      ? { standard: 'leuke', office: 'leuke', cozy: 'leuke' }
      : companion
        ? companionColorFamily(companion)
        : capable
          ? { standard: 'tartaros', office: 'tartaros', cozy: 'tartaros' }
          : companionColorFamily('qel');
    colourDefaults = { weekday_day: family.office, weekend_day: family.cozy, night: family.standard };
  }
  const fallbackV1: SlotSchedule = {
    version: 1,
    slots: {
      weekday_day: { visual_theme_id: visualDefaults.weekday_day, color_theme_id: colourDefaults.weekday_day },
      weekend_day: { visual_theme_id: visualDefaults.weekend_day, color_theme_id: colourDefaults.weekend_day },
      night: { visual_theme_id: visualDefaults.night, color_theme_id: colourDefaults.night },
    },
  };
  const fallbackV2: MarkerSchedule = {
    version: 2,
    manual_selection: { visual_theme_id: visualDefaults.night, color_theme_id: colourDefaults.night },
    markers: [],
  };
  let colorThemes: ColorTheme[];
  if (onboarding) colorThemes = ['leuke', 'tartaros'].map((id) => colorThemeById(id)).filter((t): t is ColorTheme => !!t);
  else if (capable && !companion) colorThemes = colorThemeRegistry.filter((theme) => theme.category === 'backup');
  else colorThemes = companionColorChoices(companion ?? 'qel');
  return {
    onboarding,
    alpha,
    companion,
    capable,
    visualCompanion,
    visualThemes,
    visualIds,
    colourIds: colorThemeRegistry.map((theme) => theme.id),
    fallbackV1,
    fallbackV2,
    colorThemes,
  };
}

/** Keeps a valid marker schedule, gives a desktop user without one the marker fallback, and
 *  sanitises everything else into day slots. */
export function sanitizeSchedule(value: unknown, inputs: AppearanceInputs): AppearanceSchedule {
  if (isValidMarkerSchedule(value, inputs.visualIds, inputs.colourIds)) return value;
  if (inputs.alpha && (value === null || value === undefined)) return inputs.fallbackV2;
  return sanitizeSlotSchedule(value, inputs.fallbackV1, inputs.visualIds, inputs.colourIds);
}

const isMarkerVersion = (value: unknown) => !!value && typeof value === 'object' && (value as { version?: unknown }).version === 2;

export function AppearanceProvider({ children }: { children: ReactNode }) {
  const { user } = useAuth();
  const [catalogueVersion, setCatalogueVersion] = useState(0);
  const inputs = useMemo(
    () => appearanceInputs(user),
    // The registries are module state; their version tells when they changed.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [user?.edition, user?.onboarded, user?.companion_id, catalogueVersion],
  );
  const inputsRef = useRef(inputs);
  inputsRef.current = inputs;

  const [schedule, setScheduleState] = useState<AppearanceSchedule>(() => sanitizeSchedule(readStoredSchedule(), inputs));
  const shownRef = useRef(schedule);
  const setShown = useCallback((next: AppearanceSchedule) => {
    shownRef.current = next;
    setScheduleState(next);
  }, []);
  const confirmedRef = useRef<AppearanceSchedule>(schedule);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [now, setNow] = useState(() => new Date());
  const [preview, setPreview] = useState<string | null>(null);

  const refreshSeq = useRef(0);
  const saveSeq = useRef(0);
  const savesRunning = useRef(0);
  const lastCatalogue = useRef<string | null>(null);
  const catalogueSeq = useRef(0);
  const queue = useRef<Promise<unknown>>(Promise.resolve());

  const confirm = useCallback(
    (next: AppearanceSchedule, show: boolean) => {
      confirmedRef.current = next;
      storeSchedule(next);
      if (show) setShown(next);
    },
    [setShown],
  );

  const loadCatalogue = useCallback(async () => {
    const seq = ++catalogueSeq.current;
    try {
      const answer = await apiGet<{ companions?: unknown }>('/api/companions', { locale: user?.ui_locale === 'de' ? 'de' : 'en' });
      if (seq !== catalogueSeq.current) return;
      const companions = Array.isArray(answer?.companions) ? (answer.companions as CatalogueCompanion[]) : [];
      const text = JSON.stringify(companions);
      if (text === lastCatalogue.current) return;
      lastCatalogue.current = text;
      registerVisualThemes(companions as Record<string, unknown>[]);
      registerCompanionColorThemes(companions);
      setCatalogueVersion((n) => n + 1);
    } catch {
      // The registries stay as they are.
    }
  }, [user?.ui_locale]);

  const refresh = useCallback(async () => {
    const mine = ++refreshSeq.current;
    const savesAtStart = saveSeq.current;
    const savingAtStart = savesRunning.current > 0;
    const applicable = () => mine === refreshSeq.current && saveSeq.current === savesAtStart && !savingAtStart && savesRunning.current === 0;
    setLoading(true);
    setError(null);
    const catalogue = inputsRef.current.alpha ? loadCatalogue() : Promise.resolve();
    const settings = apiGet<{ appearance_schedule?: unknown }>('/settings');
    try {
      const [answer] = await Promise.all([settings, catalogue]);
      if (!applicable()) return;
      // The catalogue may have been rebuilt just now.
      const fresh = appearanceInputs(user);
      const stored = answer?.appearance_schedule;
      if (isMarkerVersion(stored) && !isValidMarkerSchedule(stored, fresh.visualIds, fresh.colourIds)) {
        setError('appearance_schedule_invalid');
        return;
      }
      confirm(sanitizeSchedule(stored, fresh), true);
    } catch (failure) {
      if (!applicable()) return;
      const fresh = appearanceInputs(user);
      const stored = readStoredSchedule();
      if (isMarkerVersion(stored) && !isValidMarkerSchedule(stored, fresh.visualIds, fresh.colourIds)) {
        setError('appearance_schedule_invalid');
        return;
      }
      const sanitized = sanitizeSchedule(stored, fresh);
      confirmedRef.current = sanitized;
      setShown(sanitized);
      setError(failureText(failure));
    } finally {
      if (mine === refreshSeq.current) setLoading(false);
    }
  }, [user, confirm, setShown, loadCatalogue]);

  // Start, and again whenever the set of outfits changes.
  const visualKey = inputs.visualIds.join('|');
  useEffect(() => {
    const stored = readStoredSchedule();
    if (isMarkerVersion(stored) && !isValidMarkerSchedule(stored, inputsRef.current.visualIds, inputsRef.current.colourIds)) {
      setError('appearance_schedule_invalid');
      // The outfits a stored marker schedule names arrive with the catalogue; without loading it the
      // check could never pass again in this page.
      if (inputsRef.current.alpha) void loadCatalogue();
      return;
    }
    const sanitized = sanitizeSchedule(stored, inputsRef.current);
    storeSchedule(sanitized);
    void refresh();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [visualKey]);

  // Time: re-evaluate at the next change of the schedule, and when the page comes back.
  useEffect(() => {
    const delay = Math.max(0, nextScheduleChange(schedule, now).getTime() - Date.now()) + TIMER_SLACK_MS;
    const timer = setTimeout(() => setNow(new Date()), delay);
    return () => clearTimeout(timer);
  }, [schedule, now]);
  useEffect(() => {
    const wake = () => {
      if (document.visibilityState === 'hidden') return;
      setNow(new Date());
      void refresh();
    };
    document.addEventListener('visibilitychange', wake);
    window.addEventListener('focus', wake);
    window.addEventListener('pageshow', wake);
    return () => {
      document.removeEventListener('visibilitychange', wake);
      window.removeEventListener('focus', wake);
      window.removeEventListener('pageshow', wake);
    };
  }, [refresh]);

  const active = selectionAt(schedule, now);

  // Applying: a preview fades in and is never kept; otherwise the active colour is kept and applied.
  const previewEnded = useRef(false);
  useEffect(() => {
    if (preview) {
      previewEnded.current = true;
      crossFadeColorTheme(preview);
      return;
    }
    const id = active.selection.color_theme_id;
    if (!isColorThemeId(id)) return;
    persistColorTheme(id);
    if (previewEnded.current) crossFadeColorTheme(id);
    else applyColorTheme(id);
    previewEnded.current = false;
  }, [preview, active.selection.color_theme_id, catalogueVersion]);

  const visualTheme = visualThemeFor({ companionId: inputs.visualCompanion, preferredThemeId: active.selection.visual_theme_id });

  // Preload the outfit that will be active a second after the next change.
  useEffect(() => {
    const upcoming = selectionAt(schedule, new Date(nextScheduleChange(schedule, now).getTime() + 1000));
    const theme = visualThemeFor({ companionId: inputsRef.current.visualCompanion, preferredThemeId: upcoming.selection.visual_theme_id });
    for (const src of visualThemeImages(theme)) {
      const image = new Image();
      image.src = src;
    }
  }, [schedule, now]);

  /** One queue: saves run strictly one after another. */
  const save = useCallback(
    (request: () => Promise<SettingsAnswer>, optimistic: AppearanceSchedule | null, sanitizeWith: () => AppearanceInputs) => {
      const id = ++saveSeq.current;
      savesRunning.current += 1;
      if (optimistic) setShown(optimistic);
      setError(null);
      const run = queue.current
        .then(request)
        .then(
          (answer) => {
            const next = sanitizeSchedule(answer?.settings?.appearance_schedule, sanitizeWith());
            confirm(next, id === saveSeq.current);
          },
          (failure: unknown) => {
            if (optimistic && id === saveSeq.current && shownRef.current === optimistic) setShown(confirmedRef.current);
            setError(failureText(failure));
            throw failure;
          },
        )
        .finally(() => {
          savesRunning.current -= 1;
        });
      queue.current = run.catch(() => {});
      return run;
    },
    [confirm, setShown],
  );

  const refuse = useCallback((code: string) => {
    setError(code);
    return Promise.reject(new AppearanceError(code));
  }, []);

  const setSlotSelection = useCallback(
    (slotId: SlotId, partial: Partial<AppearanceSelection>): Promise<void> => {
      const current = inputsRef.current;
      let change = partial;
      if (partial.visual_theme_id !== undefined && partial.color_theme_id === undefined) {
        const theme = current.visualThemes.find((entry) => entry.id === partial.visual_theme_id);
        if (theme) change = { ...partial, color_theme_id: companionColorForVariant(theme.persona, theme.outfit) };
      }
      const shown = shownRef.current;
      if (shown.version === 2) {
        if (!current.companion) return refuse('companion_unavailable');
        const markerTime = selectionAt(shown, new Date()).markerTime;
        const next: MarkerSchedule = markerTime
          ? {
              ...shown,
              markers: shown.markers.map((marker) => (marker.at === markerTime ? { ...marker, selection: { ...marker.selection, ...change } } : marker)),
            }
          : { ...shown, manual_selection: { ...shown.manual_selection, ...change } };
        return save(
          () => apiPost<SettingsAnswer>('/settings/appearance/schedule', { schedule: next, expected_companion_id: current.companion }),
          next,
          () => inputsRef.current,
        );
      }
      const merged = sanitizeSlotSchedule(
        { version: 1, slots: { ...shown.slots, [slotId]: { ...shown.slots[slotId], ...change } } },
        current.fallbackV1,
        current.visualIds,
        current.colourIds,
      );
      return save(
        () =>
          apiPost<SettingsAnswer>('/settings/appearance/slot', {
            slot_id: slotId,
            selection: merged.slots[slotId],
            fallback_schedule: merged,
            expected_companion_id: current.companion ?? null,
          }),
        merged,
        () => inputsRef.current,
      );
    },
    [refuse, save],
  );

  const setActiveColorTheme = useCallback(
    (colorThemeId: string) => {
      const shown = shownRef.current;
      const slot = shown.version === 2 ? 'night' : (selectionAt(shown, new Date()).slotId ?? 'night');
      return setSlotSelection(slot, { color_theme_id: colorThemeId });
    },
    [setSlotSelection],
  );

  const setMarkerSchedule = useCallback(
    (next: AppearanceSchedule): Promise<void> => {
      const current = inputsRef.current;
      if (!current.companion) return refuse('companion_unavailable');
      if (!isValidMarkerSchedule(next, current.visualIds, current.colourIds)) return refuse('appearance_schedule_invalid');
      return save(
        () => apiPost<SettingsAnswer>('/settings/appearance/schedule', { schedule: next, expected_companion_id: current.companion }),
        next,
        () => inputsRef.current,
      );
    },
    [refuse, save],
  );

  const setPersonaDefaults = useCallback(
    async (companionId: string): Promise<void> => {
      const id = normalizeCompanionId(companionId);
      const themes = id ? visualThemesFor({ companionId: id }) : [];
      const visual = id ? visualSlotDefaults(id) : null;
      const colour = id ? companionColorSlotDefaults(id) : null;
      if (!id || themes.length === 0 || themes[0].outfit === 'unavailable' || !visual || !colour) return refuse('companion_unavailable');
      const next: AppearanceSchedule = inputsRef.current.alpha
        ? { version: 2, manual_selection: { visual_theme_id: visual.night, color_theme_id: colour.night }, markers: [] }
        : {
            version: 1,
            slots: {
              weekday_day: { visual_theme_id: visual.weekday_day, color_theme_id: colour.weekday_day },
              weekend_day: { visual_theme_id: visual.weekend_day, color_theme_id: colour.weekend_day },
              night: { visual_theme_id: visual.night, color_theme_id: colour.night },
            },
          };
      const busy = async () => {
        try {
          const status = await invokeOr<{ state?: unknown }>('presence_turn_status', {}, { state: 'idle' });
          return status?.state === 'active' || status?.state === 'uncertain';
        } catch {
          return true;
        }
      };
      if (await busy()) return refuse('companion_busy');
      const forCompanion = () => appearanceInputs({ ...user, edition: user?.edition, companion_id: id });
      return save(
        async () => {
          if (await busy()) throw new AppearanceError('companion_busy');
          return apiPost<SettingsAnswer>('/settings/appearance/persona', { companion_id: id, appearance_schedule: next });
        },
        null,
        forCompanion,
      );
    },
    [refuse, save, user],
  );

  const previewColorTheme = useCallback((id: string | null) => {
    if (id !== null && !isColorThemeId(id)) return;
    setPreview(id);
  }, []);

  const colorThemes = useMemo(() => {
    if (inputs.capable) return inputs.colorThemes;
    const mentioned = new Set<string>();
    if (schedule.version === 1) for (const slot of Object.values(schedule.slots)) mentioned.add(slot.color_theme_id);
    else {
      mentioned.add(schedule.manual_selection.color_theme_id);
      for (const marker of schedule.markers) mentioned.add(marker.selection.color_theme_id);
    }
    const extra = [...mentioned]
      .filter((id) => !inputs.colorThemes.some((theme) => theme.id === id))
      .map((id) => colorThemeById(id))
      .filter((t): t is ColorTheme => !!t);
    return [...inputs.colorThemes, ...extra];
  }, [inputs, schedule]);

  const value = useMemo<AppearanceValue>(
    () => ({
      loading,
      error,
      activeSlotId: active.slotId,
      activeMarkerTime: active.markerTime,
      activeSelection: active.selection,
      schedule,
      visualTheme,
      visualThemes: inputs.visualThemes,
      colorThemes,
      setSlotSelection,
      setMarkerSchedule,
      setActiveColorTheme,
      setPersonaDefaults,
      previewColorTheme,
      refresh,
    }),
    [
      loading,
      error,
      active.slotId,
      active.markerTime,
      active.selection,
      schedule,
      visualTheme,
      inputs.visualThemes,
      colorThemes,
      setSlotSelection,
      setMarkerSchedule,
      setActiveColorTheme,
      setPersonaDefaults,
      previewColorTheme,
      refresh,
    ],
  );

  return <AppearanceContext.Provider value={value}>{children}</AppearanceContext.Provider>;
}
