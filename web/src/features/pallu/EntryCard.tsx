// One moment of the chronicle: perspective, date, state, meaning, findings, topics and its actions.
import { ExternalLink, ImageOff, Loader2, Star } from 'lucide-react';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { PalluEntry, PalluFinding } from './api';
import { useFormat } from './format';

export type CardAction = 'edit' | 'recall' | 'highlight' | 'hide' | 'restore' | 'remove';

export interface EntryCardProps {
  entry: PalluEntry;
  personaName: string;
  /** Actions are shown only when the area is writable and the card is not a draft preview. */
  writable: boolean;
  preview?: boolean;
  busy: boolean;
  onAction?: (action: CardAction, entry: PalluEntry) => void;
  onOpenSource: (entry: PalluEntry) => void;
}

const SHOWN_TOPICS = 3;
const SHOWN_FINDINGS = 4;

const CHIP = 'rounded-full border border-[hsl(var(--border))] px-2 py-0.5 text-xs';
const ACTION = 'rounded border border-[hsl(var(--border))] px-2 py-1 text-xs hover:bg-[hsl(var(--accent))] disabled:opacity-50';

function stateChip(entry: PalluEntry): string | null {
  if (entry.state === 'candidate') return 'candidate';
  if (entry.state === 'hidden') return 'hidden';
  if (entry.state === 'superseded') return 'superseded';
  if (entry.kind === 'correction') return 'correction';
  return null;
}

function linkName(finding: Extract<PalluFinding, { kind: 'link' }>): string | null {
  if (finding.label) return finding.label;
  try {
    return new URL(finding.url).hostname || null;
  } catch {
    return null;
  }
}

function ImageFinding({ url, alt }: { url: string; alt: string }) {
  const { t } = useTranslation();
  const [failed, setFailed] = useState(false);
  if (failed) {
    return (
      <span className="flex h-24 w-24 flex-col items-center justify-center gap-1 rounded bg-[hsl(var(--muted))] p-1 text-center text-[10px]">
        <ImageOff className="h-4 w-4" aria-hidden />
        {t('shell.pallu.card.imageMissing')}
      </span>
    );
  }
  return <img src={url} alt={alt} loading="lazy" className="h-24 w-24 rounded object-cover" onError={() => setFailed(true)} />;
}

export function EntryCard({ entry, personaName, writable, preview, busy, onAction, onOpenSource }: EntryCardProps) {
  const { t } = useTranslation();
  const { number, date } = useFormat();
  const perspective = entry.perspective === 'companion' ? personaName : t(`shell.pallu.card.perspective.${entry.perspective}`);
  const chip = stateChip(entry);
  const findings = entry.artifacts.slice(0, SHOWN_FINDINGS);
  const moreFindings = entry.artifacts.length - findings.length;
  const moreTopics = entry.topics.length - SHOWN_TOPICS;
  const sourceOk = entry.source.available && entry.source.message_ids.length > 0;
  const editable = writable && !preview && entry.state !== 'candidate' && entry.state !== 'superseded';
  const act = (action: CardAction) => onAction?.(action, entry);

  return (
    <article
      className={`flex flex-col gap-2 rounded-xl border bg-[hsl(var(--card))] p-3 text-sm shadow-sm ${entry.highlighted ? 'border-amber-400' : 'border-[hsl(var(--border))]'}`}
      data-testid="pallu-card"
      data-id={entry.id}
      aria-busy={busy || undefined}
    >
      <div className="flex flex-wrap items-center gap-2 text-xs text-[hsl(var(--muted-foreground))]">
        <span className="font-medium text-[hsl(var(--foreground))]">{perspective}</span>
        <time dateTime={entry.occurred_at}>{date(entry.occurred_at)}</time>
        {chip ? <span className={CHIP}>{t(`shell.pallu.card.state.${chip}`)}</span> : null}
        {entry.highlighted ? (
          <span className={`${CHIP} inline-flex items-center gap-1 border-amber-400`}>
            <Star className="h-3 w-3" aria-hidden />
            {t('shell.pallu.card.highlighted')}
          </span>
        ) : null}
        {busy ? <Loader2 className="h-3 w-3 animate-spin" aria-hidden /> : null}
      </div>
      <h3 className="text-base font-semibold">{entry.title}</h3>
      {entry.shared_summary ? <p className="whitespace-pre-line">{entry.shared_summary}</p> : null}
      {findings.length ? (
        <ul className="flex flex-wrap gap-2" aria-label={t('shell.pallu.card.sharedLink')}>
          {findings.map((finding, index) => (
            <li key={`${finding.kind}-${index}`}>
              {finding.kind === 'image' ? (
                <ImageFinding
                  url={finding.url}
                  alt={t('shell.pallu.card.imageAlt', {
                    title: entry.title,
                    formattedIndex: number(index + 1),
                    formattedTotal: number(entry.artifacts.length),
                  })}
                />
              ) : (
                <a
                  href={finding.url}
                  target="_blank"
                  rel="noopener noreferrer"
                  referrerPolicy="no-referrer"
                  aria-label={t('shell.pallu.card.openLink', { label: linkName(finding) ?? t('shell.pallu.card.sharedLink') })}
                  className="flex max-w-[16rem] items-center gap-2 rounded border border-[hsl(var(--border))] px-2 py-1 hover:bg-[hsl(var(--accent))]"
                >
                  <ExternalLink className="h-4 w-4 shrink-0" aria-hidden />
                  <span className="flex min-w-0 flex-col">
                    <span className="text-[10px] uppercase text-[hsl(var(--muted-foreground))]">{t('shell.pallu.card.sharedLink')}</span>
                    <span className="truncate">{linkName(finding) ?? t('shell.pallu.card.sharedLink')}</span>
                  </span>
                </a>
              )}
            </li>
          ))}
          {moreFindings > 0 ? (
            <li className="self-center text-xs text-[hsl(var(--muted-foreground))]">
              {t('shell.pallu.card.moreFindings', { count: moreFindings, formattedCount: number(moreFindings) })}
            </li>
          ) : null}
        </ul>
      ) : null}
      {entry.companion_note ? (
        <div className="rounded bg-[hsl(var(--muted))] p-2 text-xs">
          <p className="font-medium">{t('shell.pallu.card.companionView', { personaName })}</p>
          <p className="whitespace-pre-line">{entry.companion_note}</p>
        </div>
      ) : null}
      {entry.topics.length ? (
        <div className="flex flex-wrap gap-1">
          {entry.topics.slice(0, SHOWN_TOPICS).map((topic) => (
            <span key={topic.id} className={CHIP}>
              {topic.label}
            </span>
          ))}
          {moreTopics > 0 ? (
            <span className="text-xs text-[hsl(var(--muted-foreground))]">{t('shell.pallu.card.moreTopics', { formattedCount: number(moreTopics) })}</span>
          ) : null}
        </div>
      ) : null}
      <div className="flex flex-wrap items-center gap-2 border-t border-[hsl(var(--border))] pt-2">
        <span className="text-xs text-[hsl(var(--muted-foreground))]">
          {t(entry.recall_policy === 'presence' ? 'shell.pallu.card.recallOn' : 'shell.pallu.card.recallOff')}
        </span>
        <button type="button" className={ACTION} disabled={busy || !sourceOk} onClick={() => onOpenSource(entry)}>
          {t(sourceOk ? 'shell.pallu.card.openSource' : 'shell.pallu.card.sourceMissing')}
        </button>
        {editable ? (
          <>
            <button type="button" className={ACTION} disabled={busy} onClick={() => act('edit')}>
              {t('shell.pallu.card.edit')}
            </button>
            <button type="button" className={ACTION} disabled={busy} onClick={() => act('recall')}>
              {t(entry.recall_policy === 'presence' ? 'shell.pallu.card.disableRecall' : 'shell.pallu.card.allowRecall')}
            </button>
            <button type="button" className={ACTION} disabled={busy} onClick={() => act('highlight')}>
              {t(entry.highlighted ? 'shell.pallu.card.unhighlight' : 'shell.pallu.card.highlight')}
            </button>
            {entry.state === 'hidden' ? (
              <button type="button" className={ACTION} disabled={busy} onClick={() => act('restore')}>
                {t('shell.pallu.card.restore')}
              </button>
            ) : (
              <button type="button" className={ACTION} disabled={busy} onClick={() => act('hide')}>
                {t('shell.pallu.card.hide')}
              </button>
            )}
            <button type="button" className={`${ACTION} text-red-600`} disabled={busy} onClick={() => act('remove')}>
              {t('shell.pallu.card.remove')}
            </button>
          </>
        ) : !writable ? (
          <span className={CHIP}>{t('shell.pallu.card.readOnly')}</span>
        ) : null}
      </div>
    </article>
  );
}
