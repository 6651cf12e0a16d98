// Style suggestions from the user's reactions: proposed ones to decide (approvals), accepted ones to
// edit or delete (memory tab). Every action reloads the record, whatever its outcome.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useConfirm } from '../../../lib/confirm/useConfirm';
import { cn } from '../../../lib/ui/cn';
import { localeOf, type Language } from '../../../lib/format/format';
import {
  acceptLearning,
  APPLIES_WHEN_LIMIT,
  dropLearning,
  learningFailureKey,
  loadLearnings,
  loadLearningSources,
  saveLearning,
  STATEMENT_LIMIT,
  validEdit,
  type Learning,
  type LearningEdit,
  type LearningSource,
  type ReactionLearnings,
} from './reactionLearnings';

const R = 'shell.runek.reactionLearnings';
const BUTTON = 'rounded-md border border-[hsl(var(--border))] px-3 py-1 text-sm disabled:opacity-50';
const PRIMARY = 'rounded-md bg-[hsl(var(--primary))] px-3 py-1 text-sm text-[hsl(var(--primary-foreground))] disabled:opacity-50';

export interface ReactionLearningListProps {
  form: 'proposed' | 'accepted';
  language: Language;
  /** The length of the form's list once loaded (null before), and whether the load failed. */
  onReport?: (count: number | null, failed: boolean) => void;
}

function mediumDate(value: string | undefined, language: Language): string {
  if (!value) return '';
  const time = Date.parse(value);
  return Number.isNaN(time) ? value : new Intl.DateTimeFormat(localeOf(language), { dateStyle: 'medium' }).format(time);
}

export function ReactionLearningList({ form, language, onReport }: ReactionLearningListProps) {
  const { t } = useTranslation();
  const { confirm, confirmDialog } = useConfirm();
  const [record, setRecord] = useState<ReactionLearnings | null>(null);
  const [failed, setFailed] = useState(false);
  const [editing, setEditing] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [notice, setNotice] = useState<{ kind: 'ok' | 'error'; text: string } | null>(null);
  const report = useRef(onReport);
  report.current = onReport;
  const live = useRef(true);
  useEffect(() => () => void (live.current = false), []);

  const load = useCallback(async () => {
    try {
      const next = await loadLearnings();
      if (!live.current) return;
      setRecord(next);
      setFailed(false);
      report.current?.((form === 'proposed' ? next.proposed : next.accepted).length, false);
    } catch {
      if (!live.current) return;
      setFailed(true);
      report.current?.(null, true);
    }
  }, [form]);
  useEffect(() => void load(), [load]);

  const run = async (entry: Learning, action: () => Promise<unknown>, done: 'accepted' | 'saved' | 'rejected' | 'deleted') => {
    setBusy(entry.id);
    try {
      await action();
      if (!live.current) return;
      setNotice({ kind: 'ok', text: t(`${R}.toasts.${done}`) });
      setEditing(null);
    } catch (error) {
      if (!live.current) return;
      setNotice({ kind: 'error', text: t(`${R}.toasts.${learningFailureKey(error)}`) });
    } finally {
      if (live.current) setBusy(null);
      await load();
    }
  };

  const entries = record ? (form === 'proposed' ? record.proposed : record.accepted) : [];
  const statementOf = (id: string | null | undefined) => (id ? record?.accepted.find((e) => e.id === id)?.statement : undefined);

  return (
    <div className="space-y-2" data-testid={`reaction-learnings-${form}`}>
      {confirmDialog}
      {failed && (
        <p role="alert" className="text-sm text-[hsl(var(--destructive))]">
          {t(`${R}.toasts.loadError`)}
        </p>
      )}
      {notice && (
        <p role={notice.kind === 'error' ? 'alert' : 'status'} className="text-sm" data-testid="reaction-learnings-notice">
          {notice.text}
        </p>
      )}
      {record && form === 'accepted' && !record.enabled && <p className="text-sm text-[hsl(var(--muted-foreground))]">{t(`${R}.empty.disabled`)}</p>}
      {record && form === 'accepted' && entries.length === 0 && <p className="text-sm text-[hsl(var(--muted-foreground))]">{t(`${R}.empty.noAccepted`)}</p>}
      {record && form === 'proposed' && record.unexplained_negative_count > 0 && (
        <p className="text-sm text-[hsl(var(--muted-foreground))]">{t(`${R}.unexplainedNegative`, { count: record.unexplained_negative_count })}</p>
      )}
      {entries.map((entry) => (
        <LearningEntry
          key={entry.id}
          entry={entry}
          form={form}
          language={language}
          enabled={record?.enabled ?? true}
          conflict={statementOf(entry.conflicts_with)}
          busy={busy === entry.id}
          editing={editing === entry.id}
          onEdit={() => setEditing(entry.id)}
          onCancel={() => setEditing(null)}
          onAccept={(edit) => run(entry, () => acceptLearning(entry, edit), 'accepted')}
          onSave={(edit) => run(entry, () => saveLearning(entry, edit), 'saved')}
          onReject={async () => {
            if (await confirm(t(`${R}.confirm.reject`), { destructive: true })) await run(entry, () => dropLearning(entry, 'reject'), 'rejected');
          }}
          onDelete={async () => {
            if (await confirm(t(`${R}.confirm.delete`, { statement: entry.statement ?? '' }), { destructive: true }))
              await run(entry, () => dropLearning(entry, 'delete'), 'deleted');
          }}
        />
      ))}
    </div>
  );
}

interface EntryProps {
  entry: Learning;
  form: 'proposed' | 'accepted';
  language: Language;
  enabled: boolean;
  conflict?: string;
  busy: boolean;
  editing: boolean;
  onEdit: () => void;
  onCancel: () => void;
  onAccept: (edit?: LearningEdit) => void;
  onSave: (edit: LearningEdit) => void;
  onReject: () => void;
  onDelete: () => void;
}

function LearningEntry({ entry, form, language, enabled, conflict, busy, editing, onEdit, onCancel, onAccept, onSave, onReject, onDelete }: EntryProps) {
  const { t } = useTranslation();
  const [showSources, setShowSources] = useState(false);
  const sourceCount = entry.source_message_ids?.length ?? 0;
  const accepted = form === 'accepted';
  return (
    <article className="space-y-1 rounded-lg border border-[hsl(var(--border))] p-3" data-testid="reaction-learning" data-id={entry.id}>
      <p className="flex flex-wrap items-center gap-2 text-xs">
        <span className="rounded-full bg-[hsl(var(--accent))] px-2">{t(`${R}.dimensions.${entry.dimension}`, { defaultValue: entry.dimension ?? '' })}</span>
        {accepted && <span className="rounded-full border px-2">{t(`${R}.status.${enabled ? 'active' : 'inactive'}`)}</span>}
        <span className="text-[hsl(var(--muted-foreground))]">
          {t(`${R}.${accepted ? 'updated' : 'created'}`, { date: mediumDate(accepted ? (entry.updated_at ?? entry.created_at) : entry.created_at, language) })}
        </span>
      </p>
      {editing ? (
        <EditForm entry={entry} form={form} busy={busy} onCancel={onCancel} onSubmit={(edit) => (accepted ? onSave(edit) : onAccept(edit))} />
      ) : (
        <>
          <p>{entry.statement}</p>
          {entry.applies_when && <p className="text-sm text-[hsl(var(--muted-foreground))]">{t(`${R}.appliesWhen`, { text: entry.applies_when })}</p>}
          {conflict && <p className="text-sm text-amber-700">{t(`${R}.conflict`, { statement: conflict })}</p>}
          <div className="flex flex-wrap gap-2">
            {accepted ? (
              <>
                <button type="button" className={BUTTON} disabled={busy} onClick={onEdit}>
                  {t(`${R}.actions.edit`)}
                </button>
                <button type="button" className={BUTTON} disabled={busy} onClick={onDelete}>
                  {t(`${R}.actions.delete`)}
                </button>
              </>
            ) : (
              <>
                <button type="button" className={PRIMARY} disabled={busy} onClick={() => onAccept()}>
                  {t(`${R}.actions.accept`)}
                </button>
                <button type="button" className={BUTTON} disabled={busy} onClick={onEdit}>
                  {t(`${R}.actions.editAccept`)}
                </button>
                <button type="button" className={BUTTON} disabled={busy} onClick={onReject}>
                  {t(`${R}.actions.reject`)}
                </button>
              </>
            )}
            {sourceCount > 0 && (
              <button type="button" className="text-sm underline" aria-expanded={showSources} onClick={() => setShowSources((v) => !v)}>
                {showSources ? t(`${R}.sources.hide`) : t(`${R}.sources.show`, { count: sourceCount })}
              </button>
            )}
          </div>
        </>
      )}
      {showSources && <Sources id={entry.id} language={language} />}
    </article>
  );
}

function EditForm({
  entry,
  form,
  busy,
  onCancel,
  onSubmit,
}: {
  entry: Learning;
  form: 'proposed' | 'accepted';
  busy: boolean;
  onCancel: () => void;
  onSubmit: (edit: LearningEdit) => void;
}) {
  const { t } = useTranslation();
  const [statement, setStatement] = useState(entry.statement ?? '');
  const [appliesWhen, setAppliesWhen] = useState(entry.applies_when ?? '');
  const edit = validEdit(statement, appliesWhen);
  return (
    <form
      className="space-y-2"
      onSubmit={(event) => {
        event.preventDefault();
        if (edit && !busy) onSubmit(edit);
      }}
    >
      <label className="block text-sm">
        {t(`${R}.fields.statement`)}
        <textarea
          className="mt-1 w-full rounded-md border p-2"
          value={statement}
          onChange={(e) => setStatement(e.target.value)}
          aria-invalid={[...statement.trim()].length > STATEMENT_LIMIT}
        />
      </label>
      <label className="block text-sm">
        {t(`${R}.fields.appliesWhen`)}
        <input
          className="mt-1 w-full rounded-md border p-2"
          value={appliesWhen}
          onChange={(e) => setAppliesWhen(e.target.value)}
          aria-invalid={[...appliesWhen.trim()].length > APPLIES_WHEN_LIMIT}
        />
      </label>
      <div className="flex gap-2">
        <button type="submit" className={cn(PRIMARY)} disabled={!edit || busy}>
          {busy ? t(`${R}.actions.saving`) : t(`${R}.actions.${form === 'accepted' ? 'save' : 'accept'}`)}
        </button>
        <button type="button" className={BUTTON} onClick={onCancel}>
          {t(`${R}.actions.cancel`)}
        </button>
      </div>
    </form>
  );
}

function Sources({ id, language }: { id: string; language: Language }) {
  const { t } = useTranslation();
  const [sources, setSources] = useState<LearningSource[] | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let current = true;
    loadLearningSources(id).then(
      (list) => current && setSources(list),
      () => current && setFailed(true),
    );
    return () => void (current = false);
  }, [id]);
  if (failed)
    return (
      <p className="text-sm" role="alert">
        {t(`${R}.sources.error`)}
      </p>
    );
  if (!sources) return <p className="text-sm">{t(`${R}.sources.loading`)}</p>;
  if (sources.length === 0) return <p className="text-sm">{t(`${R}.sources.none`)}</p>;
  return (
    <ul className="space-y-2 text-sm" data-testid="reaction-learning-sources">
      {sources.map((s) => (
        <li key={String(s.message_id)} className="rounded-md bg-[hsl(var(--accent))] p-2">
          <p className="text-xs">
            {mediumDate(s.timestamp, language)} {(s.reactions ?? []).join(' ')}
          </p>
          {s.user_turn && <p>{t(`${R}.sources.userTurn`, { text: s.user_turn })}</p>}
          <p>{t(`${R}.sources.reply`, { text: s.reply ?? '' })}</p>
        </li>
      ))}
    </ul>
  );
}
