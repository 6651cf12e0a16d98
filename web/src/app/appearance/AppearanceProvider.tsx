import type { ReactNode } from 'react';

/** Slot of the appearance provider (themes and their schedule); passes its children through for now. */
export function AppearanceProvider({ children }: { children: ReactNode }) {
  return <>{children}</>;
}
