// The settings page over the current area, opened at a place in the model settings.
import * as Dialog from '@radix-ui/react-dialog';
import { Suspense, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';

export function SettingsDialog({ open, onClose, children }: { open: boolean; onClose: () => void; children: ReactNode }) {
  const { t } = useTranslation();
  return (
    <Dialog.Root open={open} onOpenChange={(next) => (next ? undefined : onClose())}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/50" />
        <Dialog.Content
          className="fixed inset-4 z-50 mx-auto flex max-w-4xl flex-col overflow-hidden rounded-xl border border-[hsl(var(--border))] bg-[hsl(var(--background))] text-[hsl(var(--foreground))] shadow-2xl"
          data-testid="settings-dialog"
          aria-describedby={undefined}
          // Focus goes back to the remembered element by the shell, not by the dialog.
          onCloseAutoFocus={(event) => event.preventDefault()}
        >
          <div className="flex items-center justify-between border-b border-[hsl(var(--border))] px-4 py-3">
            <Dialog.Title className="text-base font-semibold">{t('providerErrors.settingsTitle')}</Dialog.Title>
            <Dialog.Close className="rounded-md px-2 py-1 text-sm hover:bg-[hsl(var(--accent))]">{t('common.actions.close')}</Dialog.Close>
          </div>
          <div className="flex min-h-0 flex-1 flex-col overflow-y-auto">
            <Suspense fallback={null}>{children}</Suspense>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
