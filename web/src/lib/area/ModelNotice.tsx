// Notices of the assistant's limited mode (on-device model) and of features locked by the model setup.
import { ChevronDown, ChevronUp, Info, Lock, X } from 'lucide-react';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { cn } from '../ui/cn';
import { useModelStatus } from './modelStatus';

export interface ModelNoticeProps {
  variant: 'limited' | 'locked';
  size?: 'inline' | 'panel';
  title?: string;
  description?: string;
  details?: string;
  actionLabel?: string;
  onAction?: () => void;
  onCollapse?: () => void;
}

const STYLES = {
  limited: 'border-sky-500/40 bg-sky-500/10 text-sky-900 dark:text-sky-100',
  locked: 'border-amber-500/40 bg-amber-500/10 text-amber-900 dark:text-amber-100',
};

export function ModelNotice({ variant, size = 'inline', title, description, details, actionLabel, onAction, onCollapse }: ModelNoticeProps) {
  const { t } = useTranslation();
  const [expanded, setExpanded] = useState(false);
  const Icon = variant === 'locked' ? Lock : Info;
  return (
    <div role="status" data-variant={variant} className={cn('flex gap-2 rounded-lg border text-sm', size === 'panel' ? 'p-4' : 'px-3 py-2', STYLES[variant])}>
      <Icon className={cn('mt-0.5 h-4 w-4 shrink-0', variant === 'locked' ? 'text-amber-500' : 'text-sky-500')} aria-hidden />
      <div className="flex min-w-0 flex-1 flex-col gap-1">
        {title ? <p className="font-semibold">{title}</p> : null}
        {description ? <p>{description}</p> : null}
        {details ? (
          <>
            {expanded ? <p className="text-xs opacity-80">{details}</p> : null}
            <button
              type="button"
              className="inline-flex items-center gap-1 self-start text-xs underline"
              onClick={() => setExpanded((v) => !v)}
              aria-expanded={expanded}
            >
              {expanded ? <ChevronUp className="h-3 w-3" aria-hidden /> : <ChevronDown className="h-3 w-3" aria-hidden />}
              {t(expanded ? 'shell.modelNotice.limited.less' : 'shell.modelNotice.limited.more')}
            </button>
          </>
        ) : null}
        {actionLabel && onAction ? (
          <button type="button" onClick={onAction} className="self-start rounded-md border border-current px-2 py-0.5 text-xs font-medium">
            {actionLabel}
          </button>
        ) : null}
      </div>
      {onCollapse ? (
        <button
          type="button"
          onClick={onCollapse}
          aria-label={t('shell.modelNotice.limited.collapse')}
          title={t('shell.modelNotice.limited.collapse')}
          className="h-6 w-6 shrink-0"
        >
          <X className="h-4 w-4" aria-hidden />
        </button>
      ) : null}
    </div>
  );
}

/** The limited-mode line of an area whose assistance runs on the on-device model. */
export function AssistanceLimitedNotice({ area }: { area: string }) {
  const { t } = useTranslation();
  const status = useModelStatus();
  if (status.feature(`${area}.assistance`)?.state !== 'limited') return null;
  return <ModelNotice variant="limited" description={t('shell.modelNotice.limited.assistanceLine')} />;
}
