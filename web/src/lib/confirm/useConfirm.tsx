// The one confirmation dialog for destructive or irreversible actions.
import * as AlertDialog from '@radix-ui/react-alert-dialog';
import { useCallback, useEffect, useRef, useState, type ReactElement } from 'react';
import { useTranslation } from 'react-i18next';

export interface ConfirmOptions {
  destructive?: boolean;
  confirmLabel?: string;
}

interface ConfirmRequest {
  message: string;
  destructive: boolean;
  confirmLabel?: string;
}

export function useConfirm(): {
  confirm: (message: string, options?: ConfirmOptions) => Promise<boolean>;
  confirmDialog: ReactElement;
} {
  const { t } = useTranslation();
  const [request, setRequest] = useState<ConfirmRequest | null>(null);
  const [open, setOpen] = useState(false);
  const pending = useRef<((answer: boolean) => void) | null>(null);
  const lastAnswer = useRef(false);
  const opener = useRef<HTMLElement | null>(null);

  const settle = useCallback((answer: boolean) => {
    const resolve = pending.current;
    if (!resolve) return;
    pending.current = null;
    lastAnswer.current = answer;
    setOpen(false);
    resolve(answer);
  }, []);

  const confirm = useCallback((message: string, options: ConfirmOptions = {}) => {
    pending.current?.(false);
    if (!pending.current && document.activeElement instanceof HTMLElement) opener.current = document.activeElement;
    return new Promise<boolean>((resolve) => {
      pending.current = resolve;
      setRequest({ message, destructive: options.destructive ?? true, confirmLabel: options.confirmLabel });
      setOpen(true);
    });
  }, []);

  // A screen that goes away answers its open question with false.
  useEffect(
    () => () => {
      pending.current?.(false);
      pending.current = null;
    },
    [],
  );

  const confirmDialog = (
    <AlertDialog.Root open={open} onOpenChange={(next) => !next && settle(false)}>
      <AlertDialog.Portal>
        <AlertDialog.Overlay className="fixed inset-0 z-50 bg-black/50" onClick={() => settle(false)} />
        <AlertDialog.Content
          className="fixed left-1/2 top-1/2 z-50 w-[min(28rem,calc(100vw-2rem))] -translate-x-1/2 -translate-y-1/2 rounded-xl bg-surface p-6 text-fg shadow-xl"
          onCloseAutoFocus={(event) => {
            // After a confirmed action the opener may be gone; focus returns only after "no".
            event.preventDefault();
            if (!lastAnswer.current && opener.current?.isConnected) opener.current.focus();
            opener.current = null;
          }}
        >
          <AlertDialog.Title className="text-lg font-semibold">{t('common.confirmDialog.title')}</AlertDialog.Title>
          <AlertDialog.Description className="mt-2 whitespace-pre-line text-sm opacity-80">{request?.message}</AlertDialog.Description>
          <div className="mt-6 flex justify-end gap-2">
            <AlertDialog.Cancel className="rounded-md px-4 py-2 text-sm ring-1 ring-current/20">{t('common.actions.cancel')}</AlertDialog.Cancel>
            <AlertDialog.Action
              className={`rounded-md px-4 py-2 text-sm font-medium text-white ${request?.destructive === false ? 'bg-accent' : 'bg-red-600'}`}
              data-destructive={request?.destructive === false ? 'false' : 'true'}
              onClick={() => settle(true)}
            >
              {request?.confirmLabel ?? t('common.actions.confirm')}
            </AlertDialog.Action>
          </div>
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );

  return { confirm, confirmDialog };
}
