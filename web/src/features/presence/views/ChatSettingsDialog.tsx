// The chat's own settings: web access for the companion and whether the thread follows new messages.
import * as Dialog from '@radix-ui/react-dialog';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { apiGet, apiPatch } from '../../../lib/service/client';

export const AUTO_SCROLL_KEY = 'qel.presence.auto-scroll';

export function readAutoScroll(): boolean {
  try {
    return window.localStorage.getItem(AUTO_SCROLL_KEY) !== 'false';
  } catch {
    return true;
  }
}

interface ChatSettings {
  presence_web_access_enabled?: boolean;
  tavily_api_key?: string | null;
  _secret_sources?: Record<string, string>;
}

export function ChatSettingsDialog({ onClose, openGlobalSettings }: { onClose: (autoScroll?: boolean) => void; openGlobalSettings?: () => void }) {
  const { t } = useTranslation();
  const [loaded, setLoaded] = useState<ChatSettings | null>(null);
  const [failed, setFailed] = useState(false);
  const [web, setWeb] = useState(false);
  const [follow, setFollow] = useState(readAutoScroll);
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    apiGet<ChatSettings>('/settings').then(
      (settings) => {
        setLoaded(settings);
        setWeb(Boolean(settings.presence_web_access_enabled));
      },
      () => setFailed(true),
    );
  }, []);

  const keySet = Boolean(loaded?.tavily_api_key) || (loaded?._secret_sources?.tavily_api_key ?? 'none') !== 'none';

  const save = async () => {
    setSaving(true);
    try {
      if (loaded && web !== Boolean(loaded.presence_web_access_enabled)) {
        await apiPatch('/settings', { presence_web_access_enabled: web });
        toast.success(t(web ? 'presence.settings.webOn' : 'presence.settings.webOff'));
      }
      const followBefore = readAutoScroll();
      if (follow !== followBefore) {
        try {
          window.localStorage.setItem(AUTO_SCROLL_KEY, follow ? 'true' : 'false');
        } catch {
          // Kept for this visit only.
        }
        toast.success(t(follow ? 'presence.settings.scrollOn' : 'presence.settings.scrollOff'));
        onClose(follow);
        return;
      }
      onClose();
    } catch {
      toast.error(t('presence.settings.saveFailed'));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Dialog.Root open onOpenChange={(open) => !open && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/40" />
        <Dialog.Content
          className="fixed left-1/2 top-1/2 z-50 flex w-[min(28rem,92vw)] -translate-x-1/2 -translate-y-1/2 flex-col gap-3 rounded-xl border border-[hsl(var(--border))] bg-[hsl(var(--popover))] p-5 text-[hsl(var(--popover-foreground))] shadow-xl"
          data-testid="chat-settings"
        >
          <Dialog.Title className="text-lg font-semibold">{t('presence.settings.title')}</Dialog.Title>
          <Dialog.Description className="sr-only">{t('presence.settings.title')}</Dialog.Description>
          {failed ? (
            <p role="alert" className="text-sm text-red-500">
              {t('presence.settings.loadFailed')}
            </p>
          ) : null}
          <label className="flex items-center justify-between gap-2 text-sm">
            {t('presence.settings.webAccess')}
            <input type="checkbox" checked={web} disabled={!loaded} onChange={(e) => setWeb(e.target.checked)} />
          </label>
          {loaded ? (
            <p className="text-xs text-[hsl(var(--muted-foreground))]">
              {t('presence.settings.searchKey')}: {t(keySet ? 'presence.settings.keyConnected' : 'presence.settings.keyMissing')}
            </p>
          ) : null}
          {loaded && web && !keySet ? (
            <p className="text-xs text-amber-600">
              {t('presence.settings.keyWarning')}{' '}
              {openGlobalSettings ? (
                <button type="button" className="underline" onClick={openGlobalSettings}>
                  {t('presence.settings.openSettings')}
                </button>
              ) : null}
            </p>
          ) : null}
          <label className="flex items-center justify-between gap-2 text-sm">
            {t('presence.settings.autoScroll')}
            <input type="checkbox" checked={follow} onChange={(e) => setFollow(e.target.checked)} />
          </label>
          <div className="flex justify-end gap-2">
            <button type="button" className="rounded border px-3 py-1 text-sm" onClick={() => onClose()}>
              {t('common.actions.cancel')}
            </button>
            <button
              type="button"
              className="rounded bg-[hsl(var(--primary))] px-3 py-1 text-sm text-[hsl(var(--primary-foreground))]"
              disabled={saving}
              onClick={() => void save()}
            >
              {t('presence.settings.save')}
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
