// The installed companions: choosing one switches to it, and a signed package file is imported
// through a preview that the user confirms.
import * as Dialog from '@radix-ui/react-dialog';
import { Check } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { hasNativeBridge } from '../../../lib/desktop';
import { useConfirm } from '../../../lib/confirm/useConfirm';
import { onPresenceTurnStatusChanged, presenceTurnStatus } from '../../../lib/native/presenceTurn';
import { apiGet } from '../../../lib/service';
import { openExternalUrl } from '../../../lib/service/links';
import { Button } from '../../../lib/ui/button';
import { cn } from '../../../lib/ui/cn';
import { confirmCompanionImport, damagedCompanions, discardCompanionPreview, pickCompanion, removeDamagedCompanion } from './importCommands';
import {
  companionEntries,
  companionImportErrorCode,
  previewStatus,
  previewTagline,
  sizeText,
  withDamage,
  type CompanionEntry,
  type CompanionPreview,
  type ImportErrorCode,
  type InstalledCompanion,
} from './importRules';

/** The maker's catalogue of further companions, opened in the default browser. */
export const COMPANION_CATALOGUE_URL = 'https://orvel.app/companions';

const K = 'settings.personal.companion.';

export interface SelectableCompanion {
  id: string;
  name: string;
}

export interface CompanionSectionProps {
  currentId: string;
  onSelect: (companion: SelectableCompanion) => Promise<void>;
  /** The companion whose switch is running anywhere in the page, or null. */
  switching: SelectableCompanion | null;
}

type Phase = 'idle' | 'picking' | 'preview' | 'installing' | 'success' | 'error';
type TurnState = 'checking' | 'idle' | 'busy';

interface Success {
  result: InstalledCompanion;
  previewName: string;
  replaced: string | null;
}

function useCompanionList(language: 'de' | 'en', reloads: number) {
  const [list, setList] = useState<{ entries: CompanionEntry[]; loading: boolean; failed: boolean }>({ entries: [], loading: true, failed: false });
  useEffect(() => {
    let live = true;
    setList((current) => ({ ...current, loading: true, failed: false }));
    apiGet<unknown>('/api/companions', { locale: language })
      .then((answer) => live && setList({ entries: companionEntries(answer), loading: false, failed: false }))
      .catch(() => live && setList({ entries: [], loading: false, failed: true }));
    return () => {
      live = false;
    };
  }, [language, reloads]);
  return list;
}

/** The damaged companions of the user's store, read with every load of the list. */
function useDamaged(native: boolean, reloads: number) {
  const [damaged, setDamaged] = useState<string[]>([]);
  useEffect(() => {
    let live = true;
    if (!native) return;
    damagedCompanions()
      .then((ids) => live && setDamaged(ids))
      .catch(() => live && setDamaged([]));
    return () => {
      live = false;
    };
  }, [native, reloads]);
  return damaged;
}

function useTurnState(): TurnState {
  const [state, setState] = useState<TurnState>('checking');
  useEffect(() => {
    let live = true;
    let newest = 0;
    const query = () => {
      const mine = ++newest;
      presenceTurnStatus()
        .then((status) => live && mine === newest && setState(status.state === 'active' || status.state === 'uncertain' ? 'busy' : 'idle'))
        .catch(() => live && mine === newest && setState('busy'));
    };
    query();
    let stop: (() => void) | null = null;
    onPresenceTurnStatusChanged(query)
      .then((unlisten) => {
        if (live) stop = unlisten;
        else unlisten();
      })
      .catch(() => live && setState('busy'));
    return () => {
      live = false;
      stop?.();
    };
  }, []);
  return state;
}

export function CompanionSection({ currentId, onSelect, switching }: CompanionSectionProps) {
  const { t, i18n } = useTranslation();
  const language = i18n.resolvedLanguage === 'de' ? 'de' : 'en';
  const native = hasNativeBridge();
  const [reloads, setReloads] = useState(0);
  const loaded = useCompanionList(language, reloads);
  const damaged = useDamaged(native, reloads);
  const list = { ...loaded, entries: withDamage(loaded.entries, damaged) };
  const turn = useTurnState();
  const { confirm, confirmDialog } = useConfirm();

  const [phase, setPhase] = useState<Phase>('idle');
  const [preview, setPreview] = useState<CompanionPreview | null>(null);
  const [success, setSuccess] = useState<Success | null>(null);
  const [errorKind, setErrorKind] = useState<'import' | 'switch' | 'remove'>('import');
  const [errorCode, setErrorCode] = useState<ImportErrorCode>('install_failed');
  const importButton = useRef<HTMLButtonElement>(null);
  const errorTitle = useRef<HTMLHeadingElement>(null);
  const focusImport = useRef(false);

  useEffect(() => {
    // After the dialog has let go of the focus.
    const timer = setTimeout(() => {
      if (phase === 'error') errorTitle.current?.focus();
      else if (phase === 'idle' && focusImport.current) {
        focusImport.current = false;
        importButton.current?.focus();
      }
    }, 0);
    return () => clearTimeout(timer);
  }, [phase]);

  const busyImporting = phase === 'picking' || phase === 'installing';
  const anySwitch = switching !== null;
  const toIdle = () => {
    focusImport.current = true;
    setPhase('idle');
  };

  const select = useCallback(
    async (entry: CompanionEntry, ask: boolean) => {
      if (entry.id === currentId || !entry.available || turn !== 'idle') return;
      if (ask) {
        const yes = await confirm(t(`${K}switchConfirm`, { companionName: entry.name }), {
          confirmLabel: t(`${K}switchConfirmAction`),
          destructive: false,
        });
        if (!yes) return;
      }
      try {
        await onSelect({ id: entry.id, name: entry.name });
      } catch (failure) {
        setErrorKind('switch');
        setErrorCode(companionImportErrorCode(failure));
        setPhase('error');
      }
    },
    [confirm, currentId, onSelect, t, turn],
  );

  const startImport = async () => {
    setErrorKind('import');
    setErrorCode('install_failed');
    setSuccess(null);
    setPreview(null);
    setPhase('picking');
    try {
      const picked = await pickCompanion();
      if (!picked) return toIdle();
      setPreview(picked);
      setPhase('preview');
    } catch (failure) {
      setErrorCode(companionImportErrorCode(failure));
      setPhase('error');
    }
  };

  const confirmImport = async () => {
    if (!preview || phase !== 'preview') return;
    const staged = preview;
    setPhase('installing');
    try {
      const result = await confirmCompanionImport(staged.handle);
      setReloads((n) => n + 1);
      setSuccess({ result, previewName: staged.name || staged.companionId, replaced: staged.upgradeFromVersion });
      setPreview(null);
      setPhase('success');
    } catch (failure) {
      void discardCompanionPreview(staged.handle).catch(() => {});
      setErrorCode(companionImportErrorCode(failure));
      setPreview(null);
      setPhase('error');
    }
  };

  const dropPreview = () => {
    if (phase !== 'preview' || !preview) return;
    const staged = preview;
    setPreview(null);
    toIdle();
    void discardCompanionPreview(staged.handle).catch(() => {});
  };

  const later = () => {
    setPreview(null);
    setSuccess(null);
    toIdle();
  };

  const removeDamaged = async (companionId: string, companionName: string) => {
    const yes = await confirm(t(`${K}damagedRemoveConfirm`, { companionName }), {
      confirmLabel: t(`${K}damagedRemove`),
      destructive: true,
    });
    if (!yes) return;
    try {
      await removeDamagedCompanion(companionId);
    } catch {
      setErrorKind('remove');
      setPhase('error');
    }
    setReloads((n) => n + 1);
  };

  const openCatalogue = async (event: React.MouseEvent) => {
    event.preventDefault();
    if (!(await openExternalUrl(COMPANION_CATALOGUE_URL))) toast.error(t(`${K}discoverError`));
  };

  const successEntry = success ? list.entries.find((entry) => entry.available && entry.id === success.result.companionId) : undefined;
  const successName = success ? (list.entries.find((entry) => entry.id === success.result.companionId)?.name ?? success.previewName) : '';

  return (
    <div className="flex flex-col gap-4" data-testid="companion-section">
      <div aria-live="polite" className="sr-only">
        {phase === 'picking' ? t(`${K}import.checking`) : phase === 'installing' ? t(`${K}import.installing`) : ''}
      </div>

      {list.loading ? (
        <p role="status" className="text-sm text-[hsl(var(--muted-foreground))]">
          {t(`${K}loading`)}
        </p>
      ) : list.failed ? (
        <p role="alert" className="text-sm text-[hsl(var(--destructive))]">
          {t(`${K}loadError`)}
        </p>
      ) : list.entries.length === 0 ? (
        <p className="text-sm text-[hsl(var(--muted-foreground))]">{t(`${K}empty`)}</p>
      ) : (
        <ul className="grid grid-cols-1 gap-3 sm:grid-cols-2" data-testid="companion-list">
          {list.entries.map((entry) => {
            const current = entry.id === currentId;
            const beingSwitched = switching?.id === entry.id;
            const disabled = !entry.available || busyImporting || anySwitch || turn !== 'idle';
            return (
              <li key={entry.id}>
                <button
                  type="button"
                  data-companion-id={entry.id}
                  aria-label={t(`${K}selectAria`, { companionName: entry.name })}
                  aria-pressed={current}
                  aria-busy={beingSwitched}
                  disabled={disabled}
                  onClick={() => void select(entry, true)}
                  className={cn(
                    'flex h-full w-full gap-3 rounded-lg border border-[hsl(var(--border))] p-3 text-left hover:bg-[hsl(var(--accent))] disabled:cursor-not-allowed disabled:opacity-60',
                    current && 'border-[hsl(var(--primary))] ring-1 ring-[hsl(var(--primary))]',
                  )}
                >
                  {native && entry.portrait ? (
                    <img
                      src={entry.portrait}
                      alt=""
                      className="aspect-[4/7] w-20 shrink-0 self-start rounded-md object-cover"
                      data-testid="companion-portrait"
                    />
                  ) : null}
                  <span className="flex min-w-0 flex-col gap-1">
                    <span className="flex items-center gap-2 font-semibold">
                      {entry.name}
                      {current ? (
                        <>
                          <Check aria-hidden className="size-4 text-[hsl(var(--primary))]" />
                          <span className="sr-only">{t(`${K}active`)}</span>
                        </>
                      ) : null}
                    </span>
                    <span className="text-xs text-[hsl(var(--muted-foreground))]">
                      {t(`${K}source.${entry.source}`)} · {entry.version}
                    </span>
                    {entry.tagline ? <span className="text-sm">{entry.tagline}</span> : null}
                    {entry.voiceSample ? <span className="text-sm italic">„{entry.voiceSample}"</span> : null}
                    <span className="text-xs text-[hsl(var(--muted-foreground))]">{t(`${K}themeCount`, { count: entry.themeCount })}</span>
                    {entry.damaged ? (
                      <span className="text-xs text-[hsl(var(--destructive))]">{t(`${K}damagedLabel`)}</span>
                    ) : !entry.available ? (
                      <span className="text-xs text-[hsl(var(--destructive))]">{t(`${K}unavailable`)}</span>
                    ) : null}
                    {beingSwitched ? <span className="text-xs">{t(`${K}switching`)}</span> : null}
                  </span>
                </button>
              </li>
            );
          })}
        </ul>
      )}

      {native
        ? damaged.map((id) => {
            const companionName = list.entries.find((entry) => entry.id === id)?.name ?? id;
            return (
              <div
                key={id}
                role="alert"
                className="flex flex-col gap-2 rounded-lg border border-[hsl(var(--destructive))] p-3"
                data-testid="companion-damaged"
                data-companion-id={id}
              >
                <p className="text-sm">{t(`${K}damaged`, { companionName })}</p>
                <div className="flex gap-2">
                  <Button size="sm" variant="outline" disabled={busyImporting || anySwitch} onClick={() => void removeDamaged(id, companionName)}>
                    {t(`${K}damagedRemove`)}
                  </Button>
                  <Button size="sm" variant="outline" disabled={busyImporting || anySwitch} onClick={() => void startImport()}>
                    {t(`${K}damagedImport`)}
                  </Button>
                </div>
              </div>
            );
          })
        : null}

      {turn !== 'idle' ? (
        <p role="status" className="text-sm text-[hsl(var(--muted-foreground))]">
          {t(`${K}turnBusy`)}
        </p>
      ) : null}

      {native ? (
        <div className="flex flex-wrap items-center gap-3">
          <Button ref={importButton} variant="outline" disabled={busyImporting || anySwitch} onClick={() => void startImport()}>
            {t(`${K}import.action`)}
          </Button>
          <a href={COMPANION_CATALOGUE_URL} onClick={(event) => void openCatalogue(event)} className="text-sm underline underline-offset-2">
            {t(`${K}discover`)}
            <span className="sr-only"> ({t(`${K}discoverHint`)})</span>
          </a>
        </div>
      ) : null}

      {phase === 'success' && success ? (
        <div role="status" className="flex flex-col gap-2 rounded-lg border border-[hsl(var(--border))] p-3" data-testid="companion-import-success">
          <p className="text-sm">
            {success.result.alreadyInstalled
              ? t(`${K}import.alreadyInstalled`)
              : success.replaced
                ? t(`${K}import.upgradeSuccess`, { companionName: successName, fromVersion: success.replaced, version: success.result.version })
                : t(`${K}import.success`, { companionName: successName })}
          </p>
          <div className="flex gap-2">
            <Button size="sm" disabled={turn !== 'idle' || anySwitch || !successEntry} onClick={() => successEntry && void select(successEntry, false)}>
              {t(`${K}import.switchNow`)}
            </Button>
            <Button size="sm" variant="ghost" onClick={later}>
              {t(`${K}import.later`)}
            </Button>
          </div>
        </div>
      ) : null}

      {phase === 'error' ? (
        <div role="alert" className="flex flex-col gap-2 rounded-lg border border-[hsl(var(--destructive))] p-3" data-testid="companion-error">
          <h3 ref={errorTitle} tabIndex={-1} className="text-sm font-semibold outline-none">
            {errorKind === 'switch' ? t(`${K}switchErrorTitle`) : errorKind === 'remove' ? t(`${K}damagedRemoveError`) : t(`${K}import.errorTitle`)}
          </h3>
          {errorKind === 'remove' ? null : (
            <p className="text-sm">
              {errorKind === 'switch' && errorCode !== 'companion_busy' ? t('settings.personal.errors.companionChange') : t(`${K}import.errors.${errorCode}`)}
            </p>
          )}
          {errorKind === 'import' ? (
            <Button size="sm" variant="outline" className="self-start" disabled={anySwitch} onClick={() => void startImport()}>
              {t(`${K}import.chooseAnother`)}
            </Button>
          ) : null}
        </div>
      ) : null}

      <PreviewDialog
        preview={phase === 'preview' || phase === 'installing' ? preview : null}
        installing={phase === 'installing'}
        entries={list.entries}
        damaged={damaged}
        language={language}
        onConfirm={() => void confirmImport()}
        onDismiss={dropPreview}
      />
      {confirmDialog}
    </div>
  );
}

interface PreviewDialogProps {
  preview: CompanionPreview | null;
  installing: boolean;
  entries: readonly CompanionEntry[];
  damaged: readonly string[];
  language: 'de' | 'en';
  onConfirm: () => void;
  onDismiss: () => void;
}

function PreviewDialog({ preview, installing, entries, damaged, language, onConfirm, onDismiss }: PreviewDialogProps) {
  const { t } = useTranslation();
  if (!preview) return null;
  const status = previewStatus(preview, entries, damaged);
  const companionName = preview.name || preview.companionId;
  const statusText =
    status.key === 'statusUpdate'
      ? t(`${K}import.statusUpdate`, { companionName, fromVersion: status.fromVersion, version: preview.version })
      : status.key === 'statusInstalledOther'
        ? t(`${K}import.statusInstalledOther`, { companionName, installedVersion: status.installedVersion })
        : t(`${K}import.${status.key}`, { companionName });
  const onlyClose = status.key === 'statusInstalled' || status.key === 'statusInstalledOther';
  const tagline = previewTagline(preview, language);
  const count = preview.themes.length;
  const facts = [
    t(`${K}import.byPublisher`, { publisher: preview.publisherName }),
    t(`${K}import.version`, { version: preview.version }),
    t(`${K}import.outfitCount`, { count, formattedCount: count.toLocaleString(language === 'de' ? 'de-DE' : 'en-GB') }),
    sizeText(preview.archiveBytes, language),
  ].join(' · ');
  const holdWhileInstalling = (event: Event) => {
    if (installing) event.preventDefault();
  };
  return (
    <Dialog.Root open onOpenChange={(open) => !open && !installing && onDismiss()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/40" />
        <Dialog.Content
          className="fixed left-1/2 top-1/2 z-50 flex max-h-[90vh] w-[min(420px,92vw)] -translate-x-1/2 -translate-y-1/2 flex-col gap-3 overflow-y-auto rounded-xl border border-[hsl(var(--border))] bg-[hsl(var(--card))] p-5 text-[hsl(var(--card-foreground))] shadow-xl"
          onEscapeKeyDown={holdWhileInstalling}
          onPointerDownOutside={holdWhileInstalling}
          onInteractOutside={holdWhileInstalling}
          onCloseAutoFocus={(event) => event.preventDefault()}
          data-testid="companion-preview"
        >
          <Dialog.Title className="text-lg font-semibold">{t(`${K}import.previewTitle`)}</Dialog.Title>
          <Dialog.Description className="text-sm text-[hsl(var(--muted-foreground))]">{statusText}</Dialog.Description>
          {preview.cardDataUrl ? (
            <img src={preview.cardDataUrl} alt="" className="mx-auto aspect-[4/7] w-40 rounded-md object-cover" data-testid="companion-preview-card" />
          ) : null}
          <p className="text-base font-semibold">{companionName}</p>
          {tagline ? <p className="text-sm">{tagline}</p> : null}
          <p className="text-xs text-[hsl(var(--muted-foreground))]">{facts}</p>
          <div className="flex justify-end gap-2">
            {onlyClose ? (
              <Button variant="outline" onClick={onDismiss}>
                {t('common.actions.close')}
              </Button>
            ) : (
              <>
                <Button variant="outline" disabled={installing} onClick={onDismiss}>
                  {t('common.actions.cancel')}
                </Button>
                <Button disabled={installing} onClick={onConfirm}>
                  {installing ? t(`${K}import.installing`) : preview.upgradeFromVersion ? t(`${K}import.confirmUpdate`) : t(`${K}import.confirm`)}
                </Button>
              </>
            )}
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
