// An earlier session (or an older part of the current one), read only: no composer, no reaction changes.
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toChatMessage, type WholeSession } from '../../lib/chat/history';

export const HIGHLIGHT_MS = 2_200;

export interface ArchiveState {
  whole: WholeSession;
  highlightId?: number;
}

export function ArchiveView({ archive, onBack }: { archive: ArchiveState; onBack: () => void }) {
  const { t } = useTranslation();
  const older = archive.whole.session.isCurrent;
  const messages = archive.whole.messages.map(toChatMessage);
  const top = useRef<HTMLDivElement>(null);
  const [highlighted, setHighlighted] = useState<string | null>(archive.highlightId ? `db-${archive.highlightId}` : null);

  useEffect(() => {
    const id = archive.highlightId ? `db-${archive.highlightId}` : null;
    setHighlighted(id);
    if (!id) {
      top.current?.scrollIntoView?.({ block: 'start' });
      return;
    }
    const element = document.querySelector<HTMLElement>(`[data-archive-message-id="${id}"]`);
    element?.scrollIntoView?.({ block: 'center' });
    element?.focus();
    const timer = setTimeout(() => setHighlighted(null), HIGHLIGHT_MS);
    return () => clearTimeout(timer);
  }, [archive]);

  return (
    <section className="flex w-full max-w-2xl flex-col gap-3" data-testid="archive-view">
      <div ref={top} className="text-sm font-semibold">
        {t(older ? 'presence.history.archive.headerOlder' : 'presence.history.archive.header')}
      </div>
      {messages.length === 0 ? <p className="text-[hsl(var(--muted-foreground))]">{t('presence.history.archive.empty')}</p> : null}
      <ol className="flex flex-col gap-2">
        {messages.map((message) => (
          <li
            key={message.id}
            tabIndex={-1}
            data-archive-message-id={message.id}
            data-highlighted={highlighted === message.id ? 'true' : undefined}
            className={`rounded-lg px-3 py-2 ${message.author === 'user' ? 'self-end bg-[hsl(var(--primary)/0.15)]' : 'self-start bg-[hsl(var(--muted))]'} ${highlighted === message.id ? 'ring-2 ring-[hsl(var(--ring))]' : ''}`}
          >
            <div className="text-xs text-[hsl(var(--muted-foreground))]">{message.time}</div>
            <div className="whitespace-pre-wrap">{message.text}</div>
          </li>
        ))}
      </ol>
      <footer className="flex items-center justify-between text-sm text-[hsl(var(--muted-foreground))]">
        <span>{t(older ? 'presence.history.archive.footerOlder' : 'presence.history.archive.footer')}</span>
        <button type="button" className="underline" onClick={onBack}>
          {t('presence.history.archive.back')}
        </button>
      </footer>
    </section>
  );
}
