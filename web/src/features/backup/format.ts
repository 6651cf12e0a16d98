// How the backup screens name categories and write sizes, counts and dates in the UI language.

const CLASSES = new Set(['databases', 'configuration', 'companions', 'original_media', 'vault']);
const CATEGORIES = new Set(['provider', 'ical', 'push', 'models']);
const EXCLUSIONS = new Set(['credentials', 'models', 'downloads', 'caches', 'temporary_files', 'development_files']);

/** Text key of a data class of the scope; an unknown class counts as databases. */
export function scopeClassKey(name: string): string {
  return `backup.classes.${CLASSES.has(name) ? name : 'databases'}`;
}

/** Text key of a category to reconnect or download again. */
export function categoryKey(name: string): string {
  return `backup.categories.${CATEGORIES.has(name) ? name : 'unknown'}`;
}

export function exclusionKey(name: string): string {
  return `backup.exclusions.${EXCLUSIONS.has(name) ? name : 'other'}`;
}

/** The kind of writer that a key of the local service's writer list names. */
export function writerCategory(key: string): string {
  if (key.startsWith('chat')) return 'chat';
  if (key.startsWith('voice')) return 'recording';
  if (key.startsWith('ical')) return 'calendar';
  if (key === 'http') return 'requests';
  if (key === 'vault-index') return 'index';
  if (key === 'thread' || key.startsWith('topic') || key.startsWith('scheduler')) return 'background';
  if (key === 'import' || key === 'companion' || key === 'recording') return key;
  return 'other';
}

/** Bytes as megabytes (10^6), at most two fraction digits. */
export function formatMegabytes(bytes: number, language: string): string {
  return new Intl.NumberFormat(language, { maximumFractionDigits: 2 }).format(bytes / 1_000_000);
}

export function formatCount(count: number, language: string): string {
  return new Intl.NumberFormat(language, { useGrouping: true, maximumFractionDigits: 0 }).format(count);
}

export function formatDate(text: string, language: string): string {
  return new Intl.DateTimeFormat(language, { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(text));
}
