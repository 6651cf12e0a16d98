// A plain chat screen on the chat engine: the thread, the status line and a composer. The full Presence
// views (home, rich message rendering, voice) build on the same `useChat`.
import { useEffect, useState, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { sourceLinkHref, type ChatMessage } from './history';
import { ArchiveView, type ArchiveState } from './ArchiveView';
import { STREAMING_ID } from './chatController';
import { HistoryDrawer } from './HistoryDrawer';
import { useChat, type UseChatOptions } from './useChat';

function Sources({ message }: { message: ChatMessage }) {
  const { t } = useTranslation();
  const sources = message.webSearch?.sources ?? [];
  if (sources.length === 0) return null;
  return (
    <div className="mt-2 text-xs text-muted" data-testid="message-sources">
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
      className={`max-w-[80%] rounded-lg px-3 py-2 ${mine ? 'self-end bg-primary/15' : 'self-start bg-fg/5'}`}
      data-testid={message.id === STREAMING_ID ? 'streaming-reply' : 'chat-message'}
      data-author={message.author}
      data-message-id={message.id}
    >
      <div className="text-xs text-muted">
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

export function PresenceChat(props: UseChatOptions) {
  const { t } = useTranslation();
  const chat = useChat(props);
  const [draft, setDraft] = useState('');
  const [drawerOpen, setDrawerOpen] = useState(false);
  const [archive, setArchive] = useState<ArchiveState | null>(null);
  const personaName = props.personaName || 'Companion';
  const scopeKey = `${props.scope?.userId ?? ''}|${props.scope?.edition ?? ''}|${props.scope?.companionId ?? ''}`;

  // The archive closes by itself when a new session begins or the user scope changes.
  const boundary = chat.sessionBoundaryId;
  useEffect(() => setArchive(null), [boundary, scopeKey]);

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
      {chat.loading && chat.messages.length === 0 ? <p className="text-muted">{t('presence.chat.loading')}</p> : null}
      {!chat.loading && chat.messages.length === 0 ? <p className="text-muted">{t('presence.chat.empty')}</p> : null}
      <ol className="flex flex-col gap-2" data-testid="chat-thread">
        {chat.messages.map((message) => (
          <Message key={message.id} message={message} personaName={personaName} />
        ))}
      </ol>
      {chat.isThinking ? <p className="text-sm text-muted">{t('presence.chat.thinking', { personaName })}</p> : null}
      {chat.statusMessage ? (
        <p role="status" className="text-sm text-amber-600" data-testid="chat-status">
          {chat.statusMessage}
        </p>
      ) : null}
      <form className="flex gap-2" onSubmit={onSubmit}>
        <textarea
          className="min-h-10 flex-1 rounded border border-fg/20 bg-bg p-2"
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
