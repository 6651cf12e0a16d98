import type { ReactNode } from 'react';
import { BackupRecoveryGate as RecoveryGate } from '../../features/backup/BackupRecoveryGate';
import { StartupScreen } from '../startup/StartupScreen';
import { useAppLockHidesContent } from './AppLockGate';

interface BackupRecoveryGateProps {
  surface: boolean;
  /** Called once a completed restore was acknowledged, so cached data and the session are dropped. */
  onRestoreCompleted: () => void;
  children: ReactNode;
}

/** The backup recovery gate, told whether the app lock still hides the page; until it knows the
 * backup status it shows the start-up screen. */
export function BackupRecoveryGate({ surface, onRestoreCompleted, children }: BackupRecoveryGateProps) {
  const appLockHolds = useAppLockHidesContent();
  return (
    <RecoveryGate companionSurface={surface} onRecovered={onRestoreCompleted} appLockHolds={appLockHolds} startup={<StartupScreen />}>
      {children}
    </RecoveryGate>
  );
}
