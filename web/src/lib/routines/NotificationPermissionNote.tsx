// Whether routines can notify: asks for the permission where it can still be given.
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { requestSimpleNotificationPermission, simpleNotificationPermission, type SimplePermission } from '../notifications/notifications';
import { Button } from '../ui/button';

const K = 'shell.inbox.routines';

export function NotificationPermissionNote() {
  const { t } = useTranslation();
  const [state, setState] = useState<SimplePermission | null>(null);
  const [asking, setAsking] = useState(false);
  useEffect(() => {
    let live = true;
    void simpleNotificationPermission().then((value) => live && setState(value));
    return () => {
      live = false;
    };
  }, []);
  if (state === null || state === 'granted') return null;
  if (state === 'prompt')
    return (
      <p className="text-xs">
        {t(`${K}.permission.prompt`)}{' '}
        <Button
          type="button"
          size="sm"
          variant="outline"
          disabled={asking}
          onClick={async () => {
            setAsking(true);
            setState(await requestSimpleNotificationPermission());
            setAsking(false);
          }}
        >
          {asking ? t(`${K}.permission.asking`) : t(`${K}.permission.allow`)}
        </Button>
      </p>
    );
  return <p className="text-xs">{t(state === 'denied' ? `${K}.permission.denied` : `${K}.permission.unsupported`)}</p>;
}
