// The settings page's automations section: the automations panel, loaded when first shown.
import { Loader2 } from 'lucide-react';
import { Suspense, lazy } from 'react';
import { useTranslation } from 'react-i18next';
import { SettingsPanel } from '../../../lib/settings/SettingsPanel';

const RunekAutomationsPanel = lazy(() => import('./RunekAutomationsPanel').then((m) => ({ default: m.RunekAutomationsPanel })));

export function SettingsAutomationsSection() {
  const { t } = useTranslation();
  return (
    <SettingsPanel title={t('settings.sections.automations')} help={t('settings.automations.hint')}>
      <Suspense fallback={<Loader2 className="h-4 w-4 animate-spin" role="status" aria-label={t('shell.runek.loading')} />}>
        <RunekAutomationsPanel />
      </Suspense>
    </SettingsPanel>
  );
}
