// The small chat in the companion's panel: the last reply or the turn in progress and a two-line input.
// Shared by the companion window and the main window's in-page overlay.
import { useEffect, useId, useRef, useState, type KeyboardEvent } from 'react';
import { useTranslation } from 'react-i18next';
import type { ProviderFailure } from '../../lib/errors/errorCodes';
import { providerFailureKey } from '../../lib/errors/errorCodes';
import { ProviderFailureNotice } from '../../lib/errors/ProviderFailureNotice';
import type { SettingsTarget } from '../../lib/shell/targets';
import type { TurnOwner } from '../../lib/native/presenceTurn';
import type { CompactProjection } from './projection';

export interface DraftRestoreOffer {
  turnId: string;
  text: string;
}

export interface CompactChatProps {
  surfaceOwner: TurnOwner;
  personaName: string;
  projection: CompactProjection;
  draft: string;
  onDraftChange: (value: string) => void;
  onSend: () => Promise<boolean> | boolean;
  onRecover?: () => Promise<boolean> | boolean;
  onRetryHistory?: () => void;
  historyReady: boolean;
  memoryPolicy?: 'standard' | 'no_learning' | null;
  disabled?: boolean;
  statusMessage?: string | null;
  providerFailure?: ProviderFailure | null;
  draftRestore?: DraftRestoreOffer | null;
  onConsumeDraftRestore?: (turnId: string) => void;
  /** The chat area's model state: "limited" runs on the on-device model, "locked" cannot answer. */
  chatModel?: { state: string; reason?: string } | null;
  /** Where the failure notice's settings action goes (the companion window hands it to the main window). */
  onOpenSettings?: (target: SettingsTarget) => void | Promise<void>;
}

/** The on-device model's own status text for a locked chat, else the generic one. */
export function lockedChatKey(reason: string | undefined): string {
  const key = reason ? providerFailureKey({ code: reason }) : '';
  return key.startsWith('shell.desktopChat.localModel') ? key : 'shell.desktopChat.localModelUnavailable';
}

export function CompactChat(props: CompactChatProps) {
  const { t } = useTranslation();
  const { projection, personaName, surfaceOwner } = props;
  const [sending, setSending] = useState(false);
  const [policyOpen, setPolicyOpen] = useState(false);
  const lastSent = useRef('');
  const composing = useRef(false);
  const inputId = useId();

  const otherActive = projection.kind === 'active_turn' && projection.owner !== surfaceOwner;
  const inputDisabled = otherActive || projection.kind === 'uncertain' || sending || !props.historyReady || props.disabled === true;

  const { draftRestore, onConsumeDraftRestore, draft, onDraftChange } = props;
  useEffect(() => {
    if (!draftRestore || sending || !onConsumeDraftRestore) return;
    if (!draft) onDraftChange(draftRestore.text || lastSent.current);
    onConsumeDraftRestore(draftRestore.turnId);
  }, [draftRestore, sending, onConsumeDraftRestore, draft, onDraftChange]);

  const send = async () => {
    if (inputDisabled || !props.draft.trim()) return;
    setSending(true);
    lastSent.current = props.draft.trim();
    try {
      await props.onSend();
    } finally {
      setSending(false);
    }
  };

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key !== 'Enter' || event.shiftKey || composing.current || event.nativeEvent.isComposing) return;
    event.preventDefault();
    void send();
  };

  const ownerText = (owner?: TurnOwner) => t(owner === 'main' ? 'shell.compactChat.ownerMain' : 'shell.compactChat.ownerDesktop');

  const turnBlock = (local: { userText: string; assistantText: string }, partial = false) => (
    <div className="space-y-2" data-testid="compact-chat-turn">
      <div>
        <div className="text-xs opacity-70">{t('shell.compactChat.user')}</div>
        <p className="whitespace-pre-wrap text-sm">{local.userText}</p>
      </div>
      <div>
        <div className="text-xs opacity-70">
          {personaName}
          {partial ? ` · ${t('shell.message.status.incomplete')}` : ''}
        </div>
        <p className="whitespace-pre-wrap text-sm" data-testid="compact-chat-reply">
          {local.assistantText || t('shell.compactChat.thinking')}
        </p>
      </div>
    </div>
  );

  let content;
  switch (projection.kind) {
    case 'empty':
      content = <p className="text-sm opacity-70">{t('shell.compactChat.empty')}</p>;
      break;
    case 'idle_last_reply':
      content = (
        <section aria-label={t('shell.compactChat.lastReplyLabel')}>
          <div className="text-xs opacity-70">{t('shell.compactChat.lastReply')}</div>
          <p className="whitespace-pre-wrap text-sm" data-testid="compact-chat-reply">
            {projection.reply.text}
          </p>
        </section>
      );
      break;
    case 'idle_partial_reply':
      content = turnBlock(projection.localTurn, true);
      break;
    case 'active_turn':
      if (projection.localTurn) content = turnBlock(projection.localTurn);
      else if (projection.owner === surfaceOwner) content = <p className="text-sm">{t('shell.compactChat.thinkingWithName', { personaName })}</p>;
      else
        content = (
          <p className="text-sm" data-testid="compact-chat-elsewhere">
            {t('shell.compactChat.activeElsewhere', { personaName, owner: ownerText(projection.owner) })}
          </p>
        );
      break;
    case 'uncertain':
      content = (
        <div className="space-y-2" data-testid="compact-chat-uncertain">
          {projection.localTurn && turnBlock(projection.localTurn, !!projection.localTurn.assistantText)}
          <p className="text-sm" role="status">
            {projection.reason}
          </p>
          {props.onRecover && (!projection.owner || projection.owner === surfaceOwner) && (
            <button type="button" className="rounded border px-2 py-1 text-xs" onClick={() => void props.onRecover?.()}>
              {t('shell.compactChat.recover')}
            </button>
          )}
        </div>
      );
      break;
  }

  return (
    <div className="flex flex-col gap-3" data-testid="compact-chat">
      {props.memoryPolicy === 'no_learning' && (
        <>
          <button type="button" className="self-start rounded-full border px-2 text-xs" onClick={() => setPolicyOpen(true)}>
            {t('shell.presence.memoryPolicy.label')}
          </button>
          {policyOpen && (
            <div role="dialog" aria-modal="true" className="rounded border p-2 text-xs">
              <p>{t('shell.presence.memoryPolicy.explanation')}</p>
              <button type="button" onClick={() => setPolicyOpen(false)}>
                {t('shell.presence.memoryPolicy.close')}
              </button>
            </div>
          )}
        </>
      )}
      <div className="max-h-48 overflow-y-auto">{content}</div>
      <form
        className="flex flex-col gap-1"
        onSubmit={(event) => {
          event.preventDefault();
          void send();
        }}
      >
        <label htmlFor={inputId} className="text-xs opacity-70">
          {t('shell.compactChat.label')}
        </label>
        <textarea
          id={inputId}
          rows={2}
          className="resize-none rounded border bg-transparent p-2 text-sm"
          value={props.draft}
          disabled={inputDisabled}
          placeholder={props.historyReady ? t('shell.compactChat.writeTo', { personaName }) : t('shell.compactChat.loadingHistory')}
          onChange={(event) => props.onDraftChange(event.target.value)}
          onKeyDown={onKeyDown}
          onCompositionStart={() => (composing.current = true)}
          onCompositionEnd={() => (composing.current = false)}
        />
        <div className="flex items-center justify-between gap-2">
          <span className="text-[11px] opacity-60">{t('shell.compactChat.shortcut')}</span>
          <button type="submit" className="rounded border px-3 py-1 text-xs" disabled={inputDisabled || !props.draft.trim()}>
            {sending ? t('shell.compactChat.checking') : t('shell.compactChat.message')}
          </button>
        </div>
      </form>
      {props.chatModel?.state === 'limited' && (
        <span className="self-start rounded-full border px-2 text-[11px]" title={t('shell.modelNotice.limited.chatLine')} data-testid="compact-chat-limited">
          {t('shell.modelNotice.limited.chip')}
        </span>
      )}
      {props.chatModel?.state === 'locked' && (
        <p role="status" className="text-xs" data-testid="compact-chat-locked">
          {t(lockedChatKey(props.chatModel.reason))}
        </p>
      )}
      {props.providerFailure ? (
        <ProviderFailureNotice failure={props.providerFailure} onAction={props.onOpenSettings} />
      ) : (
        props.statusMessage && (
          <p role="status" className="text-xs" data-testid="compact-chat-status">
            {props.statusMessage}
            {!props.historyReady && props.onRetryHistory && (
              <button type="button" className="ml-2 underline" onClick={props.onRetryHistory}>
                ↻
              </button>
            )}
          </p>
        )
      )}
    </div>
  );
}
