import type { ReactNode } from 'react';

interface AppLockGateProps {
  surface: boolean;
  children: ReactNode;
}

/** Slot of the app lock gate; until the app lock's screens exist it lets the page through. */
export function AppLockGate({ children }: AppLockGateProps) {
  return <>{children}</>;
}
