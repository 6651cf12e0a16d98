// Numbers and dates in the interface language, as the work areas write them.

export type Language = 'de' | 'en';

export const localeOf = (language: Language) => (language === 'de' ? 'de-DE' : 'en-GB');

export const formatNumber = (value: number, language: Language) => new Intl.NumberFormat(localeOf(language)).format(value);

/** A service time "YYYY-MM-DD HH:MM:SS" without zone, read as UTC; null when unreadable. */
export function parseServiceTime(value: unknown): Date | null {
  if (typeof value !== 'string' || !value.trim()) return null;
  const date = new Date(`${value.trim().replace(' ', 'T')}Z`);
  return Number.isNaN(date.getTime()) ? null : date;
}

export function formatDayMonth(value: unknown, language: Language): string {
  const date = parseServiceTime(value);
  return date ? new Intl.DateTimeFormat(localeOf(language), { day: 'numeric', month: 'short', timeZone: 'UTC' }).format(date) : '';
}
