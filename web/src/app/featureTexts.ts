// Every area keeps its texts beside its screens, in features/<area>/texts/{en,de}.json, each table under
// the area's own top-level key; the app shell hands them all to the localisation at start.
import type { ExtraTables } from '../lib/i18n/i18n';

type Table = Record<string, unknown>;

const tables = import.meta.glob<Table>('../features/*/texts/*.json', { eager: true, import: 'default' });

export function featureTexts(): ExtraTables {
  const out: ExtraTables = { en: [], de: [] };
  for (const [path, table] of Object.entries(tables).sort(([a], [b]) => a.localeCompare(b))) {
    if (path.endsWith('/en.json')) out.en.push(table);
    else if (path.endsWith('/de.json')) out.de.push(table);
  }
  return out;
}
