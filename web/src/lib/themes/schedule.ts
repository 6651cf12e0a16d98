// The appearance schedule: three day slots (version 1) or a manual choice with time markers (version 2).

export interface AppearanceSelection {
  visual_theme_id: string;
  color_theme_id: string;
}

export type SlotId = 'weekday_day' | 'weekend_day' | 'night';
export const APPEARANCE_SLOTS: readonly SlotId[] = ['weekday_day', 'weekend_day', 'night'];

export interface SlotSchedule {
  version: 1;
  slots: Record<SlotId, AppearanceSelection>;
}

export interface ScheduleMarker {
  at: string;
  selection: AppearanceSelection;
}

export interface MarkerSchedule {
  version: 2;
  manual_selection: AppearanceSelection;
  markers: ScheduleMarker[];
}

export type AppearanceSchedule = SlotSchedule | MarkerSchedule;

export const MAX_MARKERS = 1440;
const TIME = /^([01]\d|2[0-3]):([0-5]\d)$/;

export function activeSlot(date: Date): SlotId {
  const hour = date.getHours();
  if (hour < 8 || hour >= 20) return 'night';
  const day = date.getDay();
  return day === 0 || day === 6 ? 'weekend_day' : 'weekday_day';
}

function minutesOf(at: string): number {
  return Number(at.slice(0, 2)) * 60 + Number(at.slice(3, 5));
}

export interface ScheduleSelection {
  selection: AppearanceSelection;
  slotId: SlotId | null;
  markerTime: string | null;
}

export function selectionAt(schedule: AppearanceSchedule, date: Date): ScheduleSelection {
  if (schedule.version === 1) {
    const slotId = activeSlot(date);
    return { selection: schedule.slots[slotId], slotId, markerTime: null };
  }
  const markers = [...schedule.markers].sort((a, b) => minutesOf(a.at) - minutesOf(b.at));
  if (markers.length === 0) return { selection: schedule.manual_selection, slotId: null, markerTime: null };
  const now = date.getHours() * 60 + date.getMinutes();
  let active = markers[markers.length - 1];
  for (const marker of markers) if (minutesOf(marker.at) <= now) active = marker;
  return { selection: active.selection, slotId: null, markerTime: active.at };
}

function at(date: Date, dayOffset: number, minutes: number): Date {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate() + dayOffset, Math.floor(minutes / 60), minutes % 60, 0, 0);
}

export function nextScheduleChange(scheduleOrDate: AppearanceSchedule | Date, maybeDate?: Date): Date {
  const schedule = scheduleOrDate instanceof Date ? null : scheduleOrDate;
  const date = scheduleOrDate instanceof Date ? scheduleOrDate : (maybeDate ?? new Date());
  if (schedule?.version === 2 && schedule.markers.length > 0) {
    const times = schedule.markers.map((marker) => minutesOf(marker.at)).sort((a, b) => a - b);
    const now = date.getHours() * 60 + date.getMinutes();
    const later = times.find((minutes) => minutes > now);
    return later !== undefined ? at(date, 0, later) : at(date, 1, times[0]);
  }
  const hour = date.getHours();
  if (hour < 8) return at(date, 0, 8 * 60);
  if (hour < 20) return at(date, 0, 20 * 60);
  return at(date, 1, 8 * 60);
}

function isSelection(value: unknown, visualIds: readonly string[], colourIds: readonly string[]): value is AppearanceSelection {
  if (!value || typeof value !== 'object') return false;
  const record = value as Record<string, unknown>;
  return (
    typeof record.visual_theme_id === 'string' &&
    typeof record.color_theme_id === 'string' &&
    visualIds.includes(record.visual_theme_id) &&
    colourIds.includes(record.color_theme_id)
  );
}

export function isValidMarkerSchedule(value: unknown, visualIds: readonly string[], colourIds: readonly string[]): value is MarkerSchedule {
  if (!value || typeof value !== 'object') return false;
  const record = value as Record<string, unknown>;
  if (record.version !== 2 || !isSelection(record.manual_selection, visualIds, colourIds)) return false;
  if (!Array.isArray(record.markers) || record.markers.length > MAX_MARKERS) return false;
  const seen = new Set<string>();
  for (const marker of record.markers as unknown[]) {
    if (!marker || typeof marker !== 'object') return false;
    const { at: time, selection } = marker as Record<string, unknown>;
    if (typeof time !== 'string' || !TIME.test(time) || seen.has(time)) return false;
    seen.add(time);
    if (!isSelection(selection, visualIds, colourIds)) return false;
  }
  return true;
}

export function sanitizeSlotSchedule(stored: unknown, base: SlotSchedule, visualIds: readonly string[], colourIds: readonly string[]): SlotSchedule {
  const slots = stored && typeof stored === 'object' ? (stored as { slots?: unknown }).slots : undefined;
  const out = {} as Record<SlotId, AppearanceSelection>;
  for (const slot of APPEARANCE_SLOTS) {
    const entry = slots && typeof slots === 'object' ? ((slots as Record<string, unknown>)[slot] as Record<string, unknown> | undefined) : undefined;
    const visual = entry?.visual_theme_id;
    const colour = entry?.color_theme_id;
    const baseSel = base.slots[slot];
    const visualId =
      typeof visual === 'string' && visualIds.includes(visual)
        ? visual
        : visualIds.includes(baseSel.visual_theme_id)
          ? baseSel.visual_theme_id
          : (visualIds[0] ?? baseSel.visual_theme_id);
    const colourId = typeof colour === 'string' && colourIds.includes(colour) ? colour : baseSel.color_theme_id;
    out[slot] = { visual_theme_id: visualId, color_theme_id: colourId };
  }
  return { version: 1, slots: out };
}
