// Navigation of narrow windows: a header with the shown area, the palette button and a side sheet
// holding every group, with collapsible "more" sections.
import * as Collapsible from '@radix-ui/react-collapsible';
import * as Dialog from '@radix-ui/react-dialog';
import { ChevronDown, Command, LogOut, Menu } from 'lucide-react';
import { useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { cn } from '../../lib/ui/cn';
import { areaEntry, MORE_HEADINGS, type AreaId } from '../../lib/shell/areas';
import { ConnectionIndicator } from './ConnectionIndicator';
import type { NavigationProps } from './NavigationRail';

interface HeaderProps extends NavigationProps {
  personaName: string;
  expressionLabel: ReactNode;
  onOpenPalette: () => void;
}

function SheetEntry({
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
  return (
    <button
      type="button"
      data-area={id}
      aria-current={active ? 'page' : undefined}
      aria-label={badge ? badge.label : label}
      onClick={onClick}
      className={cn(
        'flex w-full items-center gap-3 rounded-lg px-3 py-2 text-left text-sm hover:bg-[hsl(var(--accent))]',
        active && 'bg-[hsl(var(--accent))] font-semibold',
      )}
    >
      <Icon className="h-4 w-4" aria-hidden />
      <span className="flex-1">{label}</span>
      {badge && badge.count > 0 ? (
        <span className="rounded-full bg-[hsl(var(--destructive))] px-1.5 text-xs text-[hsl(var(--destructive-foreground))]">{badge.count}</span>
      ) : null}
    </button>
  );
}

export function NavigationHeader(props: HeaderProps) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const ShownIcon = areaEntry(props.shown).icon;
  const go = (id: AreaId) => {
    setOpen(false);
    props.onNavigate(id);
  };
  return (
    <header className="flex items-center gap-2 border-b border-[hsl(var(--border))] px-3 py-2 md:hidden" data-testid="navigation-header">
      <Dialog.Root open={open} onOpenChange={setOpen}>
        <Dialog.Trigger asChild>
          <button
            type="button"
            aria-label={t('shell.navigation.openMenu')}
            className="inline-flex h-9 w-9 items-center justify-center rounded-md hover:bg-[hsl(var(--accent))]"
          >
            <Menu className="h-5 w-5" aria-hidden />
          </button>
        </Dialog.Trigger>
        <Dialog.Portal>
          <Dialog.Overlay className="fixed inset-0 z-40 bg-black/40" />
          <Dialog.Content
            className="fixed inset-y-0 left-0 z-50 flex w-72 max-w-[85vw] flex-col gap-3 overflow-y-auto bg-[hsl(var(--sidebar-background))] p-3 text-[hsl(var(--sidebar-foreground))] shadow-xl"
            aria-describedby={undefined}
          >
            <div className="flex items-center gap-3 px-1 py-2">
              <span className="inline-flex h-10 w-10 items-center justify-center rounded-full bg-[hsl(var(--primary)/0.2)] text-lg font-semibold" aria-hidden>
                {props.personaName.slice(0, 1).toUpperCase()}
              </span>
              <div>
                <Dialog.Title className="text-sm font-semibold">{props.personaName}</Dialog.Title>
                <p className="text-xs text-[hsl(var(--muted-foreground))]">{props.expressionLabel}</p>
              </div>
            </div>
            <nav aria-label={t('shell.navigation.label')} className="flex flex-col gap-3">
              {props.groups.map(({ group, primary, secondary }) => (
                <div key={group} role="group" aria-label={t(`shell.navigation.groups.${group}`)} className="flex flex-col gap-0.5">
                  {primary.map((id) => (
                    <SheetEntry key={id} id={id} active={props.shown === id} label={props.label(id)} badge={props.badge(id)} onClick={() => go(id)} />
                  ))}
                  {secondary.length > 0 ? (
                    <Collapsible.Root defaultOpen={secondary.includes(props.shown)}>
                      <Collapsible.Trigger className="group flex w-full items-center gap-2 px-3 py-1.5 text-xs uppercase tracking-wide text-[hsl(var(--muted-foreground))]">
                        <span className="flex-1 text-left">{t(MORE_HEADINGS[group])}</span>
                        <ChevronDown className="h-3.5 w-3.5 transition-transform group-data-[state=open]:rotate-180" aria-hidden />
                      </Collapsible.Trigger>
                      <Collapsible.Content className="flex flex-col gap-0.5">
                        {secondary.map((id) => (
                          <SheetEntry key={id} id={id} active={props.shown === id} label={props.label(id)} badge={props.badge(id)} onClick={() => go(id)} />
                        ))}
                      </Collapsible.Content>
                    </Collapsible.Root>
                  ) : null}
                </div>
              ))}
            </nav>
            <div className="mt-auto flex flex-col gap-1 border-t border-[hsl(var(--sidebar-border))] pt-2">
              {props.onLogout ? (
                <button type="button" onClick={props.onLogout} className="flex items-center gap-3 rounded-lg px-3 py-2 text-sm hover:bg-[hsl(var(--accent))]">
                  <LogOut className="h-4 w-4" aria-hidden />
                  {t('shell.navigation.logout', { userName: props.userName })}
                </button>
              ) : null}
              <ConnectionIndicator status={props.status} />
            </div>
          </Dialog.Content>
        </Dialog.Portal>
      </Dialog.Root>
      <ShownIcon className="h-5 w-5 shrink-0" aria-hidden />
      <span className="flex-1 truncate text-sm font-semibold" data-testid="header-area-label">
        {props.label(props.shown)}
      </span>
      <button
        type="button"
        aria-label={t('shell.navigation.openCommandPalette')}
        onClick={props.onOpenPalette}
        className="inline-flex h-9 w-9 items-center justify-center rounded-md hover:bg-[hsl(var(--accent))]"
      >
        <Command className="h-4 w-4" aria-hidden />
      </button>
      <span className="inline-flex h-8 w-8 items-center justify-center rounded-full bg-[hsl(var(--primary)/0.2)] text-sm font-semibold" aria-hidden>
        {props.personaName.slice(0, 1).toUpperCase()}
      </span>
    </header>
  );
}
