import { lazy, Suspense, useEffect } from 'react';
import { nativeInvoke } from '../../lib/desktop';
import { AppearanceProvider } from '../appearance/AppearanceProvider';
import { withAreaTexts } from '../featureTexts';
import { useAuth } from '../../lib/auth/authContext';

const DesktopCompanionSurface = lazy(withAreaTexts(() => import('./DesktopCompanionSurface')));

const COMPANION_EDITIONS = new Set(['tovik', 'alpha']);

export function CompanionSurfaceRoot() {
  const { bootstrapping, user } = useAuth();
  const signedOut = !bootstrapping && user === null;

  // Without a user the companion hands over to the main window and switches itself off.
  useEffect(() => {
    if (!signedOut) return;
    let mounted = true;
    void (async () => {
      await nativeInvoke('desktop_companion_open_main', { openPresence: false }).catch(() => {});
      if (!mounted) return;
      await nativeInvoke('desktop_companion_set_policy', { mode: 'off', ambientEnabled: false }).catch(() => {});
    })();
    return () => {
      mounted = false;
    };
  }, [signedOut]);

  if (bootstrapping || !user || !COMPANION_EDITIONS.has(user.edition)) return null;
  return (
    <AppearanceProvider>
      <Suspense fallback={null}>
        <DesktopCompanionSurface />
      </Suspense>
    </AppearanceProvider>
  );
}
