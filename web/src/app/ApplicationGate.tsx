import { lazy, Suspense, useRef, useState } from 'react';
import { useLocation } from 'react-router';
import { AgeGate, ageConfirmed } from '../features/onboarding/AgeGate';
import { AppearanceProvider } from './appearance/AppearanceProvider';
import { withAreaTexts } from './featureTexts';
import { useAuth } from '../lib/auth/authContext';
import { isAppPath } from './routes';
import { NotFoundPage } from './startup/NotFoundPage';
import { ServiceFailureScreen } from './startup/ServiceFailureScreen';
import { StartupScreen } from './startup/StartupScreen';

const ShellRoot = lazy(withAreaTexts(() => import('./shell/ShellRoot')));
const OnboardingFlow = lazy(withAreaTexts(async () => ({ default: (await import('../features/onboarding/OnboardingFlow')).OnboardingFlow })));

export function ApplicationGate() {
  const { pathname } = useLocation();
  const { bootstrapping, user, updateUser } = useAuth();
  const [aged, setAged] = useState(ageConfirmed);
  const seenOnboarded = useRef(false);
  if (!isAppPath(pathname)) return <NotFoundPage />;
  if (bootstrapping) return <StartupScreen />;
  if (!user) return <ServiceFailureScreen />;
  if (!aged) return <AgeGate onConfirmed={() => setAged(true)} />;
  if (user.onboarded) seenOnboarded.current = true;
  const onboarding = user.edition === 'alpha' && user.onboarded === false;
  return (
    <AppearanceProvider>
      <Suspense fallback={<StartupScreen />}>
        {onboarding ? <OnboardingFlow restart={seenOnboarded.current} onDone={() => updateUser({ onboarded: true })} /> : <ShellRoot />}
      </Suspense>
    </AppearanceProvider>
  );
}
