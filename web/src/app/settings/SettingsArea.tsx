// The settings page with the sections every part of the application brings.
import { nativeBackupAvailable } from '../../features/backup/backupBridge';
import { SettingsPage } from '../../features/settings/SettingsPage';
import type { SettingsTarget } from '../../lib/shell/targets';
import { SETTINGS_SECTIONS } from './sections';

export function SettingsArea({ target, onNavigate }: { target: SettingsTarget | null; onNavigate: (id: string) => Promise<boolean> }) {
  return <SettingsPage target={target} onNavigate={onNavigate} sections={SETTINGS_SECTIONS} native={nativeBackupAvailable()} />;
}
