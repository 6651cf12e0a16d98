// The German texts: the shell's table, then every area's in path order.
import shell from '../../lib/i18n/tables/de.json';
import type { TextTable } from '../../lib/i18n/i18n';
import { inPathOrder } from '../featureTexts';

export const tables: TextTable[] = [shell, ...inPathOrder(import.meta.glob<TextTable>('../../features/*/texts/de.json', { eager: true, import: 'default' }))];
