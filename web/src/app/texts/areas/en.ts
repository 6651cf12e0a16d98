// The English texts of every area behind sign-in, in path order.
import type { TextTable } from '../../../lib/i18n/i18n';
import { inPathOrder } from '../../featureTexts';

export const tables: TextTable[] = inPathOrder(
  import.meta.glob<TextTable>(['../../../features/*/texts/en.json', '!../../../features/{app-lock,backup,onboarding}/texts/en.json'], {
    eager: true,
    import: 'default',
  }),
);
