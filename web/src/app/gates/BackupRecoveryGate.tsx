import type { ReactNode } from 'react';

interface BackupRecoveryGateProps {
  surface: boolean;
  /** Called once a completed restore was acknowledged, so cached data and the session are dropped. */
  onRestoreCompleted: () => void;
  children: ReactNode;
}

/** Slot of the backup recovery gate; until the backup screens exist it lets the page through. */
export function BackupRecoveryGate({ children }: BackupRecoveryGateProps) {
  return <>{children}</>;
}
