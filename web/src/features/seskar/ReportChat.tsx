// The assistance column of the research area: the companion answers questions about the open report.
import { CheckCheck, HelpCircle, ListCollapse, Loader2, Send } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { DictationButton } from '../../lib/area/DictationButton';
import { QuickActions } from '../../lib/area/QuickActions';
import { appendTranscript } from '../../lib/area/transcribeSpeech';
import { apiPost } from '../../lib/service';
import { usePersonaName } from '../../lib/shell/context';
import { MarkdownText } from '../../lib/markdown/MarkdownText';

export interface ChatMessage {
  role: 'user' | 'assistant';
  content: string;
  display?: string;
}

export function ReportChat({ runId, title, locked }: { runId: string | null; title: string; locked: boolean }) {
  const { t } = useTranslation();
  const { personaName } = usePersonaName();
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [input, setInput] = useState('');
  const [pending, setPending] = useState(false);
  const [error, setError] = useState(false);

  // A new run starts a new conversation; an answer still on its way belongs to the old one.
  const conversation = useRef(0);
  useEffect(() => {
    conversation.current += 1;
    setMessages([]);
    setError(false);
    setPending(false);
  }, [runId]);

  const send = async (text: string, label?: string) => {
    const content = text.trim();
    if (!content || pending || !runId || locked) return;
    const history = messages.map(({ role, content: c }) => ({ role, content: c }));
    const mine: ChatMessage = label ? { role: 'user', content, display: label } : { role: 'user', content };
    setMessages((current) => [...current, mine]);
    if (!label) setInput('');
    setPending(true);
    setError(false);
    const asked = conversation.current;
    try {
      const answer = await apiPost<{ answer?: unknown }>('/api/seskar/chat', {
        run_id: Number.isNaN(Number(runId)) ? runId : Number(runId),
        message: content,
        history,
      });
      if (asked !== conversation.current) return;
      const reply = typeof answer?.answer === 'string' ? answer.answer : '';
      setMessages((current) => [...current, { role: 'assistant', content: reply }]);
    } catch {
      if (asked !== conversation.current) return;
      setError(true);
      setMessages((current) => current.filter((m) => m !== mine));
      if (!label) setInput(text);
    } finally {
      if (asked === conversation.current) setPending(false);
    }
  };

  const quick = (key: 'summary' | 'evidence' | 'questions', labelKey: string, icon: typeof Send) => ({
    label: t(labelKey),
    icon,
    onSelect: () => void send(t(`shell.assistance.quickPrompts.seskar.${key}`), t(labelKey)),
  });
  const disabledReason = locked ? t('shell.modelNotice.locked.featureTitle') : !runId ? t('shell.seskar.chat.openFirst') : undefined;

  return (
    <div className="flex h-full flex-col gap-3 p-3" data-testid="seskar-chat">
      <header>
        <h2 className="text-sm font-semibold">{t('shell.seskar.chat.title', { personaName })}</h2>
        <p className="truncate text-xs text-[hsl(var(--muted-foreground))]">{title || t('shell.seskar.reportHeading')}</p>
      </header>
      <QuickActions
        ariaLabel={t('shell.seskar.chat.quickActions')}
        disabled={!runId || locked}
        busy={pending}
        disabledReason={disabledReason}
        actions={[
          quick('summary', 'shell.seskar.chat.quick.summary', ListCollapse),
          quick('evidence', 'shell.seskar.chat.quick.evidence', CheckCheck),
          quick('questions', 'shell.seskar.chat.quick.questions', HelpCircle),
        ]}
      />
      <div className="flex min-h-0 flex-1 flex-col gap-2 overflow-y-auto" data-testid="seskar-chat-messages">
        {messages.length === 0 ? (
          <p className="text-sm text-[hsl(var(--muted-foreground))]">{runId ? t('shell.seskar.chat.emptyWithRun', { title }) : t('shell.seskar.chat.empty')}</p>
        ) : null}
        {messages.map((m, i) => (
          <div
            key={i}
            data-role={m.role}
            className={
              m.role === 'user'
                ? 'self-end rounded-lg bg-[hsl(var(--primary)/0.15)] px-3 py-2 text-sm'
                : 'rounded-lg border border-[hsl(var(--border))] px-3 py-2 text-sm'
            }
          >
            {m.role === 'user' ? <p className="whitespace-pre-wrap">{m.display ?? m.content}</p> : <MarkdownText text={m.content} />}
          </div>
        ))}
        {pending ? (
          <p className="flex items-center gap-2 text-xs text-[hsl(var(--muted-foreground))]">
            <Loader2 className="h-3 w-3 animate-spin" aria-hidden />
            {t('shell.seskar.chat.reading', { personaName })}
          </p>
        ) : null}
        {error ? (
          <p role="alert" className="text-xs text-red-600">
            {t('shell.seskar.chat.errors.response')}
          </p>
        ) : null}
      </div>
      <form
        className="flex items-end gap-1"
        onSubmit={(event) => {
          event.preventDefault();
          void send(input);
        }}
      >
        <textarea
          aria-label={t('shell.seskar.chat.inputLabel')}
          className="min-h-[2.25rem] flex-1 resize-none rounded-md border border-[hsl(var(--border))] bg-transparent px-2 py-1 text-sm"
          rows={2}
          value={input}
          onChange={(e) => setInput(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey) {
              e.preventDefault();
              void send(input);
            }
          }}
        />
        <DictationButton onDictate={(transcript) => setInput((current) => appendTranscript(current, transcript))} disabled={pending} />
        <button
          type="submit"
          className="inline-flex h-9 w-9 items-center justify-center rounded-md bg-[hsl(var(--primary))] text-[hsl(var(--primary-foreground))] disabled:opacity-50"
          aria-label={t('shell.seskar.chat.send')}
          disabled={pending || !runId || locked || !input.trim()}
        >
          <Send className="h-4 w-4" aria-hidden />
        </button>
      </form>
    </div>
  );
}
