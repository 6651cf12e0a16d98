// What the shell shares with the areas: the signed-in user and its operations.
import { createContext, useContext } from 'react';
import type { AuthUser } from '../service';
import type { CommandTarget, SettingsTarget } from './targets';

export interface ShellContextValue {
  user: AuthUser | null;
  productName: string;
  personaName: string;
  userName: string;
  /** The interface language, "de" or "en". */
  language: 'de' | 'en';
  updateUser: (partial: Partial<AuthUser>) => void;
  navigateTo: (id: string) => Promise<boolean>;
  openTarget: (target: CommandTarget) => void;
  openSettings: (target: SettingsTarget) => void;
  openSettingsDialog: (target: SettingsTarget) => void;
  allowedViews: readonly string[];
}

const noop = () => {};

export const ShellContext = createContext<ShellContextValue>({
  user: null,
  productName: 'Orvel',
  personaName: 'Companion',
  userName: 'User',
  language: 'en',
  updateUser: noop,
  navigateTo: async () => false,
  openTarget: noop,
  openSettings: noop,
  openSettingsDialog: noop,
  allowedViews: [],
});

export function useShellContext(): ShellContextValue {
  return useContext(ShellContext);
}

export function usePersonaName(): { personaName: string; userName: string } {
  const { personaName, userName } = useContext(ShellContext);
  return { personaName, userName };
}
