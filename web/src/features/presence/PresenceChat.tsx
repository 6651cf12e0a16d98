// A plain chat screen on the chat engine: the thread, the status line and a composer. The full Presence
// views (home, rich message rendering, voice) build on the same `useChat`.
import { useEffect, useRef, useState, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { sourceLinkHref, type ChatMessage } from './history';
import { ArchiveView, type ArchiveState } from './ArchiveView';
import { STREAMING_ID } from './chatController';
import { setCompanionSwitchBlock } from './companionSwitch';
import { HistoryDrawer } from './HistoryDrawer';
import { openPresenceSource, type PresenceSource } from './openSource';
import { useChat, type UseChatOptions } from './useChat';

function Sources({ message }: { message: ChatMessage }) {
  const { t } = useTranslation();
  const sources = message.webSearch?.sources ?? [];
  if (sources.length === 0) return null;
  return (
    <div className="mt-2 text-xs text-[hsl(var(--muted-foreground))]" data-testid="message-sources">
      <span>{t('presence.chat.sources')}: </span>
      <ul className="inline">
        {sources.map((source, index) => {
          const label = source.title || source.url || '';
          const href = sourceLinkHref(source.url);
          return (
            <li key={index} className="mr-2 inline">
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
      </ul>
    </div>
  );
}

function Message({ message, personaName }: { message: ChatMessage; personaName: string }) {
  const { t } = useTranslation();
  const mine = message.author === 'user';
  return (
    <li
      className={`max-w-[80%] rounded-lg px-3 py-2 ${mine ? 'self-end bg-[hsl(var(--primary)/0.15)]' : 'self-start bg-[hsl(var(--muted))]'}`}
      data-testid={message.id === STREAMING_ID ? 'streaming-reply' : 'chat-message'}
      data-author={message.author}
      data-message-id={message.id}
    >
      <div className="text-xs text-[hsl(var(--muted-foreground))]">
        {mine ? t('presence.chat.you') : personaName} {message.time}
        {message.interrupted ? ` · ${t('presence.chat.interrupted')}` : ''}
        {message.status === 'incomplete' ? ` · ${t('presence.chat.incomplete')}` : ''}
      </div>
      <div className="whitespace-pre-wrap" data-testid="message-text">
        {message.text}
      </div>
      <Sources message={message} />
    </li>
  );
}

export interface PresenceChatProps extends UseChatOptions {
  /** A chat source another area asked to open; reported back once handled. */
  source?: PresenceSource | null;
  onSourceConsumed?: () => void;
}

export function PresenceChat({ source, onSourceConsumed, ...props }: PresenceChatProps) {
  const { t } = useTranslation();
  const chat = useChat(props);
  const [draft, setDraft] = useState('');
  const [drawerOpen, setDrawerOpen] = useState(false);
  const [archive, setArchive] = useState<ArchiveState | null>(null);
  const personaName = props.personaName || 'Companion';
  const scopeKey = `${props.scope?.userId ?? ''}|${props.scope?.edition ?? ''}|${props.scope?.companionId ?? ''}`;

  // The archive closes by itself when a new session begins or the user scope changes.
  const boundary = chat.sessionBoundaryId;
  const seen = useRef({ boundary, scopeKey });
  useEffect(() => {
    const before = seen.current;
    seen.current = { boundary, scopeKey };
    // The first history load is no new session.
    if (before.scopeKey !== scopeKey || (before.boundary !== null && before.boundary !== boundary)) setArchive(null);
  }, [boundary, scopeKey]);

  const shownArchive = archive?.whole.session.id ?? null;
  useEffect(() => {
    if (!source) return;
    const abort = new AbortController();
    openPresenceSource(source, shownArchive, abort.signal).then(
      (outcome) => {
        if (outcome.kind === 'live') setArchive(null);
        else if (outcome.kind === 'archive') setArchive(outcome.archive);
        else if (outcome.kind === 'failed') toast.error(t(outcome.textKey));
        onSourceConsumed?.();
      },
      () => {},
    );
    return () => abort.abort();
    // Only a new source starts this; the archive shown is read at that moment.
  }, [source]); // eslint-disable-line react-hooks/exhaustive-deps

  const onSubmit = async (event: FormEvent) => {
    event.preventDefault();
    const text = draft.trim();
    if (!text) return;
    const started = chat.send(text);
    setDraft('');
    // Nothing is resent: a refused text goes back into the field for the user to send by hand.
    if (!(await started)) setDraft((current) => current || text);
  };

  const running = chat.isThinking || chat.isTyping;
  // A companion switch waits until the reply is through.
  useEffect(() => {
    setCompanionSwitchBlock(running || chat.pending ? 'turn' : null);
    return () => setCompanionSwitchBlock(null);
  }, [running, chat.pending]);
  const drawer = (
    <HistoryDrawer
      open={drawerOpen}
      onClose={() => setDrawerOpen(false)}
      onShowLive={() => setArchive(null)}
      onOpenArchive={(whole, highlightId) => setArchive({ whole, highlightId })}
      scopeKey={scopeKey}
    />
  );
  const historyButton = (
    <button type="button" className="self-end text-sm underline" onClick={() => setDrawerOpen((open) => !open)}>
      {t('presence.history.open')}
    </button>
  );
  if (archive) {
    return (
      <div className="flex w-full max-w-3xl flex-1 gap-3">
        <div className="flex flex-1 flex-col gap-2">
          {historyButton}
          <ArchiveView archive={archive} onBack={() => setArchive(null)} />
        </div>
        {drawer}
      </div>
    );
  }
  return (
    <div className="flex w-full max-w-3xl flex-1 gap-3">
    <section className="flex w-full max-w-2xl flex-1 flex-col gap-3" data-testid="presence-chat" aria-label={t('presence.chat.title')}>
      {chat.loading && chat.messages.length === 0 ? <p className="text-[hsl(var(--muted-foreground))]">{t('presence.chat.loading')}</p> : null}
      {!chat.loading && chat.messages.length === 0 ? <p className="text-[hsl(var(--muted-foreground))]">{t('presence.chat.empty')}</p> : null}
      <ol className="flex flex-col gap-2" data-testid="chat-thread">
        {chat.messages.map((message) => (
          <Message key={message.id} message={message} personaName={personaName} />
        ))}
      </ol>
      {chat.isThinking ? <p className="text-sm text-[hsl(var(--muted-foreground))]">{t('presence.chat.thinking', { personaName })}</p> : null}
      {chat.statusMessage ? (
        <p role="status" className="text-sm text-amber-600" data-testid="chat-status">
          {chat.statusMessage}
        </p>
      ) : null}
      <form className="flex gap-2" onSubmit={onSubmit}>
        <textarea
          className="min-h-10 flex-1 rounded border border-[hsl(var(--border))] bg-[hsl(var(--background))] p-2"
          value={draft}
          onChange={(event) => setDraft(event.target.value)}
          placeholder={t('presence.chat.placeholder', { personaName })}
          aria-label={t('presence.chat.placeholder', { personaName })}
          onKeyDown={(event) => {
            if (event.key === 'Enter' && !event.shiftKey) {
              event.preventDefault();
              event.currentTarget.form?.requestSubmit();
            }
          }}
        />
        {running ? (
          <button type="button" className="rounded border px-3" onClick={() => chat.interrupt()}>
            {t('presence.chat.stop')}
          </button>
        ) : (
          <button type="submit" className="rounded border px-3" disabled={chat.pending || !draft.trim()}>
            {t('presence.chat.send')}
          </button>
        )}
      </form>
      <div className="flex gap-2 text-sm">
        {historyButton}
        {chat.canRecover ? (
          <button type="button" className="underline" onClick={() => void chat.recover()}>
            {t('presence.chat.recover')}
          </button>
        ) : null}
        <button type="button" className="underline" disabled={chat.pending || running} onClick={() => void chat.newChat()}>
          {t('presence.chat.newChat')}
        </button>
      </div>
    </section>
    {drawer}
    </div>
  );
}
