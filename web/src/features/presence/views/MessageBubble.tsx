// One message of the thread: the user's on the right, the companion's as paragraph bubbles on the left.
import { Pause, Play } from 'lucide-react';
import { memo, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { Waveform } from '../../../lib/media/Waveform';
import { withServiceToken } from '../../../lib/service/client';
import { ChatPortrait } from '../../../lib/companion/avatars';
import { isMood } from '../../../lib/companion/presentation';
import { sourceLinkHref, type ChatMessage } from '../../../lib/chat/history';
import { useStreamingRender } from '../streamingRender';
import { MarkdownText } from '../../../lib/markdown/MarkdownText';
import { needsMarkdown, splitParagraphs } from '../../../lib/markdown/markdown';

// A bubble's text is parsed and drawn again only when that text changes, not whenever the thread
// around it draws (a streaming reply redraws the thread many times a second).
const BubbleText = memo(MarkdownText);

export const BUBBLE_STEP_MS = 600;
export const REACTIONS = ['❤️', '😂', '🤔', '😢', '👎', '🤖'] as const;
// 😐 is no longer offered, but a message that carries it still shows it.
const REACTION_MEANINGS: Record<string, string> = {
  '❤️': 'love',
  '😂': 'funny',
  '🤔': 'thinking',
  '😢': 'sadResonance',
  '👎': 'bad',
  '🤖': 'tooRobotic',
  '😐': 'legacyMeh',
};
const INTERRUPTED_TEXTS = new Set(['Die Antwort wurde unterbrochen.', 'The reply was interrupted.']);
const STATUS_SHOWN = new Set(['interrupted', 'incomplete']);

/** The status note a message carries, or null (none when the text already says so). */
export function statusNote(message: ChatMessage): string | null {
  const status = STATUS_SHOWN.has(message.voiceTurnStatus ?? '')
    ? message.voiceTurnStatus!
    : STATUS_SHOWN.has(message.status ?? '')
      ? message.status!
      : message.interrupted
        ? 'interrupted'
        : null;
  if (!status || INTERRUPTED_TEXTS.has(message.text.trim())) return null;
  return status;
}

function prefersReducedMotion(): boolean {
  return Boolean(window.matchMedia?.('(prefers-reduced-motion: reduce)').matches);
}

/** How many of `total` bubbles show: one more every step for a new reply, all at once otherwise. */
export function useRevealedCount(total: number, animate: boolean): number {
  const [shown, setShown] = useState(() => (animate && !prefersReducedMotion() ? Math.min(1, total) : total));
  useEffect(() => {
    if (shown >= total) return;
    const timer = window.setTimeout(() => setShown((n) => n + 1), BUBBLE_STEP_MS);
    return () => window.clearTimeout(timer);
  }, [shown, total]);
  return Math.min(shown, total);
}

function Sources({ message }: { message: ChatMessage }) {
  const { t } = useTranslation();
  const search = message.webSearch;
  if (!search) return null;
  const sources = search.sources ?? [];
  if (sources.length === 0) {
    const status = (search as { status?: string }).status;
    if (!status || status === 'used') return null;
    return (
      <p className="mt-1 text-xs text-[hsl(var(--muted-foreground))]">
        {t(`presence.chat.searchStatus.${status}`, { defaultValue: t('presence.chat.searchStatus.unavailable') })}
      </p>
    );
  }
  return (
    <details className="mt-1 text-xs text-[hsl(var(--muted-foreground))]" data-testid="message-sources" open>
      <summary>{t('presence.chat.sources')}</summary>
      <ol className="list-decimal pl-5">
        {sources.map((source, index) => {
          const label = source.title || source.url || '';
          const href = sourceLinkHref(source.url);
          return (
            <li key={index}>
              {href ? (
                <a href={href} target="_blank" rel="noopener noreferrer" className="underline">
                  {label}
                </a>
              ) : (
                <span>{label}</span>
              )}
            </li>
          );
        })}
      </ol>
    </details>
  );
}

/** Seconds as m:ss. */
export function formatDuration(seconds: number): string {
  const whole = Math.max(0, Math.round(Number.isFinite(seconds) ? seconds : 0));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

function VoiceNotePlayer({ voice }: { voice: NonNullable<ChatMessage['voice']> }) {
  const { t } = useTranslation();
  const audio = useRef<HTMLAudioElement>(null);
  const [playing, setPlaying] = useState(false);
  const toggle = () => {
    const element = audio.current;
    if (!element) return;
    if (playing) element.pause();
    else void element.play().catch(() => setPlaying(false));
  };
  return (
    <div className="flex items-center gap-2" data-testid="voice-note" data-playing={playing || undefined}>
      <button
        type="button"
        className="rounded-full border p-1"
        aria-label={t(playing ? 'presence.chat.pauseVoiceNote' : 'presence.chat.playVoiceNote')}
        onClick={toggle}
      >
        {playing ? <Pause className="h-3 w-3" aria-hidden /> : <Play className="h-3 w-3" aria-hidden />}
      </button>
      <Waveform animated={playing} height={20} />
      <span className="text-xs tabular-nums">{formatDuration(voice.duration)}</span>
      <audio
        ref={audio}
        src={voice.audioUrl}
        preload="metadata"
        hidden
        onPlay={() => setPlaying(true)}
        onPause={() => setPlaying(false)}
        onEnded={() => setPlaying(false)}
      />
    </div>
  );
}

/** An image enlarged over the whole window; Escape or a click closes it. */
function ImagePreview({ src, onClose }: { src: string; onClose: () => void }) {
  const { t } = useTranslation();
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);
  return (
    <div
      role="dialog"
      aria-modal="true"
      aria-label={t('presence.chat.imagePreview')}
      data-testid="image-preview"
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/85 p-6"
      onClick={onClose}
    >
      <img src={src} alt="" className="max-h-full max-w-full object-contain" />
    </div>
  );
}

function ImageAttachments({ message }: { message: ChatMessage }) {
  const { t } = useTranslation();
  const [preview, setPreview] = useState<string | null>(null);
  const images = (message.attachments ?? []).filter((a) => a.url && (a.type ?? 'image') === 'image').map((a) => withServiceToken(a.url!));
  if (!images.length) return null;
  return (
    <>
      <div className={images.length === 1 ? 'flex' : 'grid grid-cols-2 gap-1'} data-testid="message-images">
        {images.map((src, index) => (
          <button key={index} type="button" className="overflow-hidden rounded-lg" aria-label={t('presence.chat.enlargeImage')} onClick={() => setPreview(src)}>
            <img src={src} alt="" className={images.length === 1 ? 'max-h-72 max-w-full object-contain' : 'h-32 w-full object-cover'} />
          </button>
        ))}
      </div>
      {preview ? <ImagePreview src={preview} onClose={() => setPreview(null)} /> : null}
    </>
  );
}

function ReactionChips({ message, onReact }: { message: ChatMessage; onReact?: (emoji: string) => void }) {
  const { t } = useTranslation();
  if (!message.reactions.length) return null;
  return (
    <div
      className={`flex gap-1 text-sm ${message.reactionsPending ? 'opacity-60' : ''}`}
      data-testid="reaction-chips"
      aria-busy={message.reactionsPending || undefined}
    >
      {message.reactions.map((emoji) => {
        const label = t(`presence.chat.reactions.${REACTION_MEANINGS[emoji] ?? 'other'}`);
        return onReact ? (
          <button
            key={emoji}
            type="button"
            className="rounded-full border border-[hsl(var(--border))] px-1.5"
            aria-pressed="true"
            aria-label={label}
            title={label}
            onClick={() => onReact(emoji)}
          >
            {emoji}
          </button>
        ) : (
          <span key={emoji} className="rounded-full border border-[hsl(var(--border))] px-1.5" role="img" aria-label={label}>
            {emoji}
          </span>
        );
      })}
    </div>
  );
}

export interface MessageAction {
  id: string;
  label: string;
  run: (message: ChatMessage) => void;
}

export interface MessageBubbleProps {
  message: ChatMessage;
  personaName: string;
  userName?: string;
  companionId?: string | null;
  streaming?: boolean;
  animate?: boolean;
  actions?: MessageAction[];
  onReact?: (emoji: string) => void;
  footer?: ReactNode;
}

export function MessageBubble({ message, personaName, userName, companionId, streaming, animate, actions = [], onReact, footer }: MessageBubbleProps) {
  const { t } = useTranslation();
  const mine = message.author === 'user';
  const note = statusNote(message);
  const paragraphs = useMemo(() => (streaming || mine ? [message.text] : splitParagraphs(message.text)), [streaming, mine, message.text]);
  // While streaming, the formatted part follows the text in steps; what arrived since shows as it is.
  const formatted = useStreamingRender(message.text);
  const streamFormatted = useMemo(
    () => Boolean(streaming) && message.text.startsWith(formatted) && needsMarkdown(formatted),
    [streaming, message.text, formatted],
  );
  const shown = useRevealedCount(paragraphs.length, Boolean(animate));
  const live = message.voiceTransport === 'realtime';
  const common = {
    'data-testid': streaming ? 'streaming-reply' : 'chat-message',
    'data-author': message.author,
    'data-message-id': message.id,
    id: message.dbId !== undefined ? `db-${message.dbId}` : undefined,
  };
  const actionBar = actions.length ? (
    <div className="flex gap-2 text-xs opacity-70 group-hover:opacity-100" data-testid="message-actions">
      {actions.map((action) => (
        <button key={action.id} type="button" className="underline" onClick={() => action.run(message)}>
          {action.label}
        </button>
      ))}
    </div>
  ) : null;

  if (mine) {
    return (
      <li {...common} className="group flex max-w-[80%] flex-col items-end gap-1 self-end">
        <div className="rounded-2xl rounded-br-sm bg-[hsl(var(--primary)/0.15)] px-3 py-2">
          {live ? <span className="mr-1 rounded bg-red-500/20 px-1 text-[10px] uppercase">{t('presence.chat.live')}</span> : null}
          {message.voice ? <VoiceNotePlayer voice={message.voice} /> : null}
          <div className={message.voice ? 'mt-1 text-sm italic' : 'whitespace-pre-wrap'} data-testid="message-text">
            {message.voice ? t('presence.chat.quoted', { text: message.voice.transcript }) : message.text}
          </div>
          {message.voice ? null : <ImageAttachments message={message} />}
          {message.documents?.map((doc) => (
            <p key={doc.name} className="text-xs">
              📄 {doc.name}
              {doc.truncated ? ` · ${t('presence.chat.documentTruncated')}` : ''}
            </p>
          ))}
        </div>
        <div className="text-xs text-[hsl(var(--muted-foreground))]">
          {message.time} · {userName || t('presence.chat.you')}
          {note ? ` · ${t(`shell.message.status.${note}`)}` : ''}
        </div>
        {actionBar}
      </li>
    );
  }

  return (
    <li {...common} className="group flex max-w-[85%] gap-2 self-start">
      <ChatPortrait size={28} expression={message.expression} companionId={companionId ?? undefined} personaName={personaName} />
      <div className="flex min-w-0 flex-col gap-1">
        <div className="flex items-center gap-2 text-xs text-[hsl(var(--muted-foreground))]">
          <span className="font-medium">{personaName}</span>
          {live ? <span className="rounded bg-red-500/20 px-1 text-[10px] uppercase">{t('presence.chat.live')}</span> : null}
          {message.routine ? <span className="rounded bg-[hsl(var(--muted))] px-1">{message.routine.title}</span> : null}
          {message.tag ? (
            <span className={`tag-${message.tagColor ?? 'default'} rounded px-1`} data-testid="message-tag">
              {isMood(message.tag) ? t(`shell.moods.${message.tag}`) : message.tag}
            </span>
          ) : null}
          <span>{message.time}</span>
        </div>
        <div className="flex flex-col gap-1" data-testid="message-text">
          {paragraphs.slice(0, shown).map((paragraph, index) => (
            <div key={index} className="rounded-2xl rounded-tl-sm bg-[hsl(var(--muted))] px-3 py-2" data-testid="bubble">
              {streamFormatted ? (
                <>
                  <BubbleText text={formatted} />
                  {message.text.length > formatted.length ? <span className="whitespace-pre-wrap">{message.text.slice(formatted.length)}</span> : null}
                </>
              ) : (
                <BubbleText text={paragraph} />
              )}
            </div>
          ))}
        </div>
        {streaming ? null : <ImageAttachments message={message} />}
        {note ? <p className="text-xs text-amber-600">{t(`shell.message.status.${note}`)}</p> : null}
        {message.imageError ? (
          <p className="text-xs text-amber-600">
            {t(message.imageError === 'image_route_unavailable' ? 'common.imageError.routeUnavailable' : 'common.imageError.failed')}
          </p>
        ) : null}
        <Sources message={message} />
        {footer}
        <ReactionChips message={message} onReact={onReact} />
        {onReact && message.dbId !== undefined ? (
          <div className="flex gap-1 text-sm opacity-0 focus-within:opacity-100 group-hover:opacity-100" data-testid="reaction-bar">
            {REACTIONS.map((emoji) => {
              const label = t(`presence.chat.reactions.${REACTION_MEANINGS[emoji]}`);
              return (
                <button
                  key={emoji}
                  type="button"
                  aria-pressed={message.reactions.includes(emoji)}
                  aria-label={label}
                  title={label}
                  onClick={() => onReact(emoji)}
                >
                  {emoji}
                </button>
              );
            })}
          </div>
        ) : null}
        {actionBar}
      </div>
    </li>
  );
}
