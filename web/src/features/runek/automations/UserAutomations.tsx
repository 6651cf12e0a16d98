// The user's own automation files: the runtime policy, and the file editor with validation, saving,
// dry runs, archive, export and history.
import { useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useModelStatus } from '../../../lib/area/modelStatus';
import { ModelNotice } from '../../../lib/area/ModelNotice';
import { Button } from '../../../lib/ui/button';
import { cn } from '../../../lib/ui/cn';
import { automationsV3, newRequestId, type FileHistory, type UserFileIndex, type UserFileItem, type ValidationPreview } from '../api/automations';
import { IMPORT_MAX_BYTES, importIdentifier, isSafeIdentifier, newDraftTemplate, setRevisionLine } from '../api/userFile';
import { statusText } from '../shared/display';
import { downloadMarkdown } from '../../../lib/format/download';
import { INPUT, SECTION, V3 } from './common';

interface Draft {
  id: string;
  text: string;
  isNew: boolean;
  // An imported draft keeps the identifier its file name gave it.
  imported?: boolean;
  expectedRevision: number;
}

type Notice = { ok: boolean; text: string } | null;

export function UserAutomations({ index, onIndex, reload }: { index: UserFileIndex | null; onIndex: (index: UserFileIndex) => void; reload: () => void }) {
  const { t } = useTranslation();
  const [reconciling, setReconciling] = useState(false);
  if (!index) return null;
  return (
    <section className={SECTION} data-testid="user-automations">
      <div className="mb-2 flex items-center gap-2">
        <h3 className="flex-1 font-semibold">{t(`${V3}.userAutomations.title`)}</h3>
        {index.writer_active ? (
          <Button
            size="sm"
            variant="outline"
            disabled={reconciling}
            onClick={async () => {
              setReconciling(true);
              try {
                onIndex(await automationsV3.reconcileUserFiles());
              } catch {
                // The index stays as it was; the next load shows the service's state.
              } finally {
                setReconciling(false);
              }
            }}
          >
            {t(reconciling ? `${V3}.userAutomations.reconciling` : `${V3}.userAutomations.reconcile`)}
          </Button>
        ) : null}
      </div>
      <RuntimeBox index={index} onPolicy={(policy) => onIndex({ ...index, runtime_policy: policy })} />
      {index.writer_active ? (
        <FileEditor index={index} reload={reload} />
      ) : index.items.length === 0 ? (
        <p className="text-sm text-[hsl(var(--muted-foreground))]">{t(`${V3}.userAutomations.empty`)}</p>
      ) : (
        <ul className="space-y-2">
          {index.items.map((item) => (
            <li key={item.automation_id} className="rounded-md border border-[hsl(var(--border))] p-2 text-sm">
              <p className="font-medium">{item.definition?.title ?? t(`${V3}.userAutomations.unknownTitle`)}</p>
              <p className="text-xs text-[hsl(var(--muted-foreground))]">{t(`${V3}.userAutomations.description`)}</p>
              <p className="text-xs">
                {statusText(t, item.parse_status)} · {t(`${V3}.revision`, { revision: item.revision })} · {t(`${V3}.userAutomations.readOnly`)}
              </p>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function RuntimeBox({ index, onPolicy }: { index: UserFileIndex; onPolicy: (policy: NonNullable<UserFileIndex['runtime_policy']>) => void }) {
  const { t } = useTranslation();
  const policy = index.runtime_policy ?? {};
  const [enabled, setEnabled] = useState(policy.executor_enabled ?? false);
  const [consent, setConsent] = useState(policy.provider_consent ?? false);
  const [limit, setLimit] = useState(policy.monthly_cost_units ?? 0);
  const [ticked, setTicked] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState(false);
  const save = async () => {
    setSaving(true);
    setError(false);
    try {
      const answer = await automationsV3.saveRuntimePolicy({
        expected_policy_revision: policy.policy_revision ?? 0,
        expected_edition: index.edition ?? '',
        executor_enabled: enabled,
        consent,
        monthly_cost_units: limit,
      });
      onPolicy(answer);
      setTicked(false);
    } catch {
      setError(true);
    } finally {
      setSaving(false);
    }
  };
  return (
    <div className="mb-3 rounded-md bg-[hsl(var(--muted)/0.5)] p-3 text-sm" data-testid="user-runtime">
      <p className="font-medium">{t(`${V3}.userAutomations.runtimeTitle`)}</p>
      <p>
        {policy.effective_enabled ? (
          <span className="text-emerald-700">{t(`${V3}.userAutomations.runtimeActive`)}</span>
        ) : (
          <span className="text-amber-700">
            {t(`${V3}.userAutomations.runtimeBlocked`, { reason: statusText(t, policy.reason_code || 'runtime_unavailable') })}
          </span>
        )}
        {' · '}
        {t(`${V3}.userAutomations.deliveryClosed`)}
      </p>
      <label className="mt-1 flex items-center gap-2">
        <input type="checkbox" checked={enabled} onChange={(e) => setEnabled(e.target.checked)} />
        {t(`${V3}.userAutomations.runEnabled`)}
      </label>
      <label className="flex items-center gap-2">
        <input type="checkbox" checked={consent} onChange={(e) => setConsent(e.target.checked)} />
        {t(`${V3}.userAutomations.providerAllowed`)}
      </label>
      <label className="flex items-center gap-2">
        {t(`${V3}.policy.monthlyLimit`)}
        <input
          type="number"
          min={0}
          max={1_000_000}
          className={cn(INPUT, 'w-28')}
          value={limit}
          onChange={(e) => setLimit(Math.max(0, Math.min(1_000_000, Number(e.target.value) || 0)))}
        />
      </label>
      <label className="mt-1 flex items-start gap-2">
        <input type="checkbox" checked={ticked} onChange={(e) => setTicked(e.target.checked)} />
        <span>{t(`${V3}.userAutomations.confirm`)}</span>
      </label>
      <Button size="sm" className="mt-1" disabled={!index.writer_active || saving || !ticked} onClick={() => void save()}>
        {t(`${V3}.userAutomations.save`)}
      </Button>
      {error ? (
        <p role="alert" className="text-red-600">
          {t(`${V3}.userAutomations.saveError`)}
        </p>
      ) : null}
    </div>
  );
}

function FileEditor({ index, reload }: { index: UserFileIndex; reload: () => void }) {
  const { t } = useTranslation();
  const models = useModelStatus();
  const [draft, setDraft] = useState<Draft | null>(null);
  const [preview, setPreview] = useState<ValidationPreview | null>(null);
  const [ticked, setTicked] = useState(false);
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState<Notice>(null);
  const [history, setHistory] = useState<FileHistory | null>(null);
  const [historyPreview, setHistoryPreview] = useState<ValidationPreview | null>(null);
  const fileInput = useRef<HTMLInputElement>(null);

  const change = (next: Draft) => {
    setDraft(next);
    setPreview(null);
    setTicked(false);
  };
  const say = (ok: boolean, key: string, options?: Record<string, unknown>) => setNotice({ ok, text: t(`${V3}.${key}`, options) });
  const act = async (work: () => Promise<void>) => {
    setBusy(true);
    setNotice(null);
    try {
      await work();
    } finally {
      setBusy(false);
    }
  };

  const importFile = async (file: File | undefined) => {
    const id = file ? importIdentifier(file.name) : null;
    if (!file || file.size > IMPORT_MAX_BYTES || !id) {
      say(false, 'editor.errors.import');
      return;
    }
    change({ id, text: await file.text(), isNew: true, imported: true, expectedRevision: 0 });
    say(true, 'editor.imported');
  };

  const edit = (item: UserFileItem) =>
    act(async () => {
      try {
        const { content } = await automationsV3.exportUserFile(item.automation_id);
        const text = setRevisionLine(content, item.revision + 1);
        if (text === null) return say(false, 'editor.errors.load');
        change({ id: item.automation_id, text, isNew: false, expectedRevision: item.revision });
      } catch {
        say(false, 'editor.errors.load');
      }
    });

  // The service files a user file under its identifier; only a safe one may leave the editor.
  const unsafeId = draft !== null && !isSafeIdentifier(draft.id);

  const validate = () =>
    draft &&
    !unsafeId &&
    act(async () => {
      try {
        setPreview((await automationsV3.validateUserFile(draft.id, draft.text)).preview);
        say(true, 'editor.valid');
      } catch {
        setPreview(null);
        say(false, 'editor.errors.invalid');
      }
    });

  const save = () =>
    draft &&
    preview &&
    !unsafeId &&
    act(async () => {
      try {
        const answer = draft.isNew
          ? await automationsV3.createUserFile(draft.id, draft.text, preview.target)
          : await automationsV3.updateUserFile(draft.id, draft.text, draft.expectedRevision, preview.target);
        const stored = answer.preview?.revision ?? draft.expectedRevision + 1;
        setDraft({ ...draft, text: setRevisionLine(draft.text, stored + 1) ?? draft.text, isNew: false, expectedRevision: stored });
        setPreview(null);
        setTicked(false);
        say(true, draft.isNew ? 'editor.created' : 'editor.updated');
        reload();
      } catch {
        say(false, 'editor.errors.save');
      }
    });

  const lockedRole = preview?.provider?.model_role && models.feature(`runek.model_role.${preview.provider.model_role}`)?.state === 'locked';

  return (
    <div className="space-y-3" data-testid="file-editor">
      <div className="flex flex-wrap gap-2">
        <Button
          size="sm"
          variant="outline"
          disabled={busy}
          onClick={() => {
            const id = newRequestId();
            change({ id, text: newDraftTemplate(id, index.edition ?? ''), isNew: true, expectedRevision: 0 });
          }}
        >
          {t(`${V3}.editor.newDraft`)}
        </Button>
        <Button size="sm" variant="outline" disabled={busy} onClick={() => fileInput.current?.click()}>
          {t(`${V3}.editor.import`)}
        </Button>
        <input
          ref={fileInput}
          type="file"
          accept=".md,.markdown,.txt,text/markdown,text/plain"
          className="hidden"
          data-testid="file-import"
          onChange={(e) => {
            void importFile(e.target.files?.[0]);
            e.target.value = '';
          }}
        />
      </div>
      {index.index_complete === false ? <p className="text-sm text-amber-700">{t(`${V3}.editor.indexIncomplete`)}</p> : null}
      {notice ? (
        <p role={notice.ok ? 'status' : 'alert'} className={cn('text-sm', notice.ok ? 'text-emerald-700' : 'text-red-600')}>
          {notice.text}
        </p>
      ) : null}
      {draft ? (
        <div className="space-y-2 rounded-md border border-[hsl(var(--primary)/0.4)] p-3" data-testid="file-draft">
          <label className="flex flex-col text-sm">
            {t(`${V3}.editor.identifier`)}
            <input
              className={INPUT}
              value={draft.id}
              readOnly={!draft.isNew || draft.imported}
              aria-invalid={unsafeId}
              onChange={(e) => change({ ...draft, id: e.target.value })}
            />
          </label>
          {unsafeId ? (
            <p role="alert" className="text-sm text-red-600">
              {t(`${V3}.editor.errors.identifier`)}
            </p>
          ) : null}
          <label className="flex flex-col text-sm">
            {t(`${V3}.editor.text`)}
            <textarea className={cn(INPUT, 'font-mono text-xs')} rows={18} value={draft.text} onChange={(e) => change({ ...draft, text: e.target.value })} />
          </label>
          <div className="flex flex-wrap gap-2">
            <Button size="sm" variant="outline" disabled={busy || unsafeId} onClick={() => void validate()}>
              {t(`${V3}.editor.validate`)}
            </Button>
            <Button size="sm" disabled={busy || unsafeId || !preview || !ticked} onClick={() => void save()}>
              {t(draft.isNew ? `${V3}.editor.create` : `${V3}.editor.saveChanges`)}
            </Button>
            <Button size="sm" variant="ghost" onClick={() => setDraft(null)}>
              {t(`${V3}.editor.close`)}
            </Button>
          </div>
          {preview ? (
            <div className="rounded bg-[hsl(var(--muted)/0.5)] p-2 text-xs" data-testid="file-preview">
              <p>
                {t(`${V3}.editor.previewSummary`, {
                  title: preview.title,
                  revision: preview.revision,
                  delivery: preview.delivery_class,
                  destination: preview.destination,
                })}
              </p>
              <p>
                {t(`${V3}.editor.targetSummary`, {
                  user: preview.target.user_id,
                  edition: preview.target.edition,
                  companion: preview.target.companion_id ?? t(`${V3}.editor.noCompanion`),
                })}
              </p>
              <p>
                {t(`${V3}.editor.scheduleSummary`, {
                  schedule: preview.schedule?.at ?? preview.schedule?.expression ?? '',
                  timezone: preview.schedule?.timezone ?? '',
                })}
              </p>
              <p>{t(`${V3}.editor.providerSummary`, { role: preview.provider?.model_role ?? '', units: preview.provider?.monthly_cost_units ?? 0 })}</p>
              <p>
                {lockedRole
                  ? t(`${V3}.editor.runtimeBlocked`, { reason: t(`${V3}.editor.modelLocked`) })
                  : preview.runtime?.effective_enabled
                    ? t(`${V3}.editor.runtimeReady`)
                    : t(`${V3}.editor.runtimeBlocked`, { reason: statusText(t, preview.runtime?.reason_code || 'runtime_unavailable') })}
              </p>
              {lockedRole ? <ModelNotice variant="locked" description={t('shell.modelNotice.features.automationModel')} /> : null}
              <label className="mt-1 flex items-start gap-2">
                <input type="checkbox" checked={ticked} onChange={(e) => setTicked(e.target.checked)} />
                <span>
                  {t(`${V3}.editor.confirmTarget`, {
                    user: preview.target.user_id,
                    edition: preview.target.edition,
                    companion: preview.target.companion_id ?? t(`${V3}.editor.noCompanion`),
                  })}
                </span>
              </label>
            </div>
          ) : null}
        </div>
      ) : null}
      <ul className="space-y-2">
        {index.items.map((item) => {
          const d = item.definition;
          return (
            <li
              key={item.automation_id}
              className="rounded-md border border-[hsl(var(--border))] p-2 text-sm"
              data-testid="file-card"
              data-file={item.automation_id}
            >
              <p className="font-mono text-xs">{item.automation_id}</p>
              <p className="text-xs">
                {statusText(t, item.parse_status)} · {t(`${V3}.revision`, { revision: item.revision })} ·{' '}
                {t(item.archived ? `${V3}.editor.archivedState` : `${V3}.editor.activeState`)}
              </p>
              {d ? (
                <>
                  <p className="font-medium">{d.title}</p>
                  <p className="text-xs">
                    {d.schedule?.at ?? d.schedule?.expression} · {d.schedule?.timezone}
                  </p>
                  <p className="text-xs">
                    {t(`${V3}.editor.target`, {
                      user: d.target?.user_id ?? '',
                      edition: d.target?.edition ?? '',
                      companion: d.target?.companion_id ?? t(`${V3}.editor.noCompanion`),
                    })}
                  </p>
                  <p className="text-xs">
                    {d.model_role} ·{' '}
                    {d.runtime?.effective_enabled
                      ? t(`${V3}.editor.runtimeReady`)
                      : t(`${V3}.editor.runtimeBlocked`, { reason: statusText(t, d.runtime?.reason_code || 'runtime_unavailable') })}
                  </p>
                </>
              ) : null}
              <div className="mt-1 flex flex-wrap gap-1">
                {!item.archived ? (
                  <>
                    <Button size="sm" variant="outline" disabled={busy} onClick={() => void edit(item)}>
                      {t(`${V3}.editor.edit`)}
                    </Button>
                    <Button
                      size="sm"
                      variant="outline"
                      disabled={busy}
                      onClick={() =>
                        void act(async () => {
                          try {
                            const answer = await automationsV3.dryRunUserFile(item.automation_id);
                            say(true, 'editor.dryRunValid', { count: answer.source_count ?? 0 });
                          } catch {
                            say(false, 'editor.errors.dryRun');
                          }
                        })
                      }
                    >
                      {t(`${V3}.run.dryRun`)}
                    </Button>
                  </>
                ) : null}
                <Button
                  size="sm"
                  variant="ghost"
                  disabled={busy}
                  onClick={() =>
                    void act(async () => {
                      try {
                        downloadMarkdown(`${item.automation_id}.md`, (await automationsV3.exportUserFile(item.automation_id)).content);
                      } catch {
                        say(false, 'editor.errors.export');
                      }
                    })
                  }
                >
                  {t(`${V3}.editor.export`)}
                </Button>
                <Button
                  size="sm"
                  variant="ghost"
                  disabled={busy}
                  onClick={() =>
                    void act(async () => {
                      setHistoryPreview(null);
                      try {
                        setHistory(await automationsV3.userFileHistory(item.automation_id));
                      } catch {
                        say(false, 'editor.errors.history');
                      }
                    })
                  }
                >
                  {t(`${V3}.editor.history`)}
                </Button>
                <Button
                  size="sm"
                  variant="ghost"
                  disabled={busy}
                  onClick={() =>
                    void act(async () => {
                      try {
                        if (item.archived) await automationsV3.restoreUserFile(item.automation_id);
                        else await automationsV3.archiveUserFile(item.automation_id);
                        say(true, item.archived ? 'editor.restored' : 'editor.archived');
                        reload();
                      } catch {
                        say(false, 'editor.errors.archive');
                      }
                    })
                  }
                >
                  {t(item.archived ? `${V3}.editor.restore` : `${V3}.editor.archive`)}
                </Button>
              </div>
              {history?.automation_id === item.automation_id ? (
                <div className="mt-2 text-xs" data-testid="file-history">
                  {history.complete === false ? <p className="text-amber-700">{t(`${V3}.editor.historyIncomplete`)}</p> : null}
                  {history.items.length === 0 ? <p>{t(`${V3}.editor.historyEmpty`)}</p> : null}
                  <ul>
                    {history.items.map((entry) => (
                      <li key={entry.revision} className="flex flex-wrap items-center gap-2">
                        {t(`${V3}.editor.historyItem`, {
                          revision: entry.revision,
                          status: statusText(t, entry.status),
                          size: entry.size ?? '?',
                          hash: entry.hash ? entry.hash.slice(0, 12) : t(`${V3}.editor.noHash`),
                        })}
                        {entry.reason ? ` · ${entry.reason}` : ''}
                        {entry.status === 'valid' ? (
                          <>
                            <button
                              type="button"
                              className="underline"
                              onClick={() =>
                                automationsV3.previewRevision(item.automation_id, entry.revision).then(
                                  (answer) => setHistoryPreview(answer.preview),
                                  () => say(false, 'editor.errors.historyPreview'),
                                )
                              }
                            >
                              {t(`${V3}.editor.preview`)}
                            </button>
                            <button
                              type="button"
                              className="underline"
                              onClick={() =>
                                automationsV3.exportRevision(item.automation_id, entry.revision).then(
                                  (answer) => downloadMarkdown(`${item.automation_id}-r${entry.revision}.md`, answer.content),
                                  () => say(false, 'editor.errors.historyExport'),
                                )
                              }
                            >
                              {t(`${V3}.editor.exportRevision`)}
                            </button>
                          </>
                        ) : null}
                      </li>
                    ))}
                  </ul>
                  {historyPreview ? (
                    <p>
                      {t(`${V3}.revision`, { revision: historyPreview.revision })} · {historyPreview.title} · {historyPreview.delivery_class} ·{' '}
                      {t(`${V3}.editor.sources`, { count: historyPreview.source_count ?? 0 })}
                    </p>
                  ) : null}
                </div>
              ) : null}
            </li>
          );
        })}
      </ul>
      <p className="text-xs text-[hsl(var(--muted-foreground))]">{t(`${V3}.editor.footer`)}</p>
    </div>
  );
}
