// A tab whose content is not here yet: it keeps its slot in the frame and says so.
import { useTranslation } from 'react-i18next';
import type { RunekTabProps } from './types';

export function TabPending(_props: RunekTabProps) {
  const { t } = useTranslation();
  return (
    <p className="p-6 text-sm text-[hsl(var(--muted-foreground))]" data-testid="runek-tab-pending">
      {t('shell.runek.pending')}
    </p>
  );
}
