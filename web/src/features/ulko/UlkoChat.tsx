// The Ulko assistance column: questions about the open meeting or a selection, quick actions, and the
// assistant's proposals and ticket drafts. Messages live only as long as the page.
import { CheckSquare, ClipboardCopy, ExternalLink, ListChecks, Loader2, Send, Sparkles, Users } from 'lucide-react';
import { useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { PartialContextChip } from '../../lib/area/PartialContextChip';
import { QuickActions } from '../../lib/area/QuickActions';
import { ProviderFailureNotice } from '../../lib/errors/ProviderFailureNotice';
import { assistErrorKey, parseProviderFailure, type ProviderFailure } from '../../lib/errors/errorCodes';
import { apiPost, openExternalUrl } from '../../lib/service';
import { MarkdownText } from '../../lib/markdown/MarkdownText';
import {
  PROPOSAL_LABEL_KEYS,
  proposalSummary,
  provenanceKeys,
  readReply,
  ticketMarkdown,
  ulkoApi,
  type Proposal,
  type Provenance,
  type TicketDraft,
} from './documents';

interface Message {
  role: 'user' | 'assistant';
  content: string;
  labelKey?: string;
  provenance?: Provenance | null;
  partial?: boolean;
  proposal?: Proposal & { state: 'pending' | 'done' | 'dismissed' };
  ticket?: TicketDraft;
}

export interface UlkoChatProps {
  openPath: string | null;
  openTitle: string | null;
  selection: readonly string[];
  /** Reloads the list and the open document after an applied change. */
  onApplied: () => Promise<void>;
}

const QUICK = [
  { id: 'summarise', icon: Sparkles },
  { id: 'checkSpeakers', icon: Users },
  { id: 'decisions', icon: ListChecks },
] as const;

const SMALL_BUTTON =
  'inline-flex items-center gap-1 rounded-md border border-[hsl(var(--border))] px-2 py-1 text-xs hover:bg-[hsl(var(--accent))] disabled:opacity-50';

function ProvenanceLine({ provenance, partial }: { provenance: Provenance | null | undefined; partial?: boolean }) {
  const { t } = useTranslation();
  if (!provenance && !partial) return null;
  const keys = provenance ? provenanceKeys(provenance) : null;
  const parts = keys ? { provider: t(keys.provider), role: t(keys.role), context: t(keys.context) } : null;
  return (
    <div
      className="mt-1 flex flex-wrap items-center gap-1 text-[11px] text-[hsl(var(--muted-foreground))]"
      data-testid="ulko-provenance"
      aria-label={parts ? t(provenance?.fallback ? 'shell.ulko.chat.provenance.ariaFallback' : 'shell.ulko.chat.provenance.aria', parts) : undefined}
    >
      {parts ? <span>{`${parts.provider} · ${parts.role} · ${parts.context}`}</span> : null}
      {provenance?.fallback ? <span className="rounded-full bg-[hsl(var(--muted))] px-2">{t('shell.ulko.chat.provenance.fallback')}</span> : null}
      {partial ? <PartialContextChip /> : null}
    </div>
  );
}

export function UlkoChat({ openPath, openTitle, selection, onApplied }: UlkoChatProps) {
  const { t } = useTranslation();
  const [messages, setMessages] = useState<Message[]>([]);
  const [input, setInput] = useState('');
  const [sending, setSending] = useState(false);
  const [failure, setFailure] = useState<ProviderFailure | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [copied, setCopied] = useState<number | null>(null);
  const inFlight = useRef(false);
  const history = useRef<Message[]>([]);
  history.current = messages;

  const withSelection = selection.length > 0;
  const hasContext = withSelection || openPath !== null;

  const send = async (content: string, options: { labelKey?: string; outputMode?: string; typed?: boolean } = {}) => {
    if (!content.trim() || inFlight.current) return;
    inFlight.current = true;
    setSending(true);
    setError(null);
    setFailure(null);
    const earlier = history.current.map(({ role, content: text }) => ({ role, content: text }));
    const mine: Message = { role: 'user', content, labelKey: options.labelKey };
    setMessages((list) => [...list, mine]);
    if (options.typed) setInput('');
    const body: Record<string, unknown> = {
      message: content,
      path: withSelection ? null : openPath,
      history: earlier,
      paths: withSelection ? [...selection] : [],
    };
    if (options.outputMode) body.output_mode = options.outputMode;
    try {
      const reply = readReply(await apiPost('/api/ulko/chat', body), withSelection);
      const answer: Message = { role: 'assistant', content: reply.message, provenance: reply.provenance, partial: reply.partial };
      if (reply.kind === 'ticket') answer.ticket = reply.ticket;
      if (reply.kind === 'proposal' && reply.proposal) answer.proposal = { ...reply.proposal, state: 'pending' };
      setMessages((list) => [...list, answer]);
    } catch (failed) {
      setMessages((list) => list.filter((message) => message !== mine));
      if (options.typed) setInput((current) => (current ? current : content));
      const provider = parseProviderFailure(failed);
      if (provider) setFailure(provider);
      else setError(t(assistErrorKey(failed, 'shell.ulko.chat.errors.response')));
    } finally {
      inFlight.current = false;
      setSending(false);
    }
  };

  const update = (index: number, change: (message: Message) => Message) =>
    setMessages((list) => list.map((message, i) => (i === index ? change(message) : message)));

  const execute = async (index: number, proposal: Proposal) => {
    if (!openPath) return;
    setError(null);
    try {
      const ok = await ulkoApi.action(openPath, proposal.action, proposal.args);
      update(index, (message) => ({ ...message, proposal: message.proposal && { ...message.proposal, state: 'done' } }));
      setMessages((list) => [...list, { role: 'assistant', content: t(ok ? 'shell.ulko.chat.proposals.completed' : 'shell.ulko.chat.proposals.failed') }]);
      if (ok) await onApplied();
    } catch {
      setError(t('shell.ulko.chat.errors.action'));
    }
  };

  const openTicket = async (ticket: TicketDraft) => {
    setError(null);
    try {
      const url = await ulkoApi.ticketLink(ticket);
      if (!(await openExternalUrl(url))) throw new Error('not opened');
    } catch {
      setError(t('shell.ulko.chat.errors.gitlab'));
    }
  };

  const copyTicket = async (index: number, ticket: TicketDraft) => {
    try {
      await navigator.clipboard.writeText(ticketMarkdown(ticket, t('shell.ulko.chat.ticket.labels')));
      setCopied(index);
    } catch {
      setCopied(null);
    }
  };

  const count = selection.length;
  let emptyText: string;
  if (withSelection) emptyText = t('shell.ulko.chat.emptySelection', { count });
  else emptyText = t('shell.ulko.chat.emptyItem', { title: openTitle ?? t('shell.ulko.chat.thisTranscript') });
  const inputLabel = withSelection ? t('shell.ulko.chat.inputSelection', { count }) : t('shell.ulko.chat.input');

  return (
    <section className="flex h-full min-h-0 flex-col gap-3 p-3" aria-label={t('shell.ulko.chat.label')} data-testid="ulko-chat">
      <header className="flex items-center justify-between">
        <h2 className="text-sm font-semibold">{t('shell.ulko.chat.label')}</h2>
        {withSelection ? <span className="text-xs text-[hsl(var(--muted-foreground))]">{t('shell.ulko.chat.selected', { count })}</span> : null}
      </header>
      <QuickActions
        ariaLabel={t('shell.ulko.chat.quickActionsLabel')}
        busy={sending}
        disabled={!hasContext}
        disabledReason={t('shell.ulko.chat.selectMeetingFirst')}
        actions={QUICK.map(({ id, icon }) => ({
          label: t(`shell.ulko.chat.quickActions.${id}`),
          icon,
          disabled: id === 'checkSpeakers' && withSelection,
          disabledReason: t('shell.ulko.chat.singleMeetingOnly'),
          onSelect: () =>
            void send(t(`shell.assistance.quickPrompts.ulko.${id}`), { labelKey: `shell.ulko.chat.quickActions.${id}`, outputMode: 'source_preserving' }),
        }))}
      />
      <ol className="flex min-h-0 flex-1 flex-col gap-2 overflow-y-auto" data-testid="ulko-chat-messages">
        {messages.length === 0 && hasContext ? <li className="text-xs text-[hsl(var(--muted-foreground))]">{emptyText}</li> : null}
        {messages.map((message, index) => (
          <li
            key={index}
            data-testid="ulko-chat-message"
            data-role={message.role}
            className={
              message.role === 'user'
                ? 'self-end rounded-lg bg-[hsl(var(--primary)/0.15)] px-3 py-2 text-sm'
                : 'rounded-lg border border-[hsl(var(--border))] px-3 py-2 text-sm'
            }
          >
            {message.role === 'user' ? (
              <p className="whitespace-pre-wrap">{message.labelKey ? t(message.labelKey) : message.content}</p>
            ) : message.content ? (
              <MarkdownText text={message.content} />
            ) : null}
            {message.proposal ? (
              <div className="mt-2 flex flex-col gap-1 rounded-md bg-[hsl(var(--muted))] p-2" data-testid="ulko-proposal" data-state={message.proposal.state}>
                <p className="font-medium">
                  {PROPOSAL_LABEL_KEYS[message.proposal.action] ? t(PROPOSAL_LABEL_KEYS[message.proposal.action]) : message.proposal.action}
                </p>
                <p className="text-xs" data-testid="ulko-proposal-summary">
                  {proposalSummary(message.proposal, t('shell.ulko.chat.proposals.none'))}
                </p>
                {message.proposal.state === 'pending' ? (
                  <div className="flex gap-2">
                    <button
                      type="button"
                      className={SMALL_BUTTON}
                      disabled={!openPath}
                      title={openPath ? undefined : t('shell.ulko.chat.proposals.noDocument')}
                      onClick={() => void execute(index, message.proposal!)}
                    >
                      <CheckSquare className="h-3 w-3" aria-hidden />
                      {t('shell.ulko.chat.proposals.execute')}
                    </button>
                    <button
                      type="button"
                      className={SMALL_BUTTON}
                      onClick={() => update(index, (m) => ({ ...m, proposal: m.proposal && { ...m.proposal, state: 'dismissed' } }))}
                    >
                      {t('shell.ulko.chat.proposals.dismiss')}
                    </button>
                  </div>
                ) : message.proposal.state === 'dismissed' ? (
                  <p className="text-xs text-[hsl(var(--muted-foreground))]">{t('shell.ulko.chat.proposals.dismissed')}</p>
                ) : null}
              </div>
            ) : null}
            {message.ticket ? (
              <div className="mt-2 flex flex-col gap-1 rounded-md bg-[hsl(var(--muted))] p-2" data-testid="ulko-ticket">
                <p className="text-xs uppercase text-[hsl(var(--muted-foreground))]">{t('shell.ulko.chat.ticket.draft')}</p>
                <p className="font-medium">{message.ticket.title}</p>
                {message.ticket.labels.length ? (
                  <p className="text-xs">{`${t('shell.ulko.chat.ticket.labels')}: ${message.ticket.labels.join(', ')}`}</p>
                ) : null}
                <p className="whitespace-pre-wrap text-xs">{message.ticket.description}</p>
                <div className="flex gap-2">
                  <button type="button" className={SMALL_BUTTON} title={t('shell.ulko.chat.ticket.help')} onClick={() => void openTicket(message.ticket!)}>
                    <ExternalLink className="h-3 w-3" aria-hidden />
                    {t('shell.ulko.chat.ticket.openGitlab')}
                  </button>
                  <button type="button" className={SMALL_BUTTON} onClick={() => void copyTicket(index, message.ticket!)}>
                    <ClipboardCopy className="h-3 w-3" aria-hidden />
                    {copied === index ? t('shell.ulko.chat.ticket.copied') : t('shell.ulko.chat.ticket.copy')}
                  </button>
                </div>
              </div>
            ) : null}
            {message.role === 'assistant' ? <ProvenanceLine provenance={message.provenance} partial={message.partial} /> : null}
          </li>
        ))}
        {sending ? (
          <li className="flex items-center gap-2 text-xs text-[hsl(var(--muted-foreground))]" role="status">
            <Loader2 className="h-3 w-3 animate-spin" aria-hidden />
            {t('shell.ulko.chat.working')}
          </li>
        ) : null}
      </ol>
      {failure ? <ProviderFailureNotice failure={failure} /> : null}
      {error ? (
        <p role="alert" className="text-xs text-red-600" data-testid="ulko-chat-error">
          {error}
        </p>
      ) : null}
      <form
        className="flex items-end gap-2"
        onSubmit={(event) => {
          event.preventDefault();
          void send(input, { typed: true });
        }}
      >
        <textarea
          className="min-h-[2.5rem] flex-1 resize-none rounded-md border border-[hsl(var(--border))] bg-transparent px-2 py-1.5 text-sm"
          aria-label={inputLabel}
          placeholder={inputLabel}
          rows={2}
          value={input}
          onChange={(event) => setInput(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === 'Enter' && !event.shiftKey && !event.nativeEvent.isComposing) {
              event.preventDefault();
              void send(input, { typed: true });
            }
          }}
        />
        <button
          type="submit"
          className="inline-flex h-9 w-9 items-center justify-center rounded-md bg-[hsl(var(--primary))] text-[hsl(var(--primary-foreground))] disabled:opacity-50"
          disabled={sending || !input.trim()}
          aria-label={t('shell.ulko.chat.send')}
        >
          <Send className="h-4 w-4" aria-hidden />
        </button>
      </form>
    </section>
  );
}
