// The command palette's place in the shell; the palette itself mounts here.
import { CommandPalette } from '../../features/palette/CommandPalette';
import { useShellCompanionSwitch, useSwitchableCompanions } from '../../features/presence/companionSwitch';
import type { CommandTarget } from '../../lib/shell/targets';
import { useAuth, usePersonaIdentity } from '../auth/AuthProvider';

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
  return (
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
  );
}
