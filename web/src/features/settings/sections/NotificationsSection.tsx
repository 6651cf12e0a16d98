// Sends a test notification, shown even while the window is in front.
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { notifyTest } from '../notifyTest';
import { SettingsPanel } from './SettingsPanel';

export function NotificationsSection() {
  const { t } = useTranslation();
  const [result, setResult] = useState<string | null>(null);
  return (
    <SettingsPanel title={t('settings.sections.notifications')} help={t('settings.notifications.help')}>
      <div>
        <button
          type="button"
          className="rounded-md border border-[hsl(var(--border))] px-3 py-1 text-sm"
          onClick={() =>
            void notifyTest(t('settings.notifications.testTitle'), t('settings.notifications.testBody')).then((delivery) =>
              setResult(delivery.delivered ? t('settings.notifications.sent') : t(`settings.notifications.reasons.${delivery.reason ?? 'error'}`)),
            )
          }
        >
          {t('settings.notifications.test')}
        </button>
      </div>
      {result ? <p role="status" className="text-sm">{result}</p> : null}
    </SettingsPanel>
  );
}
