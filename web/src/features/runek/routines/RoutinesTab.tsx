// The inbox's routines: the user's timed tasks with their next and last runs, the simple editor, and the
// actions test, run now, edit, pause or resume, and delete.
import { keepPreviousData, useQuery } from '@tanstack/react-query';
import { AlertTriangle, Info, Loader2, Plus, Trash2, X } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useConfirm } from '../../../lib/confirm/useConfirm';
import { useShellContext } from '../../../lib/shell/context';
import { Button } from '../../../lib/ui/button';
import { cn } from '../../../lib/ui/cn';
import {
  automationErrorCode,
  automationsV3,
  failureStatus,
  isAutomationErrorCode,
  newRequestId,
  type ManualRun,
  type RoutineFacts,
  type RoutinesBlock,
  type RuntimePolicy,
  type UserFileDefinition,
  type UserFileItem,
} from '../api/automations';
import { browserTimeZone } from '../api/userFile';
import { formatNumber, localeOf, type Language } from '../../../lib/format/format';
import { openRunekTab } from '../shared/storage';
import { NotificationPermissionNote } from '../../../lib/routines/NotificationPermissionNote';
import { scheduleLine, WEEK_ORDER } from '../../../lib/routines/schedule';
import {
  PROMPT_MAX,
  RoutineDocumentError,
  TITLE_MAX,
  URLS_MAX,
  hasErrors,
  newRoutineDraft,
  notifies,
  nowInZone,
  readRoutineDraft,
  validateRoutine,
  writeRoutineDocument,
  type RoutineDraft,
  type RoutineErrors,
} from '../../../lib/routines/routineDocument';

export interface RoutinesTabProps {
  reloadSignal: number;
  onNavigate?: (area: string) => unknown;
  onLoadingChange?: (loading: boolean) => void;
  focusOnOpen?: boolean;
}

const K = 'shell.inbox.routines';
const MAX_PAGES = 5;
const POLL_MS = 2_500;
const SKIP_REASONS = new Set(['quiet_policy_blocked', 'away_policy_blocked', 'active_user_turn', 'user_watermark_changed', 'run_expired', 'delivery_paused']);
const REASONS = new Set([
  ...SKIP_REASONS,
  'provider_budget_exhausted',
  'context_window_exceeded',
  'provider_consent_required',
  'message_too_long',
  'source_budget_exceeded',
  'definition_changed',
  'input_unavailable',
  'execution_timeout',
  'policy_blocked',
]);
const RUNNING_STATES = new Set(['planned', 'claimed', 'running', 'awaiting_publish', 'published_pending_finalize', 'failed_retryable']);

type LoadState = 'loading' | 'ready' | 'gate' | 'error';

interface ListData {
  items: UserFileItem[];
  routines: RoutinesBlock;
  policy: RuntimePolicy | null;
  edition: string;
  writerActive: boolean;
  truncated: boolean;
}

/** The routines as the service lists them; null when this edition has no routines to show. */
async function loadRoutines(): Promise<ListData | null> {
  try {
    const items: UserFileItem[] = [];
    const routines: RoutinesBlock = { items: {} };
    let cursor: string | null = null;
    let pages = 0;
    let first: Awaited<ReturnType<typeof automationsV3.userFiles>> | null = null;
    let hasRoutines = false;
    do {
      const page = await automationsV3.userFiles({ includeArchived: false, limit: 100, routines: true, cursor });
      first ??= page;
      pages += 1;
      items.push(...(page.items ?? []));
      if (page.routines) {
        hasRoutines = true;
        Object.assign(routines, { ...page.routines, items: { ...routines.items, ...(page.routines.items ?? {}) } });
      }
      cursor = page.next_cursor ?? null;
    } while (cursor && pages < MAX_PAGES);
    const data = {
      items,
      routines,
      policy: first.runtime_policy ?? null,
      edition: first.edition ?? '',
      writerActive: first.writer_active === true,
      truncated: cursor !== null,
    };
    return data.writerActive && hasRoutines ? data : null;
  } catch (error) {
    if (failureStatus(error) === 404) return null;
    throw error;
  }
}

type RunState = { kind: 'running'; already: boolean } | { kind: 'done'; state: string; reason: string | null } | { kind: 'notStarted'; code: string };
type TestResult = { ok: true; count: number } | { ok: false; code: string };

interface OpenForm {
  draft: RoutineDraft;
  isNew: boolean;
  expectedRevision: number;
}

/** The code of a failed request: the service's code, a routine code carried as the message, or "generic". */
export function routineErrorCode(error: unknown): string {
  if (error instanceof RoutineDocumentError) return error.message;
  return automationErrorCode(error);
}

export function RoutinesTab({ reloadSignal, onNavigate, onLoadingChange, focusOnOpen }: RoutinesTabProps) {
  const { t } = useTranslation();
  const { language, allowedViews } = useShellContext();
  const { confirm, confirmDialog } = useConfirm();
  // A new reload signal reads the list again; the routines shown stay until it answers.
  const list = useQuery({
    queryKey: ['routines', reloadSignal],
    queryFn: loadRoutines,
    placeholderData: keepPreviousData,
    retry: false,
    refetchOnWindowFocus: false,
  });
  const data = list.data ?? null;
  const state: LoadState = list.isPending ? 'loading' : list.isError ? 'error' : data ? 'ready' : 'gate';
  const [busy, setBusy] = useState<string | null>(null);
  const [form, setForm] = useState<OpenForm | null>(null);
  const [formErrors, setFormErrors] = useState<RoutineErrors>({});
  const [saveError, setSaveError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [notice, setNotice] = useState<{ tone: 'ok' | 'error' | 'info'; text: string; expert?: boolean } | null>(null);
  const [tests, setTests] = useState<Record<string, TestResult>>({});
  const [runs, setRuns] = useState<Record<string, RunState>>({});
  const polls = useRef(new Map<string, number>());
  const region = useRef<HTMLDivElement>(null);

  const errorText = useCallback(
    (code: string, fallback = 'generic') =>
      t(`${K}.errors.${isAutomationErrorCode(code) ? code : fallback}`, { role: t('shell.runek.operations.roles.little_assistance') }),
    [t],
  );

  const { refetch, isFetching } = list;
  const load = useCallback(() => refetch(), [refetch]);

  useEffect(() => {
    onLoadingChange?.(isFetching);
  }, [isFetching, onLoadingChange]);

  useEffect(() => {
    if (focusOnOpen) region.current?.focus();
  }, [focusOnOpen]);

  // Leaving the tab stops every poll.
  useEffect(() => {
    const timers = polls.current;
    return () => {
      for (const timer of timers.values()) window.clearTimeout(timer);
      timers.clear();
    };
  }, []);

  const routinesTimezone = data?.routines.timezone || browserTimeZone();
  const zoneOf = (definition?: UserFileDefinition | null) => definition?.schedule?.timezone || data?.routines.timezone || 'UTC';
  const canOpenOperations = !!onNavigate && allowedViews.includes('runek');
  const openOperations = () => onNavigate && openRunekTab('betrieb', onNavigate);

  const finishRun = (id: string, run: ManualRun | null | undefined) => {
    polls.current.delete(id);
    if (!run) setRuns((r) => ({ ...r, [id]: { kind: 'notStarted', code: 'generic' } }));
    else setRuns((r) => ({ ...r, [id]: { kind: 'done', state: run.state, reason: run.reason_code ?? null } }));
    void load();
  };

  const poll = (id: string) => {
    const timer = window.setTimeout(async () => {
      try {
        const answer = await automationsV3.runNowState(id);
        if (!polls.current.has(id)) return;
        if (answer.run?.state === 'running') poll(id);
        else finishRun(id, answer.run);
      } catch {
        if (!polls.current.has(id)) return;
        polls.current.delete(id);
        setRuns((r) => {
          const { [id]: _gone, ...rest } = r;
          return rest;
        });
        void load();
      }
    }, POLL_MS);
    polls.current.set(id, timer);
  };

  const runNow = async (item: UserFileItem) => {
    const id = item.automation_id;
    const title = item.definition?.title ?? '';
    if (!(await confirm(t(`${K}.runConfirm`, { title }), { confirmLabel: t(`${K}.actions.runNow`), destructive: false }))) return;
    setBusy(id);
    setRuns((r) => ({ ...r, [id]: { kind: 'running', already: false } }));
    try {
      const answer = await automationsV3.runNow(id, newRequestId());
      if (answer.run?.state === 'running') poll(id);
      else finishRun(id, answer.run);
    } catch (error) {
      const code = routineErrorCode(error);
      if (code === 'run_already_active') {
        setRuns((r) => ({ ...r, [id]: { kind: 'running', already: true } }));
        poll(id);
      } else {
        setRuns((r) => ({ ...r, [id]: { kind: 'notStarted', code } }));
      }
    } finally {
      setBusy(null);
    }
  };

  const test = async (item: UserFileItem) => {
    const id = item.automation_id;
    setBusy(id);
    try {
      const answer = await automationsV3.dryRunUserFile(id);
      setTests((r) => ({ ...r, [id]: { ok: true, count: answer.source_count ?? 0 } }));
    } catch (error) {
      setTests((r) => ({ ...r, [id]: { ok: false, code: routineErrorCode(error) } }));
    } finally {
      setBusy(null);
    }
  };

  const readDraft = async (item: UserFileItem): Promise<RoutineDraft | null> => {
    const { content } = await automationsV3.exportUserFile(item.automation_id);
    return item.definition ? readRoutineDraft(item.definition, content, item.automation_id, item.revision) : null;
  };

  const saveDocument = async (draft: RoutineDraft, isNew: boolean, expectedRevision: number) => {
    const content = writeRoutineDocument(draft, { timezone: routinesTimezone, edition: data?.edition ?? '' });
    const { preview } = await automationsV3.validateUserFile(draft.id, content);
    if (isNew) await automationsV3.createUserFile(draft.id, content, preview.target);
    else await automationsV3.updateUserFile(draft.id, content, expectedRevision, preview.target);
  };

  const edit = async (item: UserFileItem) => {
    setBusy(item.automation_id);
    setNotice(null);
    try {
      const draft = await readDraft(item);
      if (!draft) setNotice({ tone: 'info', text: t(`${K}.editor.expertOnly`), expert: true });
      else {
        setForm({ draft, isNew: false, expectedRevision: item.revision });
        setFormErrors({});
        setSaveError(null);
      }
    } catch (error) {
      setNotice({ tone: 'error', text: t(`${K}.loadFailed`, { reason: errorText(routineErrorCode(error)) }) });
    } finally {
      setBusy(null);
    }
  };

  const toggle = async (item: UserFileItem) => {
    setBusy(item.automation_id);
    setNotice(null);
    try {
      const draft = await readDraft(item);
      if (!draft) setNotice({ tone: 'info', text: t(`${K}.editor.expertOnly`), expert: true });
      else await saveDocument({ ...draft, enabled: !draft.enabled }, false, item.revision);
      void load();
    } catch (error) {
      setNotice({ tone: 'error', text: t(`${K}.toggleFailed`, { reason: errorText(routineErrorCode(error)) }) });
    } finally {
      setBusy(null);
    }
  };

  const remove = async (item: UserFileItem) => {
    if (!(await confirm(t(`${K}.deleteConfirm`, { title: item.definition?.title ?? '' }), { confirmLabel: t(`${K}.actions.delete`) }))) return;
    setBusy(item.automation_id);
    setNotice(null);
    try {
      await automationsV3.archiveUserFile(item.automation_id);
      setNotice({ tone: 'ok', text: t(`${K}.deleted`) });
      void load();
    } catch (error) {
      setNotice({ tone: 'error', text: t(`${K}.deleteFailed`, { reason: errorText(routineErrorCode(error)) }) });
    } finally {
      setBusy(null);
    }
  };

  const pauseAll = async () => {
    const policy = data?.policy;
    if (!policy) return;
    setBusy('all');
    setNotice(null);
    try {
      await automationsV3.setRoutinesPaused(policy.policy_revision ?? 0, !policy.routines_paused);
      void load();
    } catch (error) {
      const code = routineErrorCode(error);
      setNotice({ tone: 'error', text: t(`${K}.pauseAllFailed`, { reason: errorText(code === 'revision_conflict' ? 'policy_conflict' : code) }) });
    } finally {
      setBusy(null);
    }
  };

  const submit = async () => {
    if (!form) return;
    const zone = form.draft.base?.schedule?.timezone || data?.routines.timezone || 'UTC';
    const errors = validateRoutine(form.draft, nowInZone(zone));
    setFormErrors(errors);
    if (hasErrors(errors)) return;
    setSaving(true);
    setSaveError(null);
    try {
      await saveDocument(form.draft, form.isNew, form.expectedRevision);
      setForm(null);
      setNotice({ tone: 'ok', text: t(`${K}.saved`) });
      void load();
    } catch (error) {
      setSaveError(t(`${K}.saveFailed`, { reason: errorText(routineErrorCode(error)) }));
    } finally {
      setSaving(false);
    }
  };

  if (state === 'loading') {
    return (
      <div className="space-y-3 p-4" aria-busy="true" data-testid="routines-loading">
        {[0, 1].map((i) => (
          <div key={i} className="h-20 animate-pulse rounded-lg bg-[hsl(var(--muted))]" />
        ))}
      </div>
    );
  }
  if (state === 'error') {
    return (
      <div role="alert" className="m-4 flex items-center gap-3 rounded-lg border border-red-500/40 bg-red-500/10 p-4 text-sm">
        <span className="flex-1">{t(`${K}.loadError`)}</span>
        <Button size="sm" variant="outline" onClick={() => void load()}>
          {t(`${K}.retry`)}
        </Button>
      </div>
    );
  }
  if (state === 'gate' || !data) {
    return (
      <div role="status" className="m-4 flex items-center gap-3 rounded-lg border border-amber-500/40 bg-amber-500/10 p-4 text-sm" data-testid="routines-gate">
        <AlertTriangle className="h-4 w-4 text-amber-600" aria-hidden />
        {t(`${K}.gate`)}
      </div>
    );
  }

  const visible = data.items.filter((item) => !item.archived);
  const routines = visible.filter((item) => item.definition?.destination === 'presence_chat');
  const unreadable = visible.filter((item) => item.parse_status !== 'valid');
  const policy = data.policy;
  const used = data.routines.cost_units_used;
  const limit = policy?.monthly_cost_units ?? 0;
  const reason = policy?.reason_code;
  const banners: { text: string; tone: 'info' | 'warn'; operations?: boolean }[] = [];
  if (data.edition === 'alpha') banners.push({ text: t(`${K}.banners.alpha`), tone: 'info' });
  if (data.routines.vault_restart_required) banners.push({ text: t(`${K}.banners.vaultRestart`), tone: 'info' });
  if (reason === 'executor_disabled') banners.push({ text: t(`${K}.banners.executor`), tone: 'warn', operations: true });
  else if (reason === 'provider_consent_required') banners.push({ text: t(`${K}.banners.consent`), tone: 'warn', operations: true });
  else if (reason === 'provider_budget_exhausted') banners.push({ text: t(`${K}.banners.budgetZero`), tone: 'warn', operations: true });
  else if (typeof used === 'number' && limit > 0 && used >= limit) banners.push({ text: t(`${K}.banners.budget`), tone: 'warn', operations: true });
  if (policy?.routines_paused) banners.push({ text: t(`${K}.banners.paused`), tone: 'warn' });
  const anyBusy = busy !== null;

  return (
    <div ref={region} tabIndex={-1} className="space-y-3 p-4 outline-none" data-testid="routines-tab">
      {confirmDialog}
      {banners.map((banner) => (
        <div
          key={banner.text}
          role={banner.tone === 'warn' ? 'alert' : 'status'}
          className={cn(
            'flex items-start gap-3 rounded-lg border p-3 text-sm',
            banner.tone === 'warn' ? 'border-amber-500/40 bg-amber-500/10' : 'border-sky-500/40 bg-sky-500/10',
          )}
        >
          <Info className="mt-0.5 h-4 w-4 shrink-0" aria-hidden />
          <span className="flex-1">{banner.text}</span>
          {banner.operations && canOpenOperations ? (
            <Button size="sm" variant="outline" onClick={openOperations}>
              {t(`${K}.openOperations`)}
            </Button>
          ) : null}
        </div>
      ))}
      <div className="text-sm">
        <p data-testid="routines-usage">
          {typeof used === 'number'
            ? t(`${K}.usage`, { formattedUsed: formatNumber(used, language), formattedLimit: formatNumber(limit, language) })
            : t(`${K}.usageUnknown`)}
        </p>
        <p className="text-xs text-[hsl(var(--muted-foreground))]">{t(`${K}.usageHint`)}</p>
      </div>
      <div className="flex flex-wrap gap-2">
        {routines.length > 0 || policy?.routines_paused ? (
          <Button size="sm" variant="outline" disabled={anyBusy || !policy} onClick={() => void pauseAll()}>
            {t(policy?.routines_paused ? `${K}.resumeAll` : `${K}.pauseAll`)}
          </Button>
        ) : null}
        {!form ? (
          <Button
            size="sm"
            onClick={() => {
              setForm({ draft: newRoutineDraft(newRequestId()), isNew: true, expectedRevision: 0 });
              setFormErrors({});
              setSaveError(null);
              setNotice(null);
            }}
          >
            <Plus className="h-4 w-4" aria-hidden />
            {t(`${K}.new`)}
          </Button>
        ) : null}
      </div>
      {notice ? (
        <p
          role={notice.tone === 'error' ? 'alert' : 'status'}
          className={cn('text-sm', notice.tone === 'error' ? 'text-red-600' : notice.tone === 'ok' ? 'text-emerald-700' : '')}
        >
          {notice.text}
          {notice.expert && canOpenOperations ? (
            <button type="button" className="ml-2 text-[hsl(var(--primary))] underline" onClick={openOperations}>
              {t(`${K}.openOperations`)}
            </button>
          ) : null}
        </p>
      ) : null}
      {form ? (
        <RoutineForm
          form={form}
          errors={formErrors}
          saveError={saveError}
          saving={saving}
          routineZone={zoneOf(form.draft.base)}
          language={language}
          onChange={(draft) => setForm({ ...form, draft })}
          onCancel={() => setForm(null)}
          onSave={() => void submit()}
        />
      ) : null}
      {data.truncated ? (
        <div role="alert" className="flex items-center gap-3 rounded-lg border border-amber-500/40 bg-amber-500/10 p-3 text-sm">
          <span className="flex-1">{t(`${K}.truncated`, { formattedCount: formatNumber(data.items.length, language) })}</span>
          {canOpenOperations ? (
            <Button size="sm" variant="outline" onClick={openOperations}>
              {t(`${K}.openOperations`)}
            </Button>
          ) : null}
        </div>
      ) : null}
      {unreadable.map((item) => (
        <div key={item.automation_id} className="rounded-lg border border-red-500/40 p-3 text-sm" data-testid="routine-unreadable">
          <p className="font-medium">{t(`${K}.unreadable.title`)}</p>
          {!item.automation_id.startsWith('invalid-') ? <p className="font-mono text-xs">Automations/User/{item.automation_id}.md</p> : null}
          <p>{t(`${K}.unreadable.reason`, { reason: errorText(item.parse_reason_code ?? '', 'fileInvalid') })}</p>
          <p className="text-[hsl(var(--muted-foreground))]">
            {t(`${K}.unreadable.hint`)}
            {canOpenOperations ? (
              <button type="button" className="ml-2 text-[hsl(var(--primary))] underline" onClick={openOperations}>
                {t(`${K}.openOperations`)}
              </button>
            ) : null}
          </p>
        </div>
      ))}
      {routines.length === 0 && unreadable.length === 0 && !form ? (
        <div className="rounded-lg border border-dashed border-[hsl(var(--border))] p-4 text-sm" data-testid="routines-empty">
          <p>{t(`${K}.empty`)}</p>
          <p className="mt-2 font-medium">{t(`${K}.examplesTitle`)}</p>
          <ul className="list-disc pl-5 text-[hsl(var(--muted-foreground))]">
            <li>{t(`${K}.exampleNews`)}</li>
            <li>{t(`${K}.exampleReminder`)}</li>
          </ul>
        </div>
      ) : null}
      <ul className="space-y-3">
        {routines.map((item) => (
          <RoutineCard
            key={item.automation_id}
            item={item}
            facts={data.routines.items?.[item.automation_id]}
            language={language}
            test={tests[item.automation_id]}
            run={runs[item.automation_id]}
            errorText={errorText}
            disabled={anyBusy}
            formOpen={!!form}
            running={runs[item.automation_id]?.kind === 'running'}
            onTest={() => void test(item)}
            onRun={() => void runNow(item)}
            onEdit={() => void edit(item)}
            onToggle={() => void toggle(item)}
            onDelete={() => void remove(item)}
          />
        ))}
      </ul>
    </div>
  );
}

function formatDateTime(value: string, language: Language, options: Intl.DateTimeFormatOptions, timeZone?: string): string {
  const time = Date.parse(value);
  if (Number.isNaN(time)) return value;
  try {
    return new Intl.DateTimeFormat(localeOf(language), { ...options, timeZone }).format(time);
  } catch {
    return new Intl.DateTimeFormat(localeOf(language), options).format(time);
  }
}

function hostsOf(urls: readonly string[]): string {
  return urls
    .map((raw) => {
      try {
        return new URL(raw).hostname.replace(/^www\./, '');
      } catch {
        return raw;
      }
    })
    .join(', ');
}

interface RoutineCardProps {
  item: UserFileItem;
  facts?: RoutineFacts;
  language: Language;
  test?: TestResult;
  run?: RunState;
  errorText: (code: string) => string;
  disabled: boolean;
  formOpen: boolean;
  running: boolean;
  onTest: () => void;
  onRun: () => void;
  onEdit: () => void;
  onToggle: () => void;
  onDelete: () => void;
}

function RoutineCard({
  item,
  facts,
  language,
  test,
  run,
  errorText,
  disabled,
  formOpen,
  running,
  onTest,
  onRun,
  onEdit,
  onToggle,
  onDelete,
}: RoutineCardProps) {
  const { t } = useTranslation();
  const definition = item.definition ?? {};
  const zone = facts?.timezone || definition.schedule?.timezone || undefined;
  const when = (value: string) =>
    formatDateTime(value, language, { weekday: 'short', day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' }, zone);
  const reasonText = (code: string | null | undefined) =>
    code && REASONS.has(code) ? t(`${K}.reasons.${code}`, { role: t('shell.runek.operations.roles.little_assistance') }) : t(`${K}.reasons.other`);
  const last = facts?.last_run;
  let lastLine = t(`${K}.last.never`);
  if (last) {
    const formattedDateTime = when(last.scheduled_for ?? '');
    if (last.status === 'completed')
      lastLine = t(last.manual ? `${K}.last.manual` : last.late ? `${K}.last.late` : `${K}.last.delivered`, { formattedDateTime });
    else if (last.status === 'blocked')
      lastLine = last.manual
        ? t(`${K}.last.blockedManual`, { formattedDateTime, reason: reasonText(last.reason_code) })
        : SKIP_REASONS.has(last.reason_code ?? '')
          ? t(`${K}.last.skipped`, { formattedDateTime, reason: reasonText(last.reason_code) })
          : t(`${K}.last.blocked`, { formattedDateTime, reason: reasonText(last.reason_code) });
    else if (RUNNING_STATES.has(last.status)) lastLine = t(`${K}.last.running`, { formattedDateTime });
    else if (last.status === 'cancelled') lastLine = t(`${K}.last.cancelled`, { formattedDateTime });
    else lastLine = t(`${K}.last.failed`, { formattedDateTime });
  }
  const sources = (definition.source_urls ?? []).filter((url) => url.trim() !== '');
  let runText: string | null = null;
  if (run?.kind === 'running') runText = t(run.already ? `${K}.run.already` : `${K}.run.running`);
  else if (run?.kind === 'notStarted') runText = t(`${K}.run.notStarted`, { reason: errorText(run.code) });
  else if (run?.kind === 'done')
    runText =
      run.state === 'completed'
        ? t(`${K}.run.completed`)
        : run.state === 'blocked'
          ? t(`${K}.run.blocked`, { reason: reasonText(run.reason) })
          : run.state === 'cancelled'
            ? t(`${K}.run.cancelled`)
            : t(`${K}.run.failed`);
  let testText: string | null = null;
  if (test?.ok)
    testText = test.count > 0 ? t(`${K}.test.okSources`, { count: test.count, formattedCount: formatNumber(test.count, language) }) : t(`${K}.test.ok`);
  else if (test) testText = t(`${K}.test.failed`, { reason: errorText(test.code) });
  return (
    <li className="rounded-lg border border-[hsl(var(--border))] bg-[hsl(var(--card))] p-4" data-testid="routine-card" data-routine={item.automation_id}>
      <div className="flex items-center gap-2">
        <h3 className="font-medium">{definition.title}</h3>
        {definition.enabled === false ? <span className="rounded-full bg-[hsl(var(--muted))] px-2 text-xs">{t(`${K}.paused`)}</span> : null}
      </div>
      <p className="text-sm">{scheduleLine(t, definition, language)}</p>
      {sources.length > 0 ? <p className="text-sm text-[hsl(var(--muted-foreground))]">{t(`${K}.reads`, { hosts: hostsOf(sources) })}</p> : null}
      <p className="text-sm text-[hsl(var(--muted-foreground))]">
        {facts?.next_run_at ? t(`${K}.next`, { formattedDateTime: when(facts.next_run_at) }) : t(`${K}.nextNone`)}
      </p>
      <p className="text-sm text-[hsl(var(--muted-foreground))]" data-testid="routine-last">
        {lastLine}
      </p>
      {facts?.missed_slot_at ? <p className="text-sm text-amber-700">{t(`${K}.missed`, { formattedDateTime: when(facts.missed_slot_at) })}</p> : null}
      {testText ? (
        <p className="text-sm" role="status">
          {testText}
        </p>
      ) : null}
      {runText ? (
        <p className="text-sm" role="status" data-testid="routine-run">
          {run?.kind === 'running' ? <Loader2 className="mr-1 inline h-3 w-3 animate-spin" aria-hidden /> : null}
          {runText}
        </p>
      ) : null}
      <div className="mt-2 flex flex-wrap gap-2">
        <Button size="sm" variant="outline" disabled={disabled} onClick={onTest}>
          {t(`${K}.actions.test`)}
        </Button>
        <Button size="sm" variant="outline" disabled={disabled || running} onClick={onRun}>
          {running ? t(`${K}.actions.running`) : t(`${K}.actions.runNow`)}
        </Button>
        <Button size="sm" variant="outline" disabled={disabled || formOpen} onClick={onEdit}>
          {t(`${K}.actions.edit`)}
        </Button>
        <Button size="sm" variant="outline" disabled={disabled || formOpen} onClick={onToggle}>
          {t(definition.enabled === false ? `${K}.actions.resume` : `${K}.actions.pause`)}
        </Button>
        <Button size="sm" variant="ghost" disabled={disabled || formOpen} onClick={onDelete}>
          <Trash2 className="h-4 w-4" aria-hidden />
          {t(`${K}.actions.delete`)}
        </Button>
      </div>
    </li>
  );
}

interface RoutineFormProps {
  form: OpenForm;
  errors: RoutineErrors;
  saveError: string | null;
  saving: boolean;
  routineZone: string;
  language: Language;
  onChange: (draft: RoutineDraft) => void;
  onCancel: () => void;
  onSave: () => void;
}

const INPUT = 'w-full rounded-md border border-[hsl(var(--border))] bg-transparent px-3 py-2 text-sm';

function RoutineForm({ form, errors, saveError, saving, routineZone, language, onChange, onCancel, onSave }: RoutineFormProps) {
  const { t } = useTranslation();
  const { draft } = form;
  const set = (patch: Partial<RoutineDraft>) => onChange({ ...draft, ...patch });
  const fieldError = (code?: string) => (code ? <p className="text-xs text-red-600">{t(`${K}.errors.${code}`)}</p> : null);
  const notify = notifies(draft);
  const dayName = (day: number) => new Intl.DateTimeFormat(localeOf(language), { weekday: 'short' }).format(new Date(2024, 0, 7 + day));
  return (
    <form
      className="space-y-3 rounded-lg border border-[hsl(var(--primary)/0.4)] p-4"
      data-testid="routine-form"
      onSubmit={(event) => {
        event.preventDefault();
        onSave();
      }}
    >
      <label className="block text-sm">
        {t(`${K}.form.title`)}
        <input
          className={INPUT}
          maxLength={TITLE_MAX}
          placeholder={t(`${K}.form.titlePlaceholder`)}
          value={draft.title}
          onChange={(e) => set({ title: e.target.value })}
        />
      </label>
      {fieldError(errors.title)}
      <label className="block text-sm">
        {t(`${K}.form.task`)}
        <textarea className={INPUT} rows={4} value={draft.prompt} onChange={(e) => set({ prompt: e.target.value })} />
      </label>
      <p className="text-xs text-[hsl(var(--muted-foreground))]">
        {t(`${K}.form.counter`, { formattedCount: formatNumber(draft.prompt.trim().length, language), formattedMax: formatNumber(PROMPT_MAX, language) })}
      </p>
      {fieldError(errors.prompt)}
      <fieldset className="flex flex-wrap gap-3 text-sm">
        <legend className="sr-only">{t(`${K}.form.schedule`)}</legend>
        {(['daily', 'weekdays', 'once'] as const).map((kind) => (
          <label key={kind} className="inline-flex items-center gap-1">
            <input type="radio" name="routine-kind" checked={draft.kind === kind} onChange={() => set({ kind })} />
            {t(`${K}.form.kinds.${kind}`)}
          </label>
        ))}
      </fieldset>
      <label className="block text-sm">
        {t(`${K}.form.time`)}
        <input type="time" className={INPUT} value={draft.time} onChange={(e) => set({ time: e.target.value })} />
      </label>
      {fieldError(errors.time)}
      {draft.kind === 'weekdays' ? (
        <div className="flex flex-wrap gap-1">
          {WEEK_ORDER.map((day) => (
            <button
              key={day}
              type="button"
              aria-pressed={draft.days.includes(day)}
              className={cn(
                'rounded-md border px-2 py-1 text-xs',
                draft.days.includes(day) ? 'border-[hsl(var(--primary))] bg-[hsl(var(--primary)/0.15)]' : 'border-[hsl(var(--border))]',
              )}
              onClick={() => set({ days: draft.days.includes(day) ? draft.days.filter((d) => d !== day) : [...draft.days, day] })}
            >
              {dayName(day)}
            </button>
          ))}
        </div>
      ) : null}
      {fieldError(errors.days)}
      {draft.kind === 'once' ? (
        <label className="block text-sm">
          {t(`${K}.form.date`)}
          <input type="date" className={INPUT} value={draft.date} onChange={(e) => set({ date: e.target.value })} />
        </label>
      ) : null}
      {fieldError(errors.date)}
      {browserTimeZone() !== routineZone ? (
        <p className="text-xs text-[hsl(var(--muted-foreground))]">{t(`${K}.form.zoneHint`, { timezone: routineZone })}</p>
      ) : null}
      <div className="space-y-1">
        <p className="text-sm">{t(`${K}.form.sources`)}</p>
        {draft.urls.map((url, index) => (
          <div key={index}>
            <div className="flex gap-2">
              <input
                className={INPUT}
                type="url"
                aria-label={t(`${K}.form.source`, { number: index + 1 })}
                value={url}
                onChange={(e) => set({ urls: draft.urls.map((u, i) => (i === index ? e.target.value : u)) })}
              />
              <button type="button" aria-label={t(`${K}.form.removeSource`)} onClick={() => set({ urls: draft.urls.filter((_, i) => i !== index) })}>
                <X className="h-4 w-4" aria-hidden />
              </button>
            </div>
            {fieldError(errors.urls?.[index])}
          </div>
        ))}
        {draft.urls.length < URLS_MAX ? (
          <Button type="button" size="sm" variant="ghost" onClick={() => set({ urls: [...draft.urls, ''] })}>
            {t(`${K}.form.addSource`)}
          </Button>
        ) : null}
        <p className="text-xs text-[hsl(var(--muted-foreground))]">{t(`${K}.form.sourcesHint`)}</p>
      </div>
      <label className="flex items-center gap-2 text-sm">
        <input type="checkbox" role="switch" checked={notify} onChange={(e) => set({ notify: e.target.checked })} />
        {t(`${K}.form.notify`)}
      </label>
      {notify ? <NotificationPermissionNote /> : null}
      {saveError ? (
        <p role="alert" className="text-sm text-red-600">
          {saveError}
        </p>
      ) : null}
      <div className="flex gap-2">
        <Button type="submit" disabled={saving}>
          {saving ? <Loader2 className="h-4 w-4 animate-spin" aria-hidden /> : null}
          {t(`${K}.form.save`)}
        </Button>
        <Button type="button" variant="outline" onClick={onCancel}>
          {t(`${K}.form.cancel`)}
        </Button>
      </div>
    </form>
  );
}
