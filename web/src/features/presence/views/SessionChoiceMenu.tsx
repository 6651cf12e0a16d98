// "Conversation for the next message": a new one, the current one, or continuing an earlier one.
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { listChatSessions, loadSessionPage, type HistoryMessage, type SessionSummary } from '../../../lib/chat/history';
import type { MemoryPolicy } from '../../../lib/chat/socket';

export type SessionChoice = { kind: 'new' } | { kind: 'current' } | { kind: 'earlier'; id: string; title: string; memoryPolicy: MemoryPolicy };

export const EARLIER_SHOWN = 4;
export const CONTINUATION_MESSAGES = 6;

export interface SessionChoiceMenuProps {
  choice: SessionChoice;
  onChoice: (choice: SessionChoice) => void;
  memoryOn: boolean;
  onMemory: (on: boolean) => void;
  currentPolicy: MemoryPolicy | null;
  personaName: string;
  onOpenHistory: () => void;
  onOpenSession: (id: string) => void;
}

export function SessionChoiceMenu(props: SessionChoiceMenuProps) {
  const { t, i18n } = useTranslation();
  const [open, setOpen] = useState(false);
  const [sessions, setSessions] = useState<SessionSummary[] | null>(null);
  const [preview, setPreview] = useState<HistoryMessage[] | null>(null);
  const { choice } = props;

  useEffect(() => {
    if (!open) return;
    const abort = new AbortController();
    listChatSessions({ limit: 10, signal: abort.signal }).then(
      (list) => setSessions(list.sessions),
      () => setSessions([]),
    );
    return () => abort.abort();
  }, [open]);

  useEffect(() => {
    setPreview(null);
    if (choice.kind !== 'earlier') return;
    const abort = new AbortController();
    loadSessionPage(choice.id, { signal: abort.signal }).then(
      (page) => setPreview(page.messages.slice(-CONTINUATION_MESSAGES)),
      () => setPreview([]),
    );
    return () => abort.abort();
  }, [choice]);

  const current = sessions?.find((s) => s.isCurrent);
  const earlier = (sessions ?? [])
    .filter((s) => !s.isCurrent)
    .sort((a, b) => b.createdAt.localeCompare(a.createdAt))
    .slice(0, EARLIER_SHOWN);
  const label =
    choice.kind === 'new' ? t('presence.home.session.new') : choice.kind === 'current' ? current?.title || t('presence.home.session.current') : choice.title;
  const policy = choice.kind === 'new' ? (props.memoryOn ? 'standard' : 'no_learning') : choice.kind === 'current' ? props.currentPolicy : choice.memoryPolicy;
  const date = (iso: string) => new Date(iso).toLocaleDateString(i18n.language, { day: 'numeric', month: 'short' });
  const pick = (next: SessionChoice) => {
    props.onChoice(next);
    setOpen(false);
  };

  return (
    <div className="flex flex-col gap-2 text-sm" data-testid="home-session-choice">
      <div className="flex flex-wrap items-center gap-3">
        <span>{t('presence.home.session.label')}</span>
        <div className="relative">
          <button
            type="button"
            className="rounded border border-[hsl(var(--border))] px-2 py-0.5"
            aria-haspopup="menu"
            aria-expanded={open}
            onClick={() => setOpen((o) => !o)}
          >
            {label} ▾
          </button>
          {open ? (
            <div
              role="menu"
              className="absolute left-0 z-20 mt-1 flex w-72 flex-col rounded border border-[hsl(var(--border))] bg-[hsl(var(--popover))] p-1 shadow-lg"
            >
              <button type="button" role="menuitem" className="px-2 py-1 text-left" onClick={() => pick({ kind: 'new' })}>
                {t('presence.home.session.new')}
              </button>
              <button type="button" role="menuitem" className="px-2 py-1 text-left" onClick={() => pick({ kind: 'current' })}>
                {current?.title || t('presence.home.session.current')}
              </button>
              {earlier.length ? <p className="px-2 pt-1 text-xs text-[hsl(var(--muted-foreground))]">{t('presence.home.session.continue')}</p> : null}
              {earlier.map((session) => (
                <button
                  key={session.id}
                  type="button"
                  role="menuitem"
                  className="flex justify-between gap-2 px-2 py-1 text-left"
                  onClick={() => pick({ kind: 'earlier', id: session.id, title: session.title, memoryPolicy: session.memoryPolicy ?? 'standard' })}
                >
                  <span className="truncate">{session.title}</span>
                  <span className="shrink-0 text-xs text-[hsl(var(--muted-foreground))]">
                    {date(session.createdAt)}
                    {session.memoryPolicy === 'no_learning' ? ` · ${t('presence.home.session.noMemories')}` : ''}
                  </span>
                </button>
              ))}
              <button
                type="button"
                role="menuitem"
                className="px-2 py-1 text-left underline"
                onClick={() => {
                  setOpen(false);
                  props.onOpenHistory();
                }}
              >
                {t('presence.home.session.all')}
              </button>
            </div>
          ) : null}
        </div>
        <label className="flex items-center gap-1" title={choice.kind === 'new' ? undefined : t('presence.home.session.locked')}>
          <input
            type="checkbox"
            checked={policy !== 'no_learning'}
            disabled={choice.kind !== 'new'}
            onChange={(event) => props.onMemory(event.target.checked)}
          />
          {t('presence.home.session.memory')}
        </label>
      </div>
      {choice.kind === 'earlier' ? (
        <div className="rounded border border-[hsl(var(--border))] p-2" data-testid="continuation">
          <p className="font-medium">{t('presence.home.session.continuation', { title: choice.title })}</p>
          <ul className="text-xs">
            {(preview ?? []).map((m) => (
              <li key={m.id}>
                <span className="font-medium">{m.sender === 'user' ? t('presence.chat.you') : props.personaName}:</span> {m.content}
              </li>
            ))}
          </ul>
          <button type="button" className="text-xs underline" onClick={() => props.onOpenSession(choice.id)}>
            {t('presence.home.session.viewAll')}
          </button>
        </div>
      ) : null}
    </div>
  );
}
