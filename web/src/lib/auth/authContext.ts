// The signed-in user as the screens read it; the app's AuthProvider fills it.
import { createContext, useContext, useMemo } from 'react';
import { useTranslation } from 'react-i18next';
import type { AuthUser, SessionState } from '../service';
import { personaIdentity, type PersonaIdentity } from './persona';

export type AuthState = SessionState;

export interface AuthContextValue extends AuthState {
  login: (userId: string, pin: string) => Promise<string | null>;
  logout: () => void;
  updateUser: (partial: Partial<AuthUser>) => void;
  bootstrapping: boolean;
}

const defaultValue: AuthContextValue = {
  token: null,
  user: null,
  login: async () => 'Nicht initialisiert',
  logout: () => {},
  updateUser: () => {},
  bootstrapping: true,
};

export const AuthContext = createContext<AuthContextValue>(defaultValue);

export function useAuth(): AuthContextValue {
  return useContext(AuthContext);
}

export function usePersonaIdentity(): PersonaIdentity {
  const { user } = useAuth();
  const { i18n } = useTranslation();
  return useMemo(() => personaIdentity(user, i18n.language), [user, i18n.language]);
}
