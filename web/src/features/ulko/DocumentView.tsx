// One Ulko document: transcripts as speaker blocks, notes as Markdown with their full transcript folded
// away, the title field with the assistant's suggestion, and the raw editor.
import { Loader2, Pencil, Sparkles } from 'lucide-react';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { cn } from '../../lib/ui/cn';
import { MarkdownText } from '../../lib/markdown/MarkdownText';
import { speakerBlocks, splitDetails, ulkoApi, type UlkoFile, type UlkoItem } from './documents';

const PALETTE = [
  'border-sky-500 text-sky-700 dark:text-sky-300',
  'border-emerald-500 text-emerald-700 dark:text-emerald-300',
  'border-amber-500 text-amber-700 dark:text-amber-300',
  'border-fuchsia-500 text-fuchsia-700 dark:text-fuchsia-300',
  'border-rose-500 text-rose-700 dark:text-rose-300',
  'border-indigo-500 text-indigo-700 dark:text-indigo-300',
];

const BUTTON =
  'inline-flex items-center gap-2 rounded-md border border-[hsl(var(--border))] px-3 py-1.5 text-sm hover:bg-[hsl(var(--accent))] disabled:opacity-50';

/** The document without a leading frontmatter block. */
export function withoutFrontmatter(content: string): string {
  const match = /^---\r?\n[\s\S]*?\r?\n---[ \t]*(?:\r?\n|$)/.exec(content);
  return match ? content.slice(match[0].length) : content;
}

export function SpeakerBlocks({ content }: { content: string }) {
  const { t } = useTranslation();
  const blocks = speakerBlocks(content);
  return (
    <div className="flex flex-col gap-3" data-testid="ulko-speaker-blocks">
      {blocks.map((block, index) => (
        <div key={index} className={cn('border-l-4 pl-3', PALETTE[block.colour].split(' ')[0])} data-testid="ulko-speaker-block">
          <p className={cn('text-xs font-semibold', PALETTE[block.colour].split(' ').slice(1).join(' '))}>
            <span data-testid="ulko-speaker">{block.speaker ?? t('shell.ulko.viewer.unknownSpeaker')}</span>
            {block.time ? <span className="ml-2 font-normal text-[hsl(var(--muted-foreground))]">{block.time}</span> : null}
          </p>
          {block.lines.map((line, i) => (
            <p key={i} className="whitespace-pre-wrap text-sm">
              {line}
            </p>
          ))}
        </div>
      ))}
    </div>
  );
}

function Body({ file, kind }: { file: UlkoFile; kind: UlkoItem['kind'] | undefined }) {
  const { t } = useTranslation();
  const body = withoutFrontmatter(file.content);
  if (kind === 'transcript') return <SpeakerBlocks content={body} />;
  const split = splitDetails(body);
  if (!split) return <MarkdownText text={body} />;
  return (
    <div className="flex flex-col gap-4">
      <MarkdownText text={split.note} />
      <details className="rounded-lg border border-[hsl(var(--border))] p-3" data-testid="ulko-full-transcript">
        <summary className="cursor-pointer text-sm font-medium">{t('shell.ulko.viewer.fullTranscript')}</summary>
        <div className="mt-3">
          <SpeakerBlocks content={split.transcript} />
        </div>
      </details>
    </div>
  );
}

export interface DocumentViewProps {
  path: string;
  item: UlkoItem | undefined;
  file: UlkoFile | undefined;
  loading: boolean;
  failed: boolean;
  /** Reloads the list and the document after a change. */
  onChanged: () => Promise<void>;
  onDirtyChange: (dirty: boolean) => void;
}

export function DocumentView({ path, item, file, loading, failed, onChanged, onDirtyChange }: DocumentViewProps) {
  const { t } = useTranslation();
  const [titleDraft, setTitleDraft] = useState<string | null>(null);
  const [rawDraft, setRawDraft] = useState<string | null>(null);
  const [working, setWorking] = useState<'suggest' | 'title' | 'save' | null>(null);
  const [error, setError] = useState<string | null>(null);

  const dirty = (rawDraft !== null && rawDraft !== file?.content) || (titleDraft !== null && titleDraft !== (item?.title ?? ''));
  useEffect(() => onDirtyChange(dirty), [dirty, onDirtyChange]);
  useEffect(() => () => onDirtyChange(false), [onDirtyChange]);

  const suggest = async () => {
    if (working) return;
    setWorking('suggest');
    setError(null);
    try {
      const title = await ulkoApi.suggestTitle(path);
      setTitleDraft(title || item?.title || '');
    } catch {
      setError(t('shell.ulko.errors.suggestTitle'));
      setTitleDraft(item?.title ?? '');
    } finally {
      setWorking(null);
    }
  };

  const applyTitle = async () => {
    if (working || titleDraft === null || !titleDraft.trim()) return;
    setWorking('title');
    setError(null);
    try {
      if (!(await ulkoApi.action(path, 'set_title', { title: titleDraft.trim() }))) throw new Error('set_title');
      setTitleDraft(null);
      await onChanged();
    } catch {
      setError(t('shell.ulko.errors.saveTitle'));
    } finally {
      setWorking(null);
    }
  };

  const save = async () => {
    if (working || rawDraft === null) return;
    setWorking('save');
    setError(null);
    try {
      await ulkoApi.save(path, rawDraft);
      setRawDraft(null);
      await onChanged();
    } catch {
      setError(t('shell.ulko.errors.save'));
    } finally {
      setWorking(null);
    }
  };

  if (loading && !file) {
    return (
      <p className="flex items-center gap-2 p-4 text-sm text-[hsl(var(--muted-foreground))]">
        <Loader2 className="h-4 w-4 animate-spin" aria-hidden />
        {t('shell.ulko.viewer.loading')}
      </p>
    );
  }
  if (failed || !file) {
    return (
      <p role="alert" className="p-4 text-sm text-red-600">
        {t('shell.ulko.errors.loadFile')}
      </p>
    );
  }

  return (
    <article className="flex min-h-0 flex-1 flex-col gap-4 overflow-y-auto p-4" data-testid="ulko-document" data-path={path}>
      <div className="flex flex-wrap items-center gap-2">
        {titleDraft === null ? (
          <button type="button" className={BUTTON} onClick={() => void suggest()} disabled={working !== null} title={t('shell.ulko.viewer.suggestTitleWith')}>
            {working === 'suggest' ? <Loader2 className="h-4 w-4 animate-spin" aria-hidden /> : <Sparkles className="h-4 w-4" aria-hidden />}
            {t('shell.ulko.viewer.title')}
          </button>
        ) : (
          <form
            className="flex flex-1 items-center gap-2"
            onSubmit={(event) => {
              event.preventDefault();
              void applyTitle();
            }}
          >
            <input
              autoFocus
              className="min-w-0 flex-1 rounded-md border border-[hsl(var(--border))] bg-transparent px-2 py-1.5 text-sm"
              aria-label={t('shell.ulko.viewer.titleInput')}
              value={titleDraft}
              onChange={(event) => setTitleDraft(event.target.value)}
              onKeyDown={(event) => {
                if (event.key === 'Escape') {
                  event.preventDefault();
                  setTitleDraft(null);
                }
              }}
            />
            <button type="submit" className={BUTTON} disabled={working !== null || !titleDraft.trim()}>
              {t('shell.ulko.viewer.applyTitle')}
            </button>
            <button type="button" className={BUTTON} onClick={() => setTitleDraft(null)}>
              {t('shell.ulko.viewer.cancel')}
            </button>
          </form>
        )}
        {rawDraft === null ? (
          <button type="button" className={BUTTON} onClick={() => setRawDraft(file.content)} title={t('shell.ulko.viewer.editRawTitle')}>
            <Pencil className="h-4 w-4" aria-hidden />
            {t('shell.ulko.viewer.edit')}
          </button>
        ) : null}
      </div>
      {error ? (
        <p role="alert" className="text-sm text-red-600">
          {error}
        </p>
      ) : null}
      {rawDraft !== null ? (
        <div className="flex flex-1 flex-col gap-2">
          <p className="text-xs text-[hsl(var(--muted-foreground))]">{t('shell.ulko.viewer.editorHelp')}</p>
          <textarea
            className="min-h-[20rem] flex-1 rounded-md border border-[hsl(var(--border))] bg-transparent p-2 font-mono text-sm"
            aria-label={t('shell.ulko.viewer.rawText')}
            value={rawDraft}
            onChange={(event) => setRawDraft(event.target.value)}
          />
          <div className="flex gap-2">
            <button type="button" className={BUTTON} onClick={() => void save()} disabled={working !== null}>
              {working === 'save' ? <Loader2 className="h-4 w-4 animate-spin" aria-hidden /> : null}
              {t('shell.ulko.viewer.save')}
            </button>
            <button type="button" className={BUTTON} onClick={() => setRawDraft(null)}>
              {t('shell.ulko.viewer.cancel')}
            </button>
          </div>
        </div>
      ) : (
        <Body file={file} kind={item?.kind} />
      )}
    </article>
  );
}
