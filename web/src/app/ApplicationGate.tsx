import { lazy, Suspense } from 'react';
import { useLocation } from 'react-router';
import { AppearanceProvider } from './appearance/AppearanceProvider';
import { useAuth } from './auth/AuthProvider';
import { isApplicationPath } from './routes';
import { NotFoundPage } from './startup/NotFoundPage';
import { ServiceFailureScreen } from './startup/ServiceFailureScreen';
import { StartupScreen } from './startup/StartupScreen';

const ShellRoot = lazy(() => import('./shell/ShellRoot'));

export function ApplicationGate() {
  const { pathname } = useLocation();
  const { bootstrapping, user } = useAuth();
  if (!isApplicationPath(pathname)) return <NotFoundPage />;
  if (bootstrapping) return <StartupScreen />;
  if (!user) return <ServiceFailureScreen />;
  return (
    <AppearanceProvider>
      <Suspense fallback={<StartupScreen />}>
        <ShellRoot />
      </Suspense>
    </AppearanceProvider>
  );
}
