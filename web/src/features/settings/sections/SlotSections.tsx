// Sections whose content other parts of the application bring: each is its panel and help text; the
// content moves in here.
import { useTranslation } from 'react-i18next';
import { SettingsPanel } from './SettingsPanel';

/** Switching the app lock on or off, its delay and locking at once. */
export function SecuritySection() {
  const { t } = useTranslation();
  return <SettingsPanel title={t('settings.sections.security')} help={t('settings.security.help')} />;
}

/** The installed companions and importing a package (edition "alpha"). */
export function SettingsCompanionSection() {
  const { t } = useTranslation();
  return <SettingsPanel title={t('settings.personal.companion.title')} help={t('settings.personal.companion.help')} />;
}

/** The backup panel is this section's whole content. */
export function DataSection() {
  const { t } = useTranslation();
  return <SettingsPanel title={t('settings.sections.dataKey')} />;
}
