// Shows a notice once per newer version of the application.
import { useQuery } from '@tanstack/react-query';
import { useEffect } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { fetchUpdateCheck, openExternalUrl } from '../../lib/service';
import { useAuth } from '../auth/AuthProvider';
import { APP_VERSION, isNewerVersion } from './version';

const DISMISSED_KEY = 'orvel_update_dismissed';
const TOAST_ID = 'orvel-update';

function dismissedVersion(): string | null {
  try {
    return window.localStorage.getItem(DISMISSED_KEY);
  } catch {
    return null;
  }
}

function recordDismissed(version: string): void {
  try {
    window.localStorage.setItem(DISMISSED_KEY, version);
  } catch {
    // The notice may then come back on the next start.
  }
}

export function UpdateCheck() {
  const { t } = useTranslation();
  const { user } = useAuth();
  const { data } = useQuery({
    queryKey: ['update-check'],
    queryFn: fetchUpdateCheck,
    enabled: user !== null,
    retry: false,
    staleTime: Infinity,
    refetchOnWindowFocus: false,
  });
  const latest = data?.latest;

  useEffect(() => {
    if (!latest || typeof latest.url !== 'string') return;
    const version = latest.version.trim();
    if (!isNewerVersion(version, APP_VERSION) || dismissedVersion() === version) return;
    const dismiss = () => recordDismissed(version);
    toast(t('app.orvelUpdate.title', { version }), {
      id: TOAST_ID,
      description: t('app.orvelUpdate.body'),
      duration: 20_000,
      action: {
        label: t('app.orvelUpdate.open'),
        onClick: () => {
          dismiss();
          void openExternalUrl(latest.url);
        },
      },
      cancel: { label: t('app.orvelUpdate.dismiss'), onClick: dismiss },
      onDismiss: dismiss,
      onAutoClose: dismiss,
    });
  }, [latest, t]);

  return null;
}
