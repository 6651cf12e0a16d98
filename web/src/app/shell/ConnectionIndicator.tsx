import { useTranslation } from 'react-i18next';
import type { ConnectionStatus } from '../../lib/service';
import { cn } from '../../lib/ui/cn';

const DOT: Record<ConnectionStatus, string> = {
  online: 'bg-green-500',
  connecting: 'bg-amber-500',
  offline: 'bg-red-500',
};

export function ConnectionIndicator({ status, compact = false }: { status: ConnectionStatus; compact?: boolean }) {
  const { t } = useTranslation();
  const text = t('shell.connection.label', { status: t(`shell.connection.${status}`) });
  return (
    <span
      role="status"
      aria-label={text}
      title={text}
      data-status={status}
      data-testid="connection-indicator"
      className="inline-flex items-center gap-2 px-2 py-2 text-xs"
    >
      <span className={cn('h-2.5 w-2.5 rounded-full', DOT[status])} aria-hidden />
      {compact ? null : <span>{text}</span>}
    </span>
  );
}
