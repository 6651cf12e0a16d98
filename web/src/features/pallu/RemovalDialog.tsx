// Removing a moment: shows the scope the service checked and confirms with its receipt.
import * as AlertDialog from '@radix-ui/react-alert-dialog';
import { Loader2 } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import type { PalluEntry, RemovalReceipt } from './api';
import { useFormat } from './format';
import { countLabelKey } from './timeline';

export interface RemovalDialogProps {
  removal: { entry: PalluEntry; receipt: RemovalReceipt } | null;
  removing: boolean;
  onConfirm: () => void;
  onClose: () => void;
}

export function RemovalDialog({ removal, removing, onConfirm, onClose }: RemovalDialogProps) {
  const { t } = useTranslation();
  const { number } = useFormat();
  const counts = Object.entries(removal?.receipt.counts ?? {});
  return (
    <AlertDialog.Root open={removal !== null} onOpenChange={(open) => !open && !removing && onClose()}>
      <AlertDialog.Portal>
        <AlertDialog.Overlay className="fixed inset-0 z-40 bg-black/40" />
        <AlertDialog.Content
          className="fixed left-1/2 top-1/2 z-50 flex w-[min(30rem,94vw)] -translate-x-1/2 -translate-y-1/2 flex-col gap-3 rounded-xl border border-[hsl(var(--border))] bg-[hsl(var(--popover))] p-5 text-sm text-[hsl(var(--popover-foreground))] shadow-xl"
          data-testid="pallu-removal"
          onEscapeKeyDown={(event) => removing && event.preventDefault()}
        >
          <AlertDialog.Title className="text-lg font-semibold">{t('shell.pallu.removal.title')}</AlertDialog.Title>
          <AlertDialog.Description asChild>
            <div className="flex flex-col gap-2">
              <p>{t('shell.pallu.removal.checked')}</p>
              <p>{t('shell.pallu.removal.scope')}</p>
            </div>
          </AlertDialog.Description>
          {removal ? <p className="font-semibold">{removal.entry.title}</p> : null}
          {counts.length ? (
            <dl className="grid grid-cols-[1fr_auto] gap-x-4 gap-y-1 rounded bg-[hsl(var(--muted))] p-2" data-testid="pallu-removal-counts">
              {counts.map(([key, value]) => (
                <div key={key} className="contents">
                  <dt>{t(countLabelKey(key))}</dt>
                  <dd className="text-right tabular-nums">{number(value)}</dd>
                </div>
              ))}
            </dl>
          ) : null}
          <div className="flex justify-end gap-2">
            <AlertDialog.Cancel className="rounded border px-3 py-1 disabled:opacity-60" disabled={removing}>
              {t('shell.pallu.removal.cancel')}
            </AlertDialog.Cancel>
            <button
              type="button"
              className="inline-flex items-center gap-2 rounded bg-red-600 px-3 py-1 text-white disabled:opacity-70"
              disabled={removing}
              aria-busy={removing || undefined}
              onClick={onConfirm}
            >
              {removing ? <Loader2 className="h-4 w-4 animate-spin" aria-hidden /> : null}
              {t('shell.pallu.removal.confirm')}
            </button>
          </div>
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}
