// The "Desktop-Chibi" choice of the settings page: saves the mode, then makes the native side follow the
// stored setting and tells the shell root about it.
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useAuth } from '../../lib/auth/authContext';
import { isDesktopCompanionSurface as surfaceFlag, isDesktopShell } from '../../lib/desktop';
import { apiGet, apiPatch } from '../../lib/service';
import {
  applyDesktopCompanionPolicy,
  emitDesktopCompanionCanonicalPolicy,
  normalizeDesktopCompanionMode,
  probeDesktopCompanionSupport,
  reapplyCanonicalDesktopCompanionPolicy,
  supportsDesktopCompanionEdition,
  SYNC_DISCARDED,
  type DesktopCompanionMode,
} from './module';

const supportCache = new Map<string, Promise<boolean>>();

function cachedSupport(key: string): Promise<boolean> {
  let pending = supportCache.get(key);
  if (!pending) {
    pending = probeDesktopCompanionSupport();
    supportCache.set(key, pending);
  }
  return pending;
}

const OPTIONS: Array<[DesktopCompanionMode, string]> = [
  ['off', 'settings.personal.desktopCompanion.options.off'],
  ['when_hidden', 'settings.personal.desktopCompanion.options.whenHidden'],
  ['always', 'settings.personal.desktopCompanion.options.always'],
];

export function DesktopCompanionSetting() {
  const { t } = useTranslation();
  const { user } = useAuth();
  const key = user && isDesktopShell() && !surfaceFlag() && supportsDesktopCompanionEdition(user.edition) ? `${user.id}:${user.edition}` : null;
  const [supported, setSupported] = useState(false);
  const [mode, setMode] = useState<DesktopCompanionMode>('off');
  const [message, setMessage] = useState<{ kind: 'error' | 'info'; text: string } | null>(null);
  const change = useRef(0);

  useEffect(() => {
    if (!key) return;
    let current = true;
    void cachedSupport(key).then((ok) => current && setSupported(ok));
    void apiGet<Record<string, unknown>>('/settings').then(
      (settings) => current && setMode(normalizeDesktopCompanionMode(settings.desktop_companion_mode)),
      () => {},
    );
    return () => {
      current = false;
      change.current += 1;
    };
  }, [key]);

  if (!key || !supported) return null;

  const onChange = async (value: DesktopCompanionMode) => {
    const number = ++change.current;
    const live = () => number === change.current;
    setMessage(null);
    try {
      await apiPatch('/settings', { desktop_companion_mode: value });
    } catch {
      if (live()) setMessage({ kind: 'error', text: t('settings.personal.errors.desktopCompanion') });
      return;
    }
    if (!live()) return;
    setMode(value);
    const read = async () => {
      if (!live()) throw new Error(SYNC_DISCARDED);
      return apiGet('/settings');
    };
    const resync = async () => {
      const { policy } = await reapplyCanonicalDesktopCompanionPolicy(read, user?.edition);
      if (live()) emitDesktopCompanionCanonicalPolicy(policy);
    };
    try {
      await resync();
    } catch {
      try {
        await resync();
        if (live()) setMessage({ kind: 'info', text: t('settings.personal.desktopCompanion.resynced') });
      } catch {
        if (!live()) return;
        await applyDesktopCompanionPolicy('off', false).catch(() => {});
        setMessage({ kind: 'error', text: t('settings.personal.errors.nativeDesktop') });
      }
    }
  };

  return (
    <section
      className="flex flex-col gap-2 rounded-xl border border-[hsl(var(--border))] bg-[hsl(var(--card))] p-4"
      aria-label={t('settings.personal.desktopCompanion.title')}
    >
      <h2 className="text-base font-semibold">{t('settings.personal.desktopCompanion.title')}</h2>
      <p className="text-sm text-[hsl(var(--muted-foreground))]">{t('settings.personal.desktopCompanion.help')}</p>
      <select
        aria-label={t('settings.personal.desktopCompanion.title')}
        className="w-fit rounded-md border border-[hsl(var(--border))] bg-transparent px-2 py-1 text-sm"
        value={mode}
        onChange={(event) => void onChange(normalizeDesktopCompanionMode(event.target.value))}
      >
        {OPTIONS.map(([value, label]) => (
          <option key={value} value={value}>
            {t(label)}
          </option>
        ))}
      </select>
      {message && (
        <p role={message.kind === 'error' ? 'alert' : 'status'} className="text-sm">
          {message.text}
        </p>
      )}
    </section>
  );
}
