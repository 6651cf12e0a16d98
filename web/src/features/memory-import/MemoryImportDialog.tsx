// Importing memories from a pasted text or a .txt/.md file: split into facts, corrected and
// categorised here, checked by the service against the companion's memory, then staged as
// candidates that each still need the user's approval.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useAuth } from '../../lib/auth/authContext';
import { useConfirm } from '../../lib/confirm/useConfirm';
import { isDesktopShell } from '../../lib/desktop';
import { apiGet, apiPost } from '../../lib/service';
import { requestProviderSettings } from '../../lib/shell/targets';
import {
  CATEGORIES,
  importItemProblem,
  labelFromFileName,
  labelInvalid,
  looksLikeSecret,
  MAX_TEXT_BYTES,
  pickMemoryImportFile,
  readBrowserImportFile,
  splitImportText,
  type DraftItem,
} from './importText';
import { importErrorCode, type ImportErrorCode } from '../../lib/memory-import/errors';

interface ImportContext {
  scope_token: string;
  provider: { revision: string | number; available: boolean; external: boolean };
  companion_name: string;
}
interface CheckAnswer {
  handle: string;
  expires_at: string;
  items: { client_id: string; status: string; conflict?: { content: string } }[];
}
interface Receipt {
  staged: number;
  duplicates: number;
  not_imported: number;
  candidate_ids: string[];
}

export interface MemoryImportDialogProps {
  onClose: () => void;
  onOpenApprovals: (candidateIds: string[]) => void;
  onReturnFocus?: () => void;
}

const utf8 = new TextEncoder();

function ServiceStatus(error: unknown): number | undefined {
  return (error as { status?: number } | null)?.status;
}

export function MemoryImportDialog({ onClose, onOpenApprovals, onReturnFocus }: MemoryImportDialogProps) {
  const { t, i18n } = useTranslation();
  const { user } = useAuth();
  const { confirm, confirmDialog } = useConfirm();
  const scope = `${user?.id ?? ''}:${user?.edition ?? ''}:${user?.companion_id ?? ''}`;
  const openedScope = useRef(scope);
  const [context, setContext] = useState<ImportContext | null>(null);
  const [text, setText] = useState('');
  const [items, setItems] = useState<DraftItem[]>([]);
  const [label, setLabel] = useState(() => t('memoryImport.pasted'));
  const [check, setCheck] = useState<CheckAnswer | null>(null);
  const [requestId, setRequestId] = useState<string | null>(null);
  const [receipt, setReceipt] = useState<Receipt | null>(null);
  const [error, setError] = useState<ImportErrorCode | null>(null);
  const [busy, setBusy] = useState(false);
  const [uncertain, setUncertain] = useState(false);
  const [scopeLost, setScopeLost] = useState(false);
  const alertRef = useRef<HTMLParagraphElement>(null);
  const fileRef = useRef<HTMLInputElement>(null);
  const closed = useRef(false);
  const busyRef = useRef(false);

  const loadContext = useCallback(() => apiGet<ImportContext>('/api/memory-import/context'), []);
  useEffect(() => {
    loadContext().then(setContext, (failure) => setError(importErrorCode(failure)));
    return () => {
      closed.current = true;
    };
  }, [loadContext]);

  useEffect(() => {
    if (scope === openedScope.current) return;
    setCheck(null);
    setScopeLost(true);
    setError('scope_changed');
  }, [scope]);

  useEffect(() => {
    if (error) alertRef.current?.focus();
  }, [error]);

  // A check answer is only good until it expires.
  useEffect(() => {
    if (!check?.expires_at || receipt || uncertain) return;
    const left = Date.parse(check.expires_at) - Date.now();
    const timer = setTimeout(
      () => {
        setCheck(null);
        setError('handle_expired');
      },
      Math.max(0, left),
    );
    return () => clearTimeout(timer);
  }, [check, receipt, uncertain]);

  const dropCheck = () => {
    setCheck(null);
    setRequestId(null);
    setError(null);
  };
  const editItems = (next: DraftItem[]) => {
    setItems(next);
    dropCheck();
    if (next.length === 0) setText('');
  };
  const loadText = (value: string) => {
    setText(value);
    setItems([]);
    setCheck(null);
  };

  const chooseFile = async () => {
    if (isDesktopShell()) {
      try {
        const file = await pickMemoryImportFile();
        if (!file) return;
        loadText(file.text);
        setLabel(labelFromFileName(file.name));
        setError(null);
      } catch (failure) {
        setError(importErrorCode(failure));
      }
      return;
    }
    fileRef.current?.click();
  };

  const selected = items.filter((item) => item.selected);
  const labelBad = labelInvalid(label);
  const problems = selected.some((item) => importItemProblem(item) !== null);
  const locked = busy || uncertain || scopeLost || receipt !== null;
  const providerAvailable = context?.provider.available ?? false;
  const canCheck = !locked && !problems && !labelBad && selected.length > 0 && providerAvailable;
  const canStage = !locked && !!check?.handle && !check.items.some((i) => i.status === 'unavailable');

  const requestBody = () => ({
    scope_token: context!.scope_token,
    provider_revision: context!.provider.revision,
    source_label: label,
    items: selected.map(({ client_id, content, category, position }) => ({ client_id, content, category, position })),
  });

  // Fresh context: the model and the scope must still be the ones the draft was made for.
  const recheckContext = async (compareModel: boolean): Promise<ImportContext | null> => {
    const fresh = await loadContext();
    if (compareModel && String(fresh.provider.revision) !== String(context!.provider.revision)) {
      setError('provider_changed');
      return null;
    }
    if (fresh.scope_token !== context!.scope_token || scope !== openedScope.current) {
      setScopeLost(true);
      setCheck(null);
      setError('scope_changed');
      return null;
    }
    return fresh;
  };

  const runCheck = async () => {
    if (busyRef.current || !context) return;
    setCheck(null);
    const body = requestBody();
    if (utf8.encode(body.items.map((i) => i.content).join('')).length > MAX_TEXT_BYTES) {
      setError('input_too_large');
      return;
    }
    busyRef.current = true;
    setBusy(true);
    try {
      if (!(await recheckContext(true))) return;
      const answer = await apiPost<CheckAnswer>('/api/memory-import/check', body);
      if (!closed.current) {
        setCheck(answer);
        setError(null);
      }
    } catch (failure) {
      setError(importErrorCode(failure));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  const runStage = async () => {
    if (busyRef.current || !check || !context) return;
    if (!check.expires_at || Date.parse(check.expires_at) <= Date.now()) {
      setCheck(null);
      setError('handle_expired');
      return;
    }
    const id = requestId ?? crypto.randomUUID();
    setRequestId(id);
    busyRef.current = true;
    setBusy(true);
    let contextOk = false;
    try {
      if (!(await recheckContext(true))) return;
      contextOk = true;
      const answer = await apiPost<Receipt>('/api/memory-import/stage', { ...requestBody(), handle: check.handle, request_id: id });
      setReceipt(answer);
      setError(null);
    } catch (failure) {
      const status = ServiceStatus(failure);
      if (contextOk && (status === undefined || status >= 500)) {
        // The outcome is unknown: never resend, ask for the saved result instead.
        setUncertain(true);
        setError('response_lost');
      } else {
        setCheck(null);
        setError(importErrorCode(failure));
      }
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  const fetchReceipt = async () => {
    if (busyRef.current || !requestId) return;
    busyRef.current = true;
    setBusy(true);
    try {
      const fresh = await recheckContext(false);
      if (!fresh) return;
      const answer = await apiGet<Receipt>(`/api/memory-import/receipts/${encodeURIComponent(requestId)}`, { scope_token: fresh.scope_token });
      setReceipt(answer);
      setUncertain(false);
      setError(null);
    } catch (failure) {
      setError(importErrorCode(failure));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  const requestClose = async () => {
    if (busyRef.current) return;
    if (!receipt && (text !== '' || items.length > 0 || uncertain)) {
      const ok = await confirm(t(uncertain ? 'memoryImport.closeUncertain' : 'memoryImport.discardDraft'), { destructive: true });
      if (!ok) return;
    }
    onClose();
    onReturnFocus?.();
  };

  const chooseModel = async () => {
    if ((text !== '' || items.length > 0) && !(await confirm(t('memoryImport.discardDraft'), { destructive: true }))) return;
    try {
      onClose();
      requestProviderSettings({ section: 'models', modelsTab: 'roles', role: 'assistance', focus: 'role' });
    } catch {
      setError('navigation_failed');
    }
  };

  const errorText = (code: ImportErrorCode) =>
    code === 'provider_changed'
      ? t('memoryImport.providerChanged')
      : code === 'navigation_failed'
        ? t('providerErrors.navigationFailed')
        : t(`memoryImport.errors.${code}`);
  const number = (n: number) => n.toLocaleString(i18n.language === 'de' ? 'de-DE' : 'en-US');
  const statusOf = (item: DraftItem) => check?.items.find((c) => c.client_id === item.client_id);

  return (
    <div
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/40"
      onMouseDown={(event) => event.target === event.currentTarget && void requestClose()}
      onKeyDown={(event) => event.key === 'Escape' && void requestClose()}
    >
      <section
        role="dialog"
        aria-modal="true"
        aria-label={t('memoryImport.title')}
        data-testid="memory-import-dialog"
        className="flex max-h-[90vh] w-[min(720px,94vw)] flex-col gap-3 overflow-y-auto rounded-lg border bg-[hsl(var(--background))] p-5"
      >
        <h2 className="text-lg font-semibold">{t('memoryImport.title')}</h2>
        {error ? (
          <p ref={alertRef} tabIndex={-1} role="alert" className="text-sm text-[hsl(var(--destructive))]">
            {errorText(error)}
          </p>
        ) : null}
        {!context && !error ? <p role="status">{t('memoryImport.loading')}</p> : null}
        {context ? <p className="text-sm">{t('memoryImport.target', { companion: context.companion_name })}</p> : null}
        {context && !receipt ? (
          <>
            <p className="text-sm">{t('memoryImport.instructions')}</p>
            <p className="text-xs text-[hsl(var(--muted-foreground))]">{t('memoryImport.privacy')}</p>
            {!providerAvailable ? (
              <button type="button" className="self-start rounded-md border px-3 py-1 text-sm" onClick={() => void chooseModel()}>
                {t('providerErrors.actions.chooseModel')}
              </button>
            ) : null}
            <label className="flex flex-col gap-1 text-sm">
              <span>{t('memoryImport.sourceLabel')}</span>
              <input
                value={label}
                aria-invalid={labelBad || undefined}
                className="rounded-md border px-2 py-1"
                onChange={(event) => {
                  setLabel(event.target.value);
                  dropCheck();
                }}
              />
            </label>
            {labelBad ? <p className="text-xs text-[hsl(var(--destructive))]">{t('memoryImport.errors.label')}</p> : null}
            {items.length === 0 ? (
              <>
                <label className="flex flex-col gap-1 text-sm">
                  <span>{t('memoryImport.input')}</span>
                  <textarea
                    rows={6}
                    value={text}
                    placeholder={t('memoryImport.example')}
                    className="rounded-md border px-2 py-1"
                    onChange={(event) => loadText(event.target.value)}
                  />
                </label>
                <input
                  ref={fileRef}
                  type="file"
                  accept=".txt,.md"
                  hidden
                  data-testid="memory-import-file"
                  onChange={(event) => {
                    const file = event.target.files?.[0];
                    event.target.value = '';
                    if (!file) return;
                    readBrowserImportFile(file).then(
                      (read) => {
                        loadText(read.text);
                        setLabel(labelFromFileName(read.name));
                        setError(null);
                      },
                      (failure) => setError(importErrorCode(failure)),
                    );
                  }}
                />
                <div className="flex gap-2">
                  <button type="button" className="rounded-md border px-3 py-1 text-sm" onClick={() => void chooseFile()}>
                    {t('memoryImport.chooseFile')}
                  </button>
                  {text !== '' ? (
                    <button
                      type="button"
                      className="rounded-md border px-3 py-1 text-sm"
                      onClick={() => {
                        const split = splitImportText(text);
                        if (typeof split === 'string') {
                          setError(split);
                          return;
                        }
                        setItems(split);
                        setText('');
                        dropCheck();
                      }}
                    >
                      {t('memoryImport.preview')}
                    </button>
                  ) : null}
                </div>
              </>
            ) : (
              <>
                <p className="text-xs">{t('memoryImport.relativeHint')}</p>
                {items.map((item, index) => {
                  const problem = item.selected ? importItemProblem(item) : null;
                  const status = statusOf(item);
                  const secret = looksLikeSecret(item.content);
                  const replace = (patch: Partial<DraftItem>) => editItems(items.map((other, i) => (i === index ? { ...other, ...patch } : other)));
                  return (
                    <fieldset key={item.client_id} className="flex flex-col gap-1 rounded-md border p-2" data-testid="memory-import-fact">
                      <legend className="text-xs">{t('memoryImport.position', { formattedPosition: number(item.position) })}</legend>
                      <div className="flex items-center gap-2">
                        <input
                          type="checkbox"
                          checked={item.selected}
                          aria-label={t('memoryImport.selectItem', { formattedPosition: number(item.position) })}
                          onChange={(event) => replace({ selected: event.target.checked })}
                        />
                        <button type="button" className="ml-auto text-xs underline" onClick={() => editItems(items.filter((_, i) => i !== index))}>
                          {t('memoryImport.remove')}
                        </button>
                      </div>
                      <label className="flex flex-col text-xs">
                        <span>{t('memoryImport.fact')}</span>
                        <textarea
                          rows={2}
                          value={secret ? '' : item.content}
                          placeholder={secret ? t('memoryImport.errors.secret_detected') : undefined}
                          className="rounded-md border px-2 py-1 text-sm"
                          onChange={(event) => replace({ content: event.target.value })}
                        />
                      </label>
                      <label className="flex flex-col text-xs">
                        <span>{t('memoryImport.category')}</span>
                        <select
                          value={item.category}
                          className="rounded-md border px-2 py-1 text-sm"
                          onChange={(event) => replace({ category: event.target.value })}
                        >
                          <option value="">{t('memoryImport.chooseCategory')}</option>
                          {CATEGORIES.map((category) => (
                            <option key={category} value={category}>
                              {t(`shell.runek.meta.memoryCategories.${category}`)}
                            </option>
                          ))}
                        </select>
                      </label>
                      {problem ? <p className="text-xs text-[hsl(var(--destructive))]">{t(`memoryImport.errors.${problem}`)}</p> : null}
                      {status ? (
                        <p className="text-xs" data-testid="memory-import-status">
                          {t(`memoryImport.status.${status.status}`)}
                          {status.conflict ? ` · ${status.conflict.content}` : ''}
                        </p>
                      ) : null}
                    </fieldset>
                  );
                })}
                <p className="text-xs">
                  {providerAvailable ? t(context.provider.external ? 'memoryImport.external' : 'memoryImport.local') : t('memoryImport.providerUnavailable')}
                </p>
                <p className="text-xs">{t('memoryImport.checkLimit')}</p>
                {selected.length === 0 ? <p className="text-xs">{t('memoryImport.errors.empty')}</p> : null}
                <div className="flex gap-2">
                  <button
                    type="button"
                    disabled={!canCheck}
                    className="rounded-md border px-3 py-1 text-sm disabled:opacity-50"
                    onClick={() => void runCheck()}
                  >
                    {busy ? t('memoryImport.working') : t('memoryImport.check')}
                  </button>
                  <button
                    type="button"
                    disabled={!canStage}
                    className="rounded-md border px-3 py-1 text-sm disabled:opacity-50"
                    onClick={() => void runStage()}
                  >
                    {t('memoryImport.stage')}
                  </button>
                  {uncertain ? (
                    <button type="button" disabled={busy} className="rounded-md border px-3 py-1 text-sm" onClick={() => void fetchReceipt()}>
                      {t('memoryImport.receipt')}
                    </button>
                  ) : null}
                </div>
              </>
            )}
          </>
        ) : null}
        {receipt ? (
          <>
            <p role="status" data-testid="memory-import-summary">
              {t('memoryImport.summary', {
                formattedStaged: number(receipt.staged),
                formattedDuplicates: number(receipt.duplicates),
                formattedSkipped: number(receipt.not_imported),
              })}
            </p>
            <button type="button" className="self-start rounded-md border px-3 py-1 text-sm" onClick={() => onOpenApprovals(receipt.candidate_ids)}>
              {t('memoryImport.openApprovals')}
            </button>
          </>
        ) : null}
        <button type="button" className="self-end rounded-md border px-3 py-1 text-sm" onClick={() => void requestClose()}>
          {t('common.actions.close')}
        </button>
        {confirmDialog}
      </section>
    </div>
  );
}
