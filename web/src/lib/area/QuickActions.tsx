// A column of assistance buttons; each says why it cannot be used when it cannot.
import * as Tooltip from '@radix-ui/react-tooltip';
import type { LucideIcon } from 'lucide-react';
import { useTranslation } from 'react-i18next';

export interface QuickAction {
  label: string;
  icon?: LucideIcon;
  onSelect: () => void;
  disabled?: boolean;
  disabledReason?: string;
}

export interface QuickActionsProps {
  actions: QuickAction[];
  ariaLabel: string;
  disabled?: boolean;
  busy?: boolean;
  disabledReason?: string;
}

export function quickActionReason(
  action: QuickAction,
  row: Pick<QuickActionsProps, 'busy' | 'disabled' | 'disabledReason'>,
  t: (key: string) => string,
): string | null {
  if (row.busy) return t('shell.assistanceQuickActions.busy');
  if (row.disabled) return row.disabledReason ?? t('shell.assistanceQuickActions.unavailable');
  if (action.disabled) return action.disabledReason ?? t('shell.assistanceQuickActions.unavailable');
  return null;
}

export function QuickActions({ actions, ariaLabel, disabled, busy, disabledReason }: QuickActionsProps) {
  const { t } = useTranslation();
  return (
    <div role="group" aria-label={ariaLabel} className="flex flex-col gap-2">
      {actions.map((action) => {
        const reason = quickActionReason(action, { busy, disabled, disabledReason }, t);
        const Icon = action.icon;
        const button = (
          <button
            type="button"
            onClick={reason ? undefined : action.onSelect}
            aria-disabled={reason ? true : undefined}
            className="flex w-full items-center gap-2 rounded-lg border border-[hsl(var(--border))] px-3 py-2 text-left text-sm hover:bg-[hsl(var(--accent))] aria-disabled:opacity-50"
          >
            {Icon ? <Icon className="h-4 w-4" aria-hidden /> : null}
            {action.label}
          </button>
        );
        if (!reason) return <div key={action.label}>{button}</div>;
        return (
          <Tooltip.Root key={action.label}>
            <Tooltip.Trigger asChild>{button}</Tooltip.Trigger>
            <Tooltip.Portal>
              <Tooltip.Content className="z-50 rounded-md bg-[hsl(var(--popover))] px-2 py-1 text-xs text-[hsl(var(--popover-foreground))] shadow">
                {reason}
              </Tooltip.Content>
            </Tooltip.Portal>
          </Tooltip.Root>
        );
      })}
    </div>
  );
}
