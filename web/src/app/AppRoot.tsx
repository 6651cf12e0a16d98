// Providers and gates around every screen, outermost first.
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { useState, type ReactNode } from 'react';
import { BrowserRouter } from 'react-router';
import { Toaster } from 'sonner';
import { clearSession } from '../lib/service';
import { AppRoutes } from './AppRoutes';
import { AuthProvider } from './auth/AuthProvider';
import { AppLockGate } from './gates/AppLockGate';
import { BackupRecoveryGate } from './gates/BackupRecoveryGate';
import { CompanionSurfaceRoot } from './surface/CompanionSurfaceRoot';
import { UpdateCheck } from './update/UpdateCheck';
import { useScrollIndicator } from './useScrollIndicator';

function ScrollIndicator({ children }: { children: ReactNode }) {
  useScrollIndicator();
  return <>{children}</>;
}

interface AppRootProps {
  surface: boolean;
  /** The main window's routes; tests pass their own router around `AppRoutes`. */
  router?: ReactNode;
}

export function AppRoot({ surface, router }: AppRootProps) {
  const [queryClient] = useState(() => new QueryClient());
  return (
    <ScrollIndicator>
      <QueryClientProvider client={queryClient}>
        <AppLockGate surface={surface}>
          <BackupRecoveryGate
            surface={surface}
            onRestoreCompleted={() => {
              queryClient.clear();
              clearSession();
            }}
          >
            <AuthProvider validateSession={surface} failClosed={surface}>
              {surface ? (
                <CompanionSurfaceRoot />
              ) : (
                <>
                  <Toaster position="bottom-right" />
                  <UpdateCheck />
                  {router ?? (
                    <BrowserRouter>
                      <AppRoutes />
                    </BrowserRouter>
                  )}
                </>
              )}
            </AuthProvider>
          </BackupRecoveryGate>
        </AppLockGate>
      </QueryClientProvider>
    </ScrollIndicator>
  );
}
