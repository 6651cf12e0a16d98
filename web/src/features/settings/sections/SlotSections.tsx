// Sections whose content other parts of the application bring: each is its panel and help text; the
// content moves in here.
import { useTranslation } from 'react-i18next';
import { BackupPanel } from '../../backup/BackupPanel';
import { SettingsPanel } from './SettingsPanel';

/** The installed companions and importing a package (edition "alpha"). */
export function SettingsCompanionSection() {
  const { t } = useTranslation();
  return <SettingsPanel title={t('settings.personal.companion.title')} help={t('settings.personal.companion.help')} />;
}

/** The backup panel is this section's whole content. */
export function DataSection() {
  return <BackupPanel />;
}
