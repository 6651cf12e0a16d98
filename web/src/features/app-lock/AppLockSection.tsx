// The app lock's section on the settings page: switch it on or off, choose the delay, lock at once.
// Shown inside the desktop shell only, when the device offers owner authentication.
import { useCallback, useEffect, useId, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { hasNativeBridge } from '../../lib/desktop';
import { Button } from '../../lib/ui/button';
import { SettingsPanel } from '../../lib/settings/SettingsPanel';
import {
  AUTO_LOCK_OPTIONS,
  appLockConfigure,
  appLockLock,
  appLockStatus,
  lockLocale,
  shownError,
  type AppLockStatus,
  type AutoLockMinutes,
} from './appLockBridge';

export function AppLockSection() {
  if (!hasNativeBridge()) return null;
  return <NativeAppLockSection />;
}

function NativeAppLockSection() {
  const { t, i18n } = useTranslation();
  const [status, setStatus] = useState<AppLockStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  const mounted = useRef(true);
  const switchId = useId();
  const selectId = useId();

  useEffect(() => {
    mounted.current = true;
    appLockStatus().then(
      (answer) => {
        if (mounted.current) setStatus(answer);
      },
      () => {},
    );
    return () => {
      mounted.current = false;
    };
  }, []);

  const run = useCallback(async (request: () => Promise<AppLockStatus>) => {
    setRunning(true);
    setError(null);
    try {
      const answer = await request();
      if (mounted.current) setStatus(answer);
    } catch (failure) {
      if (mounted.current) setError(shownError(failure));
    } finally {
      if (mounted.current) setRunning(false);
    }
  }, []);

  if (!status || !status.supported) return null;
  const locale = lockLocale(i18n.language);

  return (
    <SettingsPanel title={t('settings.appLock.title')} help={t('settings.appLock.description')}>
      <div className="flex items-start justify-between gap-4">
        <div>
          <label htmlFor={switchId} className="text-sm font-medium">
            {t('settings.appLock.enabled')}
          </label>
          <p className="text-xs text-[hsl(var(--muted-foreground))]">{t('settings.appLock.enabledHelp')}</p>
        </div>
        <input
          id={switchId}
          type="checkbox"
          role="switch"
          checked={status.enabled}
          aria-checked={status.enabled}
          disabled={running}
          onChange={(event) => {
            const enabled = event.currentTarget.checked;
            void run(() => appLockConfigure(enabled, status.autoLockMinutes, locale));
          }}
        />
      </div>
      <div className="flex items-center justify-between gap-4">
        <label htmlFor={selectId} className="text-sm font-medium">
          {t('settings.appLock.autoLock')}
        </label>
        <select
          id={selectId}
          value={String(status.autoLockMinutes)}
          disabled={running || !status.enabled}
          onChange={(event) => {
            const minutes = Number(event.currentTarget.value) as AutoLockMinutes;
            void run(() => appLockConfigure(true, minutes, locale));
          }}
          className="rounded-md border border-[hsl(var(--border))] bg-transparent px-2 py-1 text-sm"
        >
          {AUTO_LOCK_OPTIONS.map((minutes) => (
            <option key={minutes} value={String(minutes)}>
              {t(`settings.appLock.autoLockOptions.${minutes}`)}
            </option>
          ))}
        </select>
      </div>
      {status.enabled ? (
        <div>
          <Button variant="outline" size="sm" disabled={running} onClick={() => void run(appLockLock)}>
            {t('settings.appLock.lockNow')}
          </Button>
        </div>
      ) : null}
      {error ? (
        <p role="alert" className="text-sm text-[hsl(var(--destructive))]">
          {t(`settings.appLock.errors.${error}`)}
        </p>
      ) : null}
    </SettingsPanel>
  );
}
