// How much of the model's context a conversation uses.
import { useTranslation } from 'react-i18next';
import { cn } from '../ui/cn';

export function formatTokenCount(count: number, locale: string): string {
  if (count < 1000) return new Intl.NumberFormat(locale).format(count);
  return `${new Intl.NumberFormat(locale, { maximumFractionDigits: 1 }).format(count / 1000)}K`;
}

export function contextPercent(used: number, total: number): number {
  return Math.min(100, Math.round((used / total) * 100));
}

export function ContextMeter({ used, total }: { used: number; total?: number | null }) {
  const { t, i18n } = useTranslation();
  const locale = i18n.language === 'de' ? 'de' : 'en';
  const formatted = formatTokenCount(used, locale);
  if (!total || total <= 0) {
    return (
      <span className="text-xs text-[hsl(var(--muted-foreground))]" data-testid="context-meter" title={t('shell.contextMeter.title')}>
        {t('shell.contextMeter.unknown', { count: used, formattedCount: formatted })}
      </span>
    );
  }
  const percent = contextPercent(used, total);
  const colour = percent >= 85 ? 'bg-red-500' : percent >= 60 ? 'bg-amber-500' : 'bg-[hsl(var(--primary))]';
  const text = t('shell.contextMeter.usage', {
    used: formatted,
    total: formatTokenCount(total, locale),
    percent: new Intl.NumberFormat(locale, { style: 'percent' }).format(percent / 100),
  });
  return (
    <span
      className="inline-flex items-center gap-2 text-xs text-[hsl(var(--muted-foreground))]"
      data-testid="context-meter"
      title={t('shell.contextMeter.title')}
    >
      <span className="h-1.5 w-16 overflow-hidden rounded-full bg-[hsl(var(--muted))]" aria-hidden>
        <span className={cn('block h-full', colour)} data-percent={percent} style={{ width: `${Math.max(2, percent)}%` }} />
      </span>
      {text}
    </span>
  );
}
