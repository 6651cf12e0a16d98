// The companion over the main window's work areas: the in-app avatar whose panel holds the compact
// chat, driven by the main window's own chat controller. The chat is only mounted where the avatar
// shows, so it never runs beside the Presence view's.
import { useCallback, useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useModelStatus } from '../../lib/area/modelStatus';
import type { SettingsTarget } from '../../lib/shell/targets';
import { useAmbientExpression } from '../../lib/companion/useAmbientExpression';
import type { ChatMessage, HistoryMessage } from '../../lib/chat/history';
import { STREAMING_ID } from '../../lib/chat/chatController';
import { useChat, type UseChatOptions } from '../../lib/chat/useChat';
import { CompactChat } from './CompactChat';
import { FloatingCompanion, IN_APP_HIDDEN_VIEWS } from './FloatingCompanion';
import { buildCompactProjection, type LocalTurn } from './projection';

export interface InAppCompanionProps {
  view: string;
  areaLabel?: string;
  companionId?: string;
  personaName?: string;
  mood: string;
  intensity: number;
  returnGreetingEligible: boolean;
  chat: UseChatOptions;
  onOpenPresence: () => void;
  onOpenSettings?: (target: SettingsTarget) => void;
}

export function InAppCompanion(props: InAppCompanionProps) {
  if (IN_APP_HIDDEN_VIEWS.has(props.view)) return null;
  return <InAppCompanionShown {...props} />;
}

/** The stored messages in the shape of the history, for the projection. */
function storedMessages(messages: readonly ChatMessage[]): HistoryMessage[] {
  return messages
    .filter((m) => typeof m.dbId === 'number')
    .map((m) => ({
      id: m.dbId as number,
      sender: m.author,
      timestamp: m.timestamp,
      content: m.text,
      contextTag: m.contextTag ?? null,
      source: m.source ?? null,
      metadata: { clientTurnId: m.clientTurnId, mood: m.mood, proactive: m.origin === 'proactive' },
      reactions: m.reactions.map((emoji) => ({ emoji })),
    }));
}

/** The turn this window runs, from its last user message and what streamed after it. */
function runningTurn(messages: readonly ChatMessage[]): LocalTurn | null {
  let userIndex = -1;
  for (let i = messages.length - 1; i >= 0; i -= 1) {
    if (messages[i].author === 'user') {
      userIndex = i;
      break;
    }
  }
  if (userIndex < 0) return null;
  const user = messages[userIndex];
  const reply = messages
    .slice(userIndex + 1)
    .filter((m) => m.author === 'qel' && (m.id === STREAMING_ID || !m.clientTurnId || m.clientTurnId === user.clientTurnId))
    .map((m) => m.text)
    .join('');
  return { turnId: user.clientTurnId ?? user.id, userText: user.text, assistantText: reply };
}

function InAppCompanionShown({
  view,
  areaLabel,
  companionId,
  personaName,
  mood,
  intensity,
  returnGreetingEligible,
  chat: options,
  onOpenPresence,
  onOpenSettings,
}: InAppCompanionProps) {
  const { t } = useTranslation();
  const chat = useChat(options);
  const modelStatus = useModelStatus();
  const [draft, setDraft] = useState('');
  const running = chat.pending || chat.isThinking || chat.isTyping;
  const status = chat.nativeStatus;

  const projection = useMemo(() => {
    const local = running ? runningTurn(chat.messages) : null;
    // Without the native lease (a browser) this window's own turn still counts as this window's.
    const ownTurn = local && status.state !== 'active' && status.state !== 'uncertain';
    return buildCompactProjection({
      messages: storedMessages(chat.messages),
      nativePhase: ownTurn ? 'active' : status.state,
      nativeOwner: ownTurn ? 'main' : status.owner,
      nativeTurnId: status.turnId,
      localTurn: local,
      uncertainReasonText: chat.uncertain ? chat.statusMessage : null,
      missingReplyText: t('shell.desktopChat.persistedMissingReply'),
    });
  }, [chat.messages, chat.uncertain, chat.statusMessage, running, status, t]);

  const { expression } = useAmbientExpression({
    turnActive: projection.kind === 'active_turn',
    enabled: true,
    lastExpression: projection.expression,
    mood,
    moodIntensity: intensity,
    returnGreetingEligible,
  });

  const send = useCallback(async () => {
    const text = draft.trim();
    if (!text) return false;
    const sent = await chat.send(text, [], undefined, [], 'compact');
    if (sent) setDraft((current) => (current.trim() === text ? '' : current));
    return sent;
  }, [chat, draft]);

  return (
    <FloatingCompanion
      variant="in-app"
      view={view}
      areaLabel={areaLabel}
      expression={expression}
      companionId={companionId}
      personaName={personaName}
      onOpenPresence={onOpenPresence}
      onPanelChange={(open) => {
        if (open) void chat.reloadHistory();
      }}
    >
      <CompactChat
        surfaceOwner="main"
        personaName={personaName || 'Companion'}
        projection={projection}
        draft={draft}
        onDraftChange={setDraft}
        onSend={send}
        onRecover={chat.canRecover ? chat.recover : undefined}
        onRetryHistory={() => void chat.reloadHistory()}
        historyReady={chat.historyReady}
        memoryPolicy={chat.chatSession?.memoryPolicy}
        disabled={chat.foreignTurnActive}
        statusMessage={chat.statusMessage}
        providerFailure={chat.providerFailure}
        draftRestore={
          chat.draftRestore && chat.draftRestore.sessionBoundaryId === chat.sessionBoundaryId
            ? { turnId: chat.draftRestore.turnId, text: chat.draftRestore.text }
            : null
        }
        onConsumeDraftRestore={chat.consumeDraftRestore}
        chatModel={modelStatus.area('chat') ?? null}
        onOpenSettings={onOpenSettings}
      />
    </FloatingCompanion>
  );
}
