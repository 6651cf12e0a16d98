// The signed-in user: bootstrap after the service wait, the 401 signal, PIN sessions.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { switchUiLanguage } from '../../lib/i18n/i18n';
import { isUiLocale } from '../../lib/i18n/locales';
import { AUTH_INVALID_EVENT, clearSession, fetchCurrentUser, loginRequest, logoutRequest, readSession, writeSession, type AuthUser } from '../../lib/service';
import { ServiceFailureScreen } from '../startup/ServiceFailureScreen';
import { waitForLocalService } from '../startup/localService';
import { personaIdentity } from '../../lib/auth/persona';
import { AuthContext, type AuthContextValue, type AuthState } from '../../lib/auth/authContext';

interface AuthProviderProps {
  validateSession?: boolean;
  failClosed?: boolean;
  children: ReactNode;
}

export function AuthProvider({ validateSession = false, failClosed = false, children }: AuthProviderProps) {
  const { t, i18n } = useTranslation();
  const [state, setState] = useState<AuthState>(readSession);
  const [bootstrapping, setBootstrapping] = useState(true);
  const [serviceFailed, setServiceFailed] = useState(false);
  const armed = useRef(true);
  const signedIn = useRef(false);
  signedIn.current = state.user !== null;

  useEffect(() => writeSession(state), [state]);

  useEffect(() => {
    let mounted = true;
    void (async () => {
      const status = await waitForLocalService();
      const user = await fetchCurrentUser();
      if (!mounted) return;
      if (user) {
        setState((current) => ({ token: current.token, user }));
      } else {
        if (validateSession) setState({ token: null, user: null });
        if (status === 'ready' || status === 'timeout') setServiceFailed(true);
      }
      setBootstrapping(false);
    })();
    return () => {
      mounted = false;
    };
  }, [validateSession]);

  const uiLocale = state.user?.ui_locale;
  useEffect(() => {
    if (isUiLocale(uiLocale)) void switchUiLanguage(uiLocale, true);
  }, [uiLocale]);

  const edition = state.user?.edition;
  const productName = state.user?.product_name;
  useEffect(() => {
    if (edition !== 'alpha' || !productName) return;
    document.title = t('app.documentTitle', { productName: personaIdentity(state.user, i18n.language).productName });
  }, [edition, productName, t, i18n.language, state.user]);

  useEffect(() => {
    const onAuthInvalid = () => {
      if (!armed.current || !signedIn.current) return;
      armed.current = false;
      setServiceFailed(true);
    };
    window.addEventListener(AUTH_INVALID_EVENT, onAuthInvalid);
    return () => window.removeEventListener(AUTH_INVALID_EVENT, onAuthInvalid);
  }, []);

  const login = useCallback(async (userId: string, pin: string) => {
    const result = await loginRequest(userId, pin);
    if (result.token && result.user) {
      armed.current = true;
      setState({ token: result.token, user: result.user });
      return null;
    }
    return result.error ?? 'Login fehlgeschlagen';
  }, []);

  const logout = useCallback(() => {
    void logoutRequest();
    clearSession();
    armed.current = true;
    setState({ token: null, user: null });
  }, []);

  const updateUser = useCallback((partial: Partial<AuthUser>) => {
    setState((current) => (current.user ? { ...current, user: { ...current.user, ...partial } } : current));
  }, []);

  const value = useMemo<AuthContextValue>(() => ({ ...state, login, logout, updateUser, bootstrapping }), [state, login, logout, updateUser, bootstrapping]);

  if (serviceFailed) return failClosed ? null : <ServiceFailureScreen />;
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}
