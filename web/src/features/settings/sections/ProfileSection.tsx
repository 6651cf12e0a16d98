import { useTranslation } from 'react-i18next';
import { useShellContext } from '../../../lib/shell/context';
import { SettingsPanel } from '../../../lib/settings/SettingsPanel';

export function ProfileSection() {
  const { t } = useTranslation();
  const { userName, personaName, user } = useShellContext();
  return (
    <SettingsPanel title={t('settings.sections.profile')}>
      <dl className="grid grid-cols-[max-content_1fr] gap-x-4 gap-y-2 text-sm">
        <dt className="text-[hsl(var(--muted-foreground))]">{t('settings.profile.name')}</dt>
        <dd>{userName}</dd>
        <dt className="text-[hsl(var(--muted-foreground))]">{t('settings.profile.companion')}</dt>
        <dd>{personaName}</dd>
        <dt className="text-[hsl(var(--muted-foreground))]">{t('settings.profile.edition')}</dt>
        <dd>{user?.edition ?? ''}</dd>
      </dl>
    </SettingsPanel>
  );
}
