// The moment editor: edits an entry of the chronicle or shapes a new one from a chat message.
// Limits are counted in characters (code points) here, not by the fields' maxLength, which counts
// UTF-16 units and would refuse half of an emoji.
import * as Dialog from '@radix-ui/react-dialog';
import { Loader2 } from 'lucide-react';
import { useId, useState, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { codePoints, cutCodePoints, REQUEST_TOPICS_MAX, SUMMARY_MAX, TITLE_MAX, TOPIC_LABEL_MAX, type PalluEntry, type PalluTopic } from './api';
import {
  companionPermitted,
  initialForm,
  submitEditor,
  toggleTopic,
  type EditorError,
  type EditorForm,
  type EditorPerspective,
  type EditorResult,
  type EditorSeed,
} from './editor';
import { useFormat } from './format';

export interface MomentEditorProps {
  open: boolean;
  entry?: PalluEntry | null;
  seed?: EditorSeed | null;
  topics: PalluTopic[];
  saving: boolean;
  onSave: (result: EditorResult) => void;
  onClose: () => void;
  submitLabel?: string;
  personaName: string;
  sourceLabel?: string;
}

export function MomentEditor(props: MomentEditorProps) {
  const { open, saving, onClose } = props;
  return (
    <Dialog.Root open={open} onOpenChange={(next) => !next && !saving && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/40" />
        {/* Mounted per opening, so the form starts from the entry or the seed each time. */}
        {open ? <EditorContent {...props} /> : null}
      </Dialog.Portal>
    </Dialog.Root>
  );
}

const FIELD = 'rounded border border-[hsl(var(--border))] bg-[hsl(var(--background))] px-2 py-1 text-sm disabled:opacity-60';

function EditorContent({ entry, seed, topics, saving, onSave, onClose, submitLabel, personaName, sourceLabel }: MomentEditorProps) {
  const { t } = useTranslation();
  const { number } = useFormat();
  const [form, setForm] = useState<EditorForm>(() => initialForm(entry, seed));
  const [error, setError] = useState<EditorError | null>(null);
  const permitted = companionPermitted(entry);
  const ids = { title: useId(), meaning: useId(), topic: useId() };
  const editing = Boolean(entry);

  const change = (patch: Partial<EditorForm>) => setForm((current) => ({ ...current, ...patch }));
  const describeSource = entry
    ? t('shell.pallu.editor.sourceCount', { count: entry.source.message_ids.length, formattedCount: number(entry.source.message_ids.length) })
    : (sourceLabel ?? t('shell.pallu.editor.sourceFallback'));

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (saving) return;
    const outcome = submitEditor(form, permitted);
    if ('error' in outcome) {
      setError(outcome.error);
      return;
    }
    setError(null);
    onSave(outcome.result);
  };

  const perspectives: Array<[EditorPerspective, string]> = [
    ['user', t('shell.pallu.editor.perspectiveUser')],
    ['shared', t('shell.pallu.editor.perspectiveShared')],
  ];
  if (permitted) perspectives.push(['companion', t('shell.pallu.editor.perspectiveCompanion')]);
  const errorValues = Object.fromEntries(Object.entries(error?.values ?? {}).map(([k, v]) => [k, number(v)]));

  return (
    <Dialog.Content
      className="fixed left-1/2 top-1/2 z-50 flex max-h-[92vh] w-[min(36rem,94vw)] -translate-x-1/2 -translate-y-1/2 flex-col gap-3 overflow-y-auto rounded-xl border border-[hsl(var(--border))] bg-[hsl(var(--popover))] p-5 text-[hsl(var(--popover-foreground))] shadow-xl"
      data-testid="pallu-editor"
      onEscapeKeyDown={(event) => saving && event.preventDefault()}
      onInteractOutside={(event) => saving && event.preventDefault()}
    >
      <Dialog.Title className="text-lg font-semibold">{t(editing ? 'shell.pallu.editor.titleEdit' : 'shell.pallu.editor.titleCapture')}</Dialog.Title>
      <Dialog.Description className="text-sm text-[hsl(var(--muted-foreground))]">
        {t('shell.pallu.editor.sourceDescription', { sourceLabel: describeSource })}
      </Dialog.Description>
      <form className="flex flex-col gap-3" onSubmit={submit} noValidate>
        <div className="flex flex-col gap-1">
          <div className="flex items-baseline justify-between text-sm">
            <label htmlFor={ids.title} className="font-medium">
              {t('shell.pallu.editor.fieldTitle')}
            </label>
            <span className="text-xs text-[hsl(var(--muted-foreground))]" data-testid="pallu-title-counter">
              {t('shell.pallu.editor.counter', { count: number(codePoints(form.title)), max: number(TITLE_MAX) })}
            </span>
          </div>
          <input
            id={ids.title}
            className={FIELD}
            value={form.title}
            autoFocus
            disabled={saving}
            onChange={(event) => change({ title: cutCodePoints(event.target.value, TITLE_MAX) })}
          />
        </div>

        <fieldset className="flex flex-col gap-1" disabled={saving}>
          <legend className="text-sm font-medium">{t('shell.pallu.editor.perspective')}</legend>
          <div role="radiogroup" aria-label={t('shell.pallu.editor.perspective')} className="flex flex-wrap gap-2">
            {perspectives.map(([value, label]) => (
              <button
                key={value}
                type="button"
                role="radio"
                aria-checked={form.perspective === value}
                disabled={saving}
                onClick={() => change({ perspective: value })}
                className={`rounded-full border px-3 py-1 text-sm ${form.perspective === value ? 'border-[hsl(var(--primary))] bg-[hsl(var(--primary)/0.15)]' : 'border-[hsl(var(--border))]'}`}
              >
                {label}
              </button>
            ))}
          </div>
        </fieldset>

        {entry?.companion_note && permitted ? (
          <div className="rounded border border-dashed border-[hsl(var(--border))] p-2 text-sm" data-testid="pallu-companion-note">
            <p className="text-xs font-medium uppercase text-[hsl(var(--muted-foreground))]">{t('shell.pallu.editor.companionNote')}</p>
            <p className="whitespace-pre-wrap">{entry.companion_note}</p>
            <p className="text-xs text-[hsl(var(--muted-foreground))]">{t('shell.pallu.editor.companionNoteHint')}</p>
          </div>
        ) : null}

        <div className="flex flex-col gap-1">
          <div className="flex items-baseline justify-between text-sm">
            <label htmlFor={ids.meaning} className="font-medium">
              {t('shell.pallu.editor.meaning')}
            </label>
            <span className="text-xs text-[hsl(var(--muted-foreground))]">
              {t('shell.pallu.editor.counter', { count: number(codePoints(form.meaning)), max: number(SUMMARY_MAX) })}
            </span>
          </div>
          <textarea
            id={ids.meaning}
            className={FIELD}
            rows={5}
            value={form.meaning}
            placeholder={t('shell.pallu.editor.meaningPlaceholder')}
            disabled={saving}
            onChange={(event) => change({ meaning: cutCodePoints(event.target.value, SUMMARY_MAX) })}
          />
        </div>

        <div className="flex items-start justify-between gap-3">
          <div className="text-sm">
            <p className="font-medium">{t('shell.pallu.editor.recall')}</p>
            <p className="text-xs text-[hsl(var(--muted-foreground))]">{t('shell.pallu.editor.recallHint')}</p>
          </div>
          <button
            type="button"
            role="switch"
            aria-checked={form.recall === 'presence'}
            aria-label={t('shell.pallu.editor.recallName', { personaName })}
            disabled={saving}
            onClick={() => change({ recall: form.recall === 'presence' ? 'never' : 'presence' })}
            className={`relative h-6 w-11 shrink-0 rounded-full transition-colors disabled:opacity-60 ${form.recall === 'presence' ? 'bg-[hsl(var(--primary))]' : 'bg-[hsl(var(--muted))]'}`}
          >
            <span className={`absolute top-0.5 h-5 w-5 rounded-full bg-white shadow transition-all ${form.recall === 'presence' ? 'left-5' : 'left-0.5'}`} />
          </button>
        </div>

        <fieldset className="flex flex-col gap-2" disabled={saving}>
          <legend className="text-sm font-medium">{t('shell.pallu.editor.topics')}</legend>
          {topics.length ? (
            <div className="flex flex-wrap gap-2">
              {topics.map((topic) => (
                <button
                  key={topic.id}
                  type="button"
                  aria-pressed={form.topicIds.includes(topic.id)}
                  onClick={() => {
                    const next = toggleTopic(form.topicIds, topic.id);
                    change({ topicIds: next.topicIds });
                    setError(next.error);
                  }}
                  className={`rounded-full border px-2 py-0.5 text-xs ${form.topicIds.includes(topic.id) ? 'border-[hsl(var(--primary))] bg-[hsl(var(--primary)/0.15)]' : 'border-[hsl(var(--border))]'}`}
                >
                  {topic.label}
                </button>
              ))}
            </div>
          ) : null}
          <input
            id={ids.topic}
            className={FIELD}
            value={form.newTopic}
            placeholder={t('shell.pallu.editor.newTopicPlaceholder')}
            aria-label={t('shell.pallu.editor.newTopicName')}
            disabled={saving || form.topicIds.length >= REQUEST_TOPICS_MAX}
            onChange={(event) => change({ newTopic: cutCodePoints(event.target.value, TOPIC_LABEL_MAX) })}
          />
        </fieldset>

        {error ? (
          <p role="alert" className="text-sm text-red-500" data-testid="pallu-editor-error">
            {t(error.key, errorValues)}
          </p>
        ) : null}
        <div className="flex justify-end gap-2">
          <button type="button" className="rounded border px-3 py-1 text-sm disabled:opacity-60" disabled={saving} onClick={onClose}>
            {t('shell.pallu.editor.cancel')}
          </button>
          <button
            type="submit"
            disabled={saving}
            aria-busy={saving || undefined}
            className="inline-flex items-center gap-2 rounded bg-[hsl(var(--primary))] px-3 py-1 text-sm text-[hsl(var(--primary-foreground))] disabled:opacity-70"
          >
            {saving ? <Loader2 className="h-4 w-4 animate-spin" aria-hidden /> : null}
            {submitLabel ?? t(editing ? 'shell.pallu.editor.save' : 'shell.pallu.editor.capture')}
          </button>
        </div>
      </form>
    </Dialog.Content>
  );
}
