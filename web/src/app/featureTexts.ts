// Every area keeps its texts beside its screens, in features/<area>/texts/{en,de}.json, each table under
// the area's own top-level key. Each language is a chunk of its own: the page loads the language it starts
// in (and English, which fills any gap), the other one only when the user switches.
import type { TextTable } from '../lib/i18n/i18n';
import type { UiLocale } from '../lib/i18n/locales';

export function inPathOrder(tables: Record<string, TextTable>): TextTable[] {
  return Object.entries(tables)
    .sort(([a], [b]) => a.localeCompare(b))
    .map(([, table]) => table);
}

export async function loadTexts(locale: UiLocale): Promise<TextTable[]> {
  return locale === 'de' ? (await import('./texts/de')).tables : (await import('./texts/en')).tables;
}
