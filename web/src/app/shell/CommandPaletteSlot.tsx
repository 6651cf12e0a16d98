// The command palette's place in the shell; the palette itself mounts here.
import type { ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { CommandPalette } from '../../features/palette/CommandPalette';
import { AreaErrorBoundary } from '../../lib/area/AreaErrorBoundary';
import { useShellCompanionSwitch, useSwitchableCompanions } from '../../features/presence/companionSwitch';
import type { CommandTarget } from '../../lib/shell/targets';
import { useAuth, usePersonaIdentity } from '../../lib/auth/authContext';

export interface CommandPaletteSlotProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  allowedViews: readonly string[];
  navigateToView: (id: string) => Promise<boolean>;
  openTarget: (target: CommandTarget) => void;
  onNewChat: () => void;
  openSettings?: (section?: string) => void;
}

export function CommandPaletteSlot(props: CommandPaletteSlotProps) {
  const { user, logout } = useAuth();
  const persona = usePersonaIdentity();
  const companions = useSwitchableCompanions(props.open, user);
  const switchCompanion = useShellCompanionSwitch();
  const { t } = useTranslation();
  const { open, onOpenChange } = props;
  // A fault of the palette stays in its overlay; closing it and opening it again starts afresh.
  const frame = (notice: ReactNode) =>
    open ? (
      <div
        className="fixed inset-0 z-50 flex items-start justify-center bg-black/40 pt-[12vh]"
        onMouseDown={(e) => e.target === e.currentTarget && onOpenChange(false)}
      >
        <div
          className="w-[min(640px,92vw)] rounded-lg border border-[hsl(var(--border))] bg-[hsl(var(--popover))] text-[hsl(var(--popover-foreground))] shadow-xl"
          data-testid="command-palette"
        >
          {notice}
        </div>
      </div>
    ) : null;
  return (
    <AreaErrorBoundary key={open ? 'open' : 'closed'} label={t('shell.command.label')} scope="command-palette" compact frame={frame}>
      <CommandPalette
        open={props.open}
        onOpenChange={props.onOpenChange}
        allowedViews={props.allowedViews}
        onNavigate={props.navigateToView}
        onNewChat={props.onNewChat}
        onOpenSettings={props.openSettings}
        onOpenTarget={props.openTarget}
        edition={user?.edition}
        onLogout={logout}
        identity={`${user?.id ?? ''}:${user?.edition ?? ''}:${user?.companion_id ?? ''}`}
        personaName={persona.personaName}
        companions={companions}
        // The switch shows its own failure notices.
        onSwitchCompanion={(companion) => void switchCompanion(companion).catch(() => {})}
      />
    </AreaErrorBoundary>
  );
}
