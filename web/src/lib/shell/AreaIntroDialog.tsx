// The one-time introduction of an area, shown until it has been closed once.
import * as Dialog from '@radix-ui/react-dialog';
import { useCallback, useMemo, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { AreaIntroContext, type AreaIntroHandle } from './areaIntro';
import { INTRO_SEEN_PREFIX } from './areas';

function seen(areaKey: string): boolean {
  try {
    return window.localStorage.getItem(`${INTRO_SEEN_PREFIX}${areaKey}`) === '1';
  } catch {
    return false;
  }
}

export function useAreaIntro(areaKey: string) {
  const [open, setOpenState] = useState(() => !seen(areaKey));
  const setOpen = useCallback(
    (next: boolean) => {
      setOpenState(next);
      if (!next) {
        try {
          window.localStorage.setItem(`${INTRO_SEEN_PREFIX}${areaKey}`, '1');
        } catch {
          // Shown again next time.
        }
      }
    },
    [areaKey],
  );
  const show = useCallback(() => setOpenState(true), []);
  return { open, setOpen, show };
}

export function AreaIntro({ areaKey, areaLabel, children }: { areaKey: string; areaLabel: string; children: ReactNode }) {
  const { t } = useTranslation();
  const { open, setOpen, show } = useAreaIntro(areaKey);
  const handle = useMemo<AreaIntroHandle>(() => ({ show, title: t('shell.areaIntro.info', { area: areaLabel }) }), [show, t, areaLabel]);
  const base = `shell.areaIntro.areas.${areaKey}`;
  return (
    <AreaIntroContext.Provider value={handle}>
      {children}
      <Dialog.Root open={open} onOpenChange={setOpen}>
        <Dialog.Portal>
          <Dialog.Overlay className="fixed inset-0 z-40 bg-black/40" />
          <Dialog.Content
            className="fixed left-1/2 top-1/2 z-50 flex w-[min(32rem,92vw)] -translate-x-1/2 -translate-y-1/2 flex-col gap-4 rounded-xl border border-[hsl(var(--border))] bg-[hsl(var(--popover))] p-5 text-[hsl(var(--popover-foreground))] shadow-xl"
            data-testid="area-intro"
          >
            <Dialog.Title className="text-lg font-semibold">{t('shell.areaIntro.title', { area: areaLabel })}</Dialog.Title>
            <Dialog.Description className="text-sm text-[hsl(var(--muted-foreground))]">
              {t('shell.areaIntro.description', { area: areaLabel })}
            </Dialog.Description>
            {(['purpose', 'action', 'data'] as const).map((part) => (
              <section key={part}>
                <h3 className="text-sm font-semibold">{t(`shell.areaIntro.${part}Title`)}</h3>
                <p className="text-sm">{t(`${base}.${part}`, { defaultValue: '' })}</p>
              </section>
            ))}
            <Dialog.Close className="self-end rounded-md bg-[hsl(var(--primary))] px-4 py-1.5 text-sm text-[hsl(var(--primary-foreground))]">
              {t('common.actions.understood')}
            </Dialog.Close>
          </Dialog.Content>
        </Dialog.Portal>
      </Dialog.Root>
    </AreaIntroContext.Provider>
  );
}
