// Sections whose content other parts of the application bring: each is its panel and help text; the
// content moves in here.
import { useTranslation } from 'react-i18next';
import { useSettingsData } from '../../lib/settings/settingsData';
import { useShellContext } from '../../lib/shell/context';
import { BackupPanel } from '../../features/backup/BackupPanel';
import { useCompanionSwitchInProgress, useShellCompanionSwitch } from '../../features/presence/companionSwitch';
import { CompanionSection } from '../../features/settings/companion/CompanionSection';
import { SettingsPanel } from '../../lib/settings/SettingsPanel';

/** The installed companions and importing a package (edition "alpha"). */
export function SettingsCompanionSection() {
  const { t } = useTranslation();
  const { user } = useShellContext();
  const { settings, refresh } = useSettingsData();
  const onSelect = useShellCompanionSwitch(refresh);
  const switching = useCompanionSwitchInProgress();
  const fromSettings = typeof settings?.companion_id === 'string' ? settings.companion_id : '';
  const currentId = user?.companion_id || fromSettings || '';
  return (
    <SettingsPanel title={t('settings.personal.companion.title')} help={t('settings.personal.companion.help')}>
      <CompanionSection currentId={currentId} onSelect={onSelect} switching={switching} />
    </SettingsPanel>
  );
}

/** The backup panel is this section's whole content. */
export function DataSection() {
  return <BackupPanel />;
}
