// Every area keeps its texts beside its screens, in features/<area>/texts/{en,de}.json, each table under
// the area's own top-level key. The texts come in two chunks per language: what the screens before sign-in
// need (loaded before the first render), and every other area's (loaded together with the shell, so no
// view behind sign-in renders before its texts are there). The other language comes only on a switch.
import { loadLaterTexts, type TextTable } from '../lib/i18n/i18n';
import type { UiLocale } from '../lib/i18n/locales';

export function inPathOrder(tables: Record<string, TextTable>): TextTable[] {
  return Object.entries(tables)
    .sort(([a], [b]) => a.localeCompare(b))
    .map(([, table]) => table);
}

export async function loadTexts(locale: UiLocale): Promise<TextTable[]> {
  return locale === 'de' ? (await import('./texts/de')).tables : (await import('./texts/en')).tables;
}

export async function loadAreaTexts(locale: UiLocale): Promise<TextTable[]> {
  return locale === 'de' ? (await import('./texts/areas/de')).tables : (await import('./texts/areas/en')).tables;
}

/** Wraps a lazy view's import so the areas' texts are in place before the view renders. */
export function withAreaTexts<T>(load: () => Promise<T>): () => Promise<T> {
  return async () => (await Promise.all([load(), loadLaterTexts(loadAreaTexts)]))[0];
}
