// The English texts the page needs before sign-in: the shell's table and the screens shown before it.
import shell from '../../lib/i18n/tables/en.json';
import type { TextTable } from '../../lib/i18n/i18n';
import { inPathOrder } from '../featureTexts';

export const tables: TextTable[] = [
  shell,
  ...inPathOrder(import.meta.glob<TextTable>('../../features/{app-lock,backup,onboarding}/texts/en.json', { eager: true, import: 'default' })),
];
