import type { ComponentType } from 'react';
import type { AuthUser } from '../service';
import type { SettingsTarget } from '../shell/targets';

export interface SettingsSectionProps {
  target: SettingsTarget | null;
  onNavigate: (id: string) => Promise<boolean>;
}

export interface SettingsSectionContext {
  user: AuthUser | null;
  /** The shell's command bridge is present and this is the main window. */
  native: boolean;
}

export interface SettingsSectionEntry {
  id: string;
  labelKey: string;
  visible?: (context: SettingsSectionContext) => boolean;
  Component: ComponentType<SettingsSectionProps>;
}
