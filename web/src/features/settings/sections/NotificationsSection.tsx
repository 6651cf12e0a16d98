// Shows whether notifications may be shown, asks for the permission while it is still open, and
// sends a test notification, shown even while the window is in front.
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { notifyTest, requestSimpleNotificationPermission, simpleNotificationPermission, type SimplePermission } from '../../../lib/notifications/notifications';
import { SettingsPanel } from '../../../lib/settings/SettingsPanel';

const buttonClass = 'rounded-md border border-[hsl(var(--border))] px-3 py-1 text-sm';

function PermissionLine() {
  const { t } = useTranslation();
  const [permission, setPermission] = useState<SimplePermission | null>(null);
  const [asking, setAsking] = useState(false);
  useEffect(() => {
    let live = true;
    void simpleNotificationPermission().then((value) => live && setPermission(value));
    return () => {
      live = false;
    };
  }, []);
  if (permission === null) return null;
  return (
    <div className="flex flex-wrap items-center gap-2 text-sm" data-testid="notification-permission" data-permission={permission}>
      <span>
        {t('settings.notifications.permission.label')}: {t(`settings.notifications.permission.states.${permission}`)}
      </span>
      {permission === 'prompt' ? (
        <button
          type="button"
          className={buttonClass}
          disabled={asking}
          onClick={async () => {
            setAsking(true);
            setPermission(await requestSimpleNotificationPermission());
            setAsking(false);
          }}
        >
          {t(asking ? 'settings.notifications.permission.asking' : 'settings.notifications.permission.allow')}
        </button>
      ) : null}
    </div>
  );
}

export function NotificationsSection() {
  const { t } = useTranslation();
  const [result, setResult] = useState<string | null>(null);
  return (
    <SettingsPanel title={t('settings.sections.notifications')} help={t('settings.notifications.help')}>
      <PermissionLine />
      <div>
        <button
          type="button"
          className={buttonClass}
          onClick={() =>
            void notifyTest(t('settings.notifications.testTitle'), t('settings.notifications.testBody')).then((delivery) =>
              setResult(delivery.delivered ? t('settings.notifications.sent') : t(`settings.notifications.reasons.${delivery.reason ?? 'error'}`)),
            )
          }
        >
          {t('settings.notifications.test')}
        </button>
      </div>
      {result ? (
        <p role="status" className="text-sm">
          {result}
        </p>
      ) : null}
    </SettingsPanel>
  );
}
