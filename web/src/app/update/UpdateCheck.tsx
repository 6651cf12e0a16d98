// Shows a notice once per newer version of the application.
import { useQuery } from '@tanstack/react-query';
import { useEffect, useMemo } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { fetchUpdateCheck, openExternalUrl } from '../../lib/service';
import { useAuth } from '../../lib/auth/authContext';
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

/** The release an answer announces; null for any answer without a text version and address. */
export function announcedRelease(answer: unknown): { version: string; url: string } | null {
  if (typeof answer !== 'object' || answer === null) return null;
  const latest: unknown = (answer as { latest?: unknown }).latest;
  if (typeof latest !== 'object' || latest === null) return null;
  const { version, url } = latest as { version?: unknown; url?: unknown };
  return typeof version === 'string' && typeof url === 'string' ? { version, url } : null;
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
  const latest = useMemo(() => announcedRelease(data), [data]);

  useEffect(() => {
    if (!latest) return;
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
