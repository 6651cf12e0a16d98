// The send dialog: choose where a companion message goes, with an editable title (and file name).
import * as Dialog from '@radix-ui/react-dialog';
import { useEffect, useRef, useState, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import type { ChatMessage } from '../../../lib/chat/history';
import { defaultTitle, fileNameFor, previewOf, PresenceSendError, titleMaxFor, type SendTarget } from './sendTo';

export interface PresenceSendDialogProps {
  message: ChatMessage;
  targets: SendTarget[];
  personaName: string;
  onClose: () => void;
}

export function PresenceSendDialog({ message, targets, personaName, onClose }: PresenceSendDialogProps) {
  const { t } = useTranslation();
  const [selected, setSelected] = useState<SendTarget>(targets[0]!);
  const fallback = t('shell.presence.sendTo.defaultTitle', { persona: personaName });
  const [title, setTitle] = useState<string | null>(null);
  const [fileName, setFileName] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [invalid, setInvalid] = useState(false);
  const running = useRef(false);
  const firstTarget = useRef<HTMLButtonElement>(null);

  const max = titleMaxFor(selected.id);
  const shownTitle = title ?? defaultTitle(message.text, fallback, max);
  const shownFileName = fileName ?? fileNameFor(shownTitle);

  useEffect(() => {
    firstTarget.current?.focus();
  }, []);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (running.current) return;
    const request = { message, title: shownTitle.trim(), fileName: shownFileName.trim() || fileNameFor(shownTitle) };
    if (selected.kind === 'forward') {
      onClose();
      void selected.run(request);
      return;
    }
    if (!request.title) {
      setInvalid(true);
      return;
    }
    running.current = true;
    setBusy(true);
    setError(null);
    try {
      const result = (await selected.run(request)) || {};
      running.current = false;
      setBusy(false);
      onClose();
      if (result.existed) toast.info(t('shell.presence.sendTo.toasts.exists'));
      else
        toast.success(t(`shell.presence.sendTo.toasts.created.${selected.id}`), {
          action: result.open ? { label: t('shell.presence.sendTo.open'), onClick: result.open } : undefined,
        });
    } catch (cause) {
      running.current = false;
      setBusy(false);
      setError(cause instanceof PresenceSendError ? cause.i18nKey : 'shell.presence.sendTo.errors.generic');
    }
  };

  return (
    <Dialog.Root open onOpenChange={(open) => !open && !running.current && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/40" />
        <Dialog.Content
          className="fixed left-1/2 top-1/2 z-50 flex w-[min(34rem,94vw)] -translate-x-1/2 -translate-y-1/2 flex-col gap-3 rounded-xl border border-[hsl(var(--border))] bg-[hsl(var(--popover))] p-5 text-[hsl(var(--popover-foreground))] shadow-xl"
          data-testid="send-dialog"
          onOpenAutoFocus={(event) => event.preventDefault()}
        >
          <Dialog.Title className="text-lg font-semibold">{t('shell.presence.sendTo.title')}</Dialog.Title>
          <Dialog.Description className="max-h-32 overflow-hidden whitespace-pre-wrap rounded bg-[hsl(var(--muted))] p-2 text-xs" data-testid="send-preview">
            {previewOf(message.text)}
          </Dialog.Description>
          <form className="flex flex-col gap-3" onSubmit={submit}>
            <div role="radiogroup" aria-label={t('shell.presence.sendTo.targetsLabel')} className="grid grid-cols-2 gap-2">
              {targets.map((target, index) => (
                <button
                  key={target.id}
                  ref={index === 0 ? firstTarget : undefined}
                  type="button"
                  role="radio"
                  aria-checked={selected.id === target.id}
                  data-target={target.id}
                  className={`flex flex-col rounded border px-3 py-2 text-left text-sm ${selected.id === target.id ? 'border-[hsl(var(--primary))] bg-[hsl(var(--primary)/0.12)]' : 'border-[hsl(var(--border))]'}`}
                  onClick={() => {
                    setSelected(target);
                    setError(null);
                    setInvalid(false);
                  }}
                >
                  <span className="font-medium">{target.label}</span>
                  <span className="text-xs text-[hsl(var(--muted-foreground))]">{t(`shell.presence.sendTo.kinds.${target.kind}`)}</span>
                </button>
              ))}
            </div>
            <label className="flex flex-col gap-1 text-sm">
              {t('shell.presence.sendTo.titleLabel')}
              <input
                className="rounded border border-[hsl(var(--border))] bg-[hsl(var(--background))] px-2 py-1"
                value={shownTitle}
                maxLength={max}
                aria-invalid={invalid || undefined}
                onChange={(event) => {
                  setTitle(event.target.value);
                  setInvalid(false);
                }}
              />
            </label>
            {selected.id === 'vault' ? (
              <label className="flex flex-col gap-1 text-sm">
                {t('shell.presence.sendTo.fileNameLabel')}
                <input
                  className="rounded border border-[hsl(var(--border))] bg-[hsl(var(--background))] px-2 py-1"
                  value={shownFileName}
                  onChange={(event) => setFileName(event.target.value)}
                />
              </label>
            ) : null}
            {error ? (
              <p role="alert" className="text-sm text-red-500" data-testid="send-error">
                {t(error)}
              </p>
            ) : null}
            {busy ? (
              <p role="status" className="sr-only">
                {t('shell.presence.sendTo.busy')}
              </p>
            ) : null}
            <div className="flex justify-end gap-2">
              <button type="button" className="rounded border px-3 py-1 text-sm" disabled={busy} onClick={onClose}>
                {t('common.actions.cancel')}
              </button>
              <button
                type="submit"
                className="rounded bg-[hsl(var(--primary))] px-3 py-1 text-sm text-[hsl(var(--primary-foreground))]"
                aria-busy={busy || undefined}
              >
                {t(`shell.presence.sendTo.verbs.${selected.id}`)}
              </button>
            </div>
          </form>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
