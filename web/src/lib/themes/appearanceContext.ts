// The appearance the provider keeps: schedule, active selection, themes and the operations that save.
import { createContext, useContext } from 'react';
import type { ColorTheme } from './registry';
import type { AppearanceSchedule, AppearanceSelection, SlotId } from './schedule';
import type { VisualTheme } from './visual';

export interface AppearanceValue {
  loading: boolean;
  error: string | null;
  activeSlotId: SlotId | null;
  activeMarkerTime: string | null;
  activeSelection: AppearanceSelection;
  schedule: AppearanceSchedule;
  visualTheme: VisualTheme;
  visualThemes: VisualTheme[];
  colorThemes: ColorTheme[];
  setSlotSelection: (slotId: SlotId, selection: Partial<AppearanceSelection>) => Promise<void>;
  setMarkerSchedule: (schedule: AppearanceSchedule) => Promise<void>;
  setActiveColorTheme: (colorThemeId: string) => Promise<void>;
  setPersonaDefaults: (companionId: string) => Promise<void>;
  previewColorTheme: (id: string | null) => void;
  refresh: () => Promise<void>;
}

export const AppearanceContext = createContext<AppearanceValue | null>(null);

export function useAppearance(): AppearanceValue {
  const value = useContext(AppearanceContext);
  if (!value) throw new Error('useAppearance must be used inside AppearanceProvider');
  return value;
}

/** The appearance when one is provided, else null (screens that also run outside the shell). */
export function useOptionalAppearance(): AppearanceValue | null {
  return useContext(AppearanceContext);
}
