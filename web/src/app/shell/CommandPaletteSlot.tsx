// The command palette's place in the shell; the palette itself mounts here.
import type { CommandTarget } from '../../lib/shell/targets';

export interface CommandPaletteSlotProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  allowedViews: readonly string[];
  navigateToView: (id: string) => Promise<boolean>;
  openTarget: (target: CommandTarget) => void;
  onNewChat: () => void;
}

export function CommandPaletteSlot(_props: CommandPaletteSlotProps) {
  return null;
}
