// Navigation of wide windows: the groups chat, work and life as icon buttons, a "more" menu per
// group, then the system entries, logout and the connection indicator.
import * as DropdownMenu from '@radix-ui/react-dropdown-menu';
import * as Tooltip from '@radix-ui/react-tooltip';
import { Ellipsis, LogOut } from 'lucide-react';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { ConnectionStatus } from '../../lib/service';
import { cn } from '../../lib/ui/cn';
import { areaEntry, MORE_HEADINGS, type AreaGroup, type AreaId } from '../../lib/shell/areas';
import { ConnectionIndicator } from './ConnectionIndicator';

export interface NavigationProps {
  groups: { group: AreaGroup; primary: AreaId[]; secondary: AreaId[] }[];
  shown: AreaId;
  label: (id: AreaId) => string;
  badge: (id: AreaId) => { count: number; label: string } | null;
  onNavigate: (id: AreaId) => void;
  onLogout?: () => void;
  userName: string;
  status: ConnectionStatus;
}

function RailButton({
  id,
  active,
  label,
  badge,
  onClick,
}: {
  id: AreaId;
  active: boolean;
  label: string;
  badge: { count: number; label: string } | null;
  onClick: () => void;
}) {
  const Icon = areaEntry(id).icon;
  const name = badge ? badge.label : label;
  return (
    <Tooltip.Root>
      <Tooltip.Trigger asChild>
        <button
          type="button"
          aria-label={name}
          aria-current={active ? 'page' : undefined}
          data-area={id}
          onClick={onClick}
          className={cn(
            'relative inline-flex h-9 w-9 items-center justify-center rounded-xl text-[hsl(var(--sidebar-foreground))] transition-colors hover:bg-[hsl(var(--sidebar-accent))]',
            active && 'bg-[hsl(var(--sidebar-primary))] text-[hsl(var(--sidebar-primary-foreground))] hover:bg-[hsl(var(--sidebar-primary))]',
          )}
        >
          <Icon className="h-5 w-5" aria-hidden />
          {badge && badge.count > 0 ? (
            <span
              className="absolute -right-0.5 -top-0.5 min-w-4 rounded-full bg-[hsl(var(--destructive))] px-1 text-[10px] leading-4 text-[hsl(var(--destructive-foreground))]"
              aria-hidden
            >
              {badge.count}
            </span>
          ) : null}
        </button>
      </Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content
          side="right"
          sideOffset={8}
          className="z-50 rounded-md bg-[hsl(var(--popover))] px-2 py-1 text-xs text-[hsl(var(--popover-foreground))] shadow"
        >
          {label}
        </Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}

function MoreMenu({
  group,
  items,
  shown,
  label,
  onNavigate,
}: {
  group: AreaGroup;
  items: AreaId[];
  shown: AreaId;
  label: (id: AreaId) => string;
  onNavigate: (id: AreaId) => void;
}) {
  const { t } = useTranslation();
  const heading = t(MORE_HEADINGS[group]);
  const active = items.includes(shown);
  const [open, setOpen] = useState(false);
  return (
    <DropdownMenu.Root modal={false} open={open} onOpenChange={setOpen}>
      <DropdownMenu.Trigger asChild>
        <button
          type="button"
          aria-label={heading}
          className={cn(
            'inline-flex h-9 w-9 items-center justify-center rounded-xl text-[hsl(var(--sidebar-foreground))] hover:bg-[hsl(var(--sidebar-accent))]',
            active && 'ring-1 ring-[hsl(var(--sidebar-ring))]',
          )}
        >
          <Ellipsis className="h-5 w-5" aria-hidden />
        </button>
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content
          side="right"
          align="start"
          sideOffset={8}
          collisionPadding={8}
          loop
          onKeyDown={(event) => {
            // Tab leaves the menu and closes it.
            if (event.key === 'Tab') setOpen(false);
          }}
          className="z-50 min-w-48 rounded-lg border border-[hsl(var(--border))] bg-[hsl(var(--popover))] p-1 text-[hsl(var(--popover-foreground))] shadow-lg"
        >
          <DropdownMenu.Label className="px-2 py-1 text-xs text-[hsl(var(--muted-foreground))]">{heading}</DropdownMenu.Label>
          {items.map((id) => {
            const Icon = areaEntry(id).icon;
            return (
              <DropdownMenu.Item
                key={id}
                data-area={id}
                onSelect={() => onNavigate(id)}
                className={cn(
                  'flex cursor-pointer items-center gap-2 rounded-md px-2 py-1.5 text-sm outline-none data-[highlighted]:bg-[hsl(var(--accent))]',
                  id === shown && 'font-semibold',
                )}
              >
                <Icon className="h-4 w-4" aria-hidden />
                {label(id)}
              </DropdownMenu.Item>
            );
          })}
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}

export function NavigationRail(props: NavigationProps) {
  const { t } = useTranslation();
  const main = props.groups.filter((g) => g.group !== 'system');
  const system = props.groups.find((g) => g.group === 'system');
  return (
    <nav
      aria-label={t('shell.navigation.label')}
      className="hidden w-16 shrink-0 flex-col items-center gap-0.5 overflow-y-auto border-r border-[hsl(var(--sidebar-border))] bg-[hsl(var(--sidebar-background))] py-2 md:flex"
      data-testid="navigation-rail"
    >
      {main.map(({ group, primary, secondary }) => (
        <div key={group} className="flex flex-col items-center gap-0.5 pb-1.5" role="group" aria-label={t(`shell.navigation.groups.${group}`)}>
          {primary.map((id) => (
            <RailButton key={id} id={id} active={props.shown === id} label={props.label(id)} badge={props.badge(id)} onClick={() => props.onNavigate(id)} />
          ))}
          {secondary.length > 0 ? <MoreMenu group={group} items={secondary} shown={props.shown} label={props.label} onNavigate={props.onNavigate} /> : null}
        </div>
      ))}
      <div className="mt-auto flex flex-col items-center gap-0.5 border-t border-[hsl(var(--sidebar-border))] pt-1.5">
        {[...(system?.primary ?? []), ...(system?.secondary ?? [])].map((id) => (
          <RailButton key={id} id={id} active={props.shown === id} label={props.label(id)} badge={props.badge(id)} onClick={() => props.onNavigate(id)} />
        ))}
        {props.onLogout ? (
          <button
            type="button"
            onClick={props.onLogout}
            aria-label={t('shell.navigation.logout', { userName: props.userName })}
            title={t('shell.navigation.logout', { userName: props.userName })}
            className="inline-flex h-9 w-9 items-center justify-center rounded-xl text-[hsl(var(--sidebar-foreground))] hover:bg-[hsl(var(--sidebar-accent))]"
          >
            <LogOut className="h-5 w-5" aria-hidden />
          </button>
        ) : null}
        <ConnectionIndicator status={props.status} compact />
      </div>
    </nav>
  );
}
