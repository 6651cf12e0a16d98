import { TriangleAlert } from 'lucide-react';
import { useTranslation } from 'react-i18next';

/** Marks an answer that saw only part of the content. */
export function PartialContextChip() {
  const { t } = useTranslation();
  return (
    <span
      className="inline-flex items-center gap-1 rounded-full bg-amber-500/15 px-2 py-0.5 text-xs text-amber-700 dark:text-amber-300"
      title={t('shell.assistance.partial.tooltip')}
    >
      <TriangleAlert className="h-3 w-3" aria-hidden />
      {t('shell.assistance.partial.chip')}
    </span>
  );
}
