// The drafts drawer: the local scan's controls and the candidates waiting for the user's word.
import * as Dialog from '@radix-ui/react-dialog';
import { Loader2, X } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import type { PalluEntry, ScanStatus } from './api';
import { EntryCard } from './EntryCard';
import { useFormat } from './format';

export type ScanCall = 'findings' | 'history' | 'pause';
export type DraftAction = 'dismiss' | 'later' | 'editKeep' | 'keep';

export interface DraftsDrawerProps {
  open: boolean;
  onClose: () => void;
  status: ScanStatus | null;
  writable: boolean;
  drafts: PalluEntry[];
  personaName: string;
  busyId: string | null;
  scanRunning: ScanCall | null;
  onScan: (call: ScanCall) => void;
  onDraft: (action: DraftAction, entry: PalluEntry) => void;
  onOpenSource: (entry: PalluEntry) => void;
}

const BUTTON = 'inline-flex items-center gap-2 rounded border border-[hsl(var(--border))] px-2 py-1 text-xs hover:bg-[hsl(var(--accent))] disabled:opacity-50';

export function DraftsDrawer(props: DraftsDrawerProps) {
  const { open, onClose, status, writable, drafts, personaName, busyId, scanRunning, onScan, onDraft, onOpenSource } = props;
  const { t } = useTranslation();
  const { number } = useFormat();
  const backfill = status?.backfill;
  const resumable = backfill?.state === 'paused' || backfill?.state === 'running';
  const target = backfill?.target_message_id ?? 0;

  const scanButton = (call: ScanCall, label: string) => (
    <button type="button" className={BUTTON} disabled={scanRunning !== null} onClick={() => onScan(call)}>
      {scanRunning === call ? <Loader2 className="h-3 w-3 animate-spin" aria-hidden /> : null}
      {label}
    </button>
  );

  return (
    <Dialog.Root open={open} onOpenChange={(next) => !next && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/30" />
        <Dialog.Content
          className="fixed inset-y-0 right-0 z-50 flex w-[min(28rem,100vw)] flex-col gap-3 overflow-y-auto border-l border-[hsl(var(--border))] bg-[hsl(var(--background))] p-4 text-[hsl(var(--foreground))] shadow-xl"
          data-testid="pallu-drafts"
        >
          <div className="flex items-start justify-between gap-2">
            <div>
              <Dialog.Title className="text-lg font-semibold">{t('shell.pallu.drawer.title')}</Dialog.Title>
              <Dialog.Description className="text-sm text-[hsl(var(--muted-foreground))]">{t('shell.pallu.drawer.description')}</Dialog.Description>
            </div>
            <Dialog.Close className="rounded p-1 hover:bg-[hsl(var(--accent))]" aria-label={t('shell.pallu.drawer.close')}>
              <X className="h-4 w-4" aria-hidden />
            </Dialog.Close>
          </div>

          <section className="flex flex-col gap-2 rounded-lg border border-[hsl(var(--border))] p-3 text-xs" data-testid="pallu-scan">
            {writable ? (
              <div className="flex flex-wrap gap-2">
                {scanButton('findings', t('shell.pallu.drawer.scanFindings'))}
                {scanButton('history', t(resumable ? 'shell.pallu.drawer.resumeHistory' : 'shell.pallu.drawer.checkHistory'))}
                {backfill?.state === 'running' ? scanButton('pause', t('shell.pallu.drawer.pauseHistory')) : null}
              </div>
            ) : null}
            {status ? (
              <>
                <p>{t(status.live.initialized ? 'shell.pallu.drawer.liveReady' : 'shell.pallu.drawer.liveNotReady')}</p>
                <p data-testid="pallu-backfill">{t(`shell.pallu.drawer.backfill.${status.backfill.state}`)}</p>
                {resumable && target > 0 ? (
                  <p className="text-[hsl(var(--muted-foreground))]">
                    {t('shell.pallu.drawer.cursor', { formattedCursor: number(status.backfill.through_message_id), formattedTarget: number(target) })}
                  </p>
                ) : null}
              </>
            ) : null}
          </section>

          {drafts.length === 0 ? (
            <div className="rounded-lg border border-dashed border-[hsl(var(--border))] p-4 text-center text-sm">
              <p className="font-medium">{t('shell.pallu.drawer.empty.title')}</p>
              <p className="text-[hsl(var(--muted-foreground))]">{t('shell.pallu.drawer.empty.body')}</p>
            </div>
          ) : (
            <ul className="flex flex-col gap-3">
              {drafts.map((draft) => {
                const busy = busyId === draft.id;
                return (
                  <li key={draft.id} className="flex flex-col gap-1" data-testid="pallu-draft" data-id={draft.id}>
                    <p className="text-xs text-[hsl(var(--muted-foreground))]">
                      {draft.proposed_by === 'companion'
                        ? t('shell.pallu.drawer.origin.companion', { personaName })
                        : t(`shell.pallu.drawer.origin.${draft.proposed_by === 'extractor' || draft.proposed_by === 'import' ? draft.proposed_by : 'user'}`)}
                    </p>
                    <EntryCard entry={draft} personaName={personaName} writable={writable} preview busy={busy} onOpenSource={onOpenSource} />
                    {writable ? (
                      <div className="flex flex-wrap gap-2">
                        <button type="button" className={BUTTON} disabled={busy} onClick={() => onDraft('dismiss', draft)}>
                          {t('shell.pallu.drawer.dismiss')}
                        </button>
                        <button type="button" className={BUTTON} disabled={busy} onClick={() => onDraft('later', draft)}>
                          {t('shell.pallu.drawer.later')}
                        </button>
                        <button type="button" className={BUTTON} disabled={busy} onClick={() => onDraft('editKeep', draft)}>
                          {t('shell.pallu.drawer.editKeep')}
                        </button>
                        <button
                          type="button"
                          className={`${BUTTON} bg-[hsl(var(--primary))] text-[hsl(var(--primary-foreground))]`}
                          disabled={busy}
                          onClick={() => onDraft('keep', draft)}
                        >
                          {t('shell.pallu.drawer.keep')}
                        </button>
                      </div>
                    ) : null}
                  </li>
                );
              })}
            </ul>
          )}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
