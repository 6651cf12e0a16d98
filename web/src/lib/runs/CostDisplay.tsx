// Estimated against recorded provider cost, as the debate and research areas show it.
import { useTranslation } from 'react-i18next';
import { useShellContext } from '../shell/context';
import { cn } from '../ui/cn';
import { costParts } from './cost';

export function CostDisplay({ estimated, actual }: { estimated: unknown; actual: unknown }) {
  const { t } = useTranslation();
  const { language } = useShellContext();
  const parts = costParts(estimated, actual, language);
  if (!parts) return null;
  return (
    <span data-testid="cost-display" title={t('shell.costEstimate.title')} className="inline text-xs text-[hsl(var(--muted-foreground))]">
      {parts.estimate ? (
        <span>
          {t('shell.costEstimate.estimated')} ≈ {parts.estimate}
        </span>
      ) : null}
      {parts.estimate && parts.actual ? <span aria-hidden>{' · '}</span> : null}
      {parts.actual ? (
        <span>
          {t('shell.costEstimate.actual')} {parts.actual}
        </span>
      ) : null}
      {parts.difference ? ' ' : null}
      {parts.difference ? (
        <span
          data-tone={parts.difference.tone}
          className={cn(parts.difference.tone === 'amber' && 'text-amber-500', parts.difference.tone === 'green' && 'text-emerald-500')}
        >
          ({parts.difference.text})
        </span>
      ) : null}
    </span>
  );
}
