// The Presence chat view: the thread of the current session (or the home view while resting), the
// archive of an earlier one, the composer, the status line, the history drawer and the send dialog.
import { lazy, Suspense, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useQuery } from '@tanstack/react-query';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import type { AreaId } from '../../lib/shell/areas';
import { loadWholeSession, type ChatMessage } from '../../lib/chat/history';
import { ArchiveView, type ArchiveState } from './ArchiveView';
import { STREAMING_ID } from '../../lib/chat/chatController';
import { setCompanionSwitchBlock, useCompanionSwitchInProgress } from './companionSwitch';
import type { CompanionSwitchProps } from './views/CompanionSwitchMenu';
import { HistoryDrawer } from './HistoryDrawer';
import { openPresenceSource, type PresenceSource } from './openSource';
import { useChat, type UseChatOptions } from '../../lib/chat/useChat';
import { HomeView, isResting, type SessionChoice } from './views/HomeView';
import { MessageBubble, type MessageAction } from './views/MessageBubble';
import { PresenceSendDialog } from './views/PresenceSendDialog';
import type { SendTarget } from './views/sendTo';
import { ChatSettingsDialog, readAutoScroll } from './views/ChatSettingsDialog';
import { ProviderFailureNotice } from '../../lib/errors/ProviderFailureNotice';
import { Composer } from './views/Composer';
import { moodExpression } from '../../lib/companion/presentation';
import type { AmbientInputs } from '../../lib/companion/useAmbientExpression';
import { captureToBookmarks } from './views/capture';
import { keepInPalluRequest, pairedTurnIds, type KeepInPalluRequest } from './views/keepInPallu';
import { ChatModelNotice } from './views/ChatModelNotice';
import type { ReadDocument } from './views/attachments';
import { settingsQuery } from '../../lib/settings/settingsData';
import { useModelStatus } from '../../lib/area/modelStatus';
import { warmBuiltinModel } from './views/warmUp';

// The call and its engine load only when a call starts.
const VoiceCallDialog = lazy(async () => ({ default: (await import('./voice/VoiceCallDialog')).VoiceCallDialog }));
const VOICE_SETTINGS = ['presence_voice_enabled', 'presence_voice_consent', 'presence_voice_paid_tier_confirmed', 'presence_voice_qel_dogfood'] as const;

/** Voice mode: the "tovik" edition with the native lease and every voice setting switched on. */
function useVoiceAllowed(edition: string | undefined, nativeLease: boolean): boolean {
  const asked = edition === 'tovik' && nativeLease;
  const settings = useQuery({ ...settingsQuery, enabled: asked, retry: false, refetchOnWindowFocus: false }).data;
  return asked && VOICE_SETTINGS.every((key) => settings?.[key] === true);
}

const HIDDEN_TAGS = new Set(['SYSTEM', 'SCHEDULE', 'SPANISH']);
export const BOTTOM_SLACK_PX = 48;

/** The messages a reader sees: no streaming placeholder, no system, schedule or language-drill notes. */
export function visibleMessages(messages: ChatMessage[]): ChatMessage[] {
  return messages.filter((m) => m.id !== STREAMING_ID && !HIDDEN_TAGS.has((m.contextTag ?? '').toUpperCase()));
}

/** Voice notes: always outside the "alpha" edition; there only with speech-to-text switched on. */
function useSttEnabled(edition: string | undefined): boolean {
  const alpha = edition === 'alpha';
  const settings = useQuery({ ...settingsQuery, enabled: alpha, retry: false, refetchOnWindowFocus: false }).data;
  return !alpha || settings?.stt_enabled === true;
}

export interface PresenceChatProps extends UseChatOptions {
  /** A chat source another area asked to open; reported back once handled. */
  source?: PresenceSource | null;
  onSourceConsumed?: () => void;
  /** The shell asks to show the home view. */
  homeRequestId?: number | null;
  onHomeRequestConsumed?: () => void;
  mood?: string;
  intensity?: number;
  /** The companion may greet the returning user once. */
  returnGreetingEligible?: boolean;
  companionId?: string | null;
  userName?: string;
  allowed?: readonly AreaId[];
  sendTargets?: SendTarget[];
  /** Hands a saved message of a stored turn to the memory timeline's capture. */
  onKeepInPallu?: (request: KeepInPalluRequest) => void;
  openGlobalSettings?: () => void;
  openModelSettings?: () => void;
  /** Switching to another installed companion from the home view. */
  companionSwitch?: CompanionSwitchProps;
  onNavigate?: (area: AreaId) => void;
}

function TypingIndicator({ label }: { label: string | null }) {
  return (
    <div className="flex items-center gap-2 self-start px-2 text-sm text-[hsl(var(--muted-foreground))]" data-testid="typing-indicator">
      <span className="flex gap-1" aria-hidden>
        {[0, 1, 2].map((i) => (
          <span key={i} className="h-1.5 w-1.5 animate-pulse rounded-full bg-current" style={{ animationDelay: `${i * 150}ms` }} />
        ))}
      </span>
      {label ? <span>{label}</span> : null}
    </div>
  );
}

export function PresenceChat({
  source,
  onSourceConsumed,
  homeRequestId,
  onHomeRequestConsumed,
  mood = 'neutral',
  intensity = 0.5,
  returnGreetingEligible = false,
  companionId,
  userName,
  allowed = [],
  sendTargets = [],
  onKeepInPallu,
  openGlobalSettings,
  openModelSettings,
  companionSwitch,
  onNavigate,
  ...props
}: PresenceChatProps) {
  const { t } = useTranslation();
  const chat = useChat(props);
  // The companion's face: thinking while a reply is on its way, asleep at night, a greeting for the
  // returning user, else the last expression of its messages (or its mood's).
  const lastExpression = useMemo(() => {
    for (let i = chat.messages.length - 1; i >= 0; i -= 1) {
      const message = chat.messages[i]!;
      if (message.author !== 'user' && message.expression) return message.expression;
    }
    return moodExpression(mood);
  }, [chat.messages, mood]);
  const turnActive = chat.pending || chat.isThinking || chat.isTyping;
  const ambient = useMemo<AmbientInputs>(
    () => ({ turnActive, lastExpression, mood, moodIntensity: intensity, returnGreetingEligible }),
    [turnActive, lastExpression, mood, intensity, returnGreetingEligible],
  );
  const [recording, setRecording] = useState(false);
  const [drawerOpen, setDrawerOpen] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [archive, setArchive] = useState<ArchiveState | null>(null);
  const [home, setHome] = useState(false);
  const [choice, setChoice] = useState<SessionChoice>({ kind: 'new' });
  const [memoryOn, setMemoryOn] = useState(true);
  const [retryRequest, setRetryRequest] = useState(0);
  const [sending, setSending] = useState<ChatMessage | null>(null);
  const [voiceOpen, setVoiceOpen] = useState(false);
  const voiceAllowed = useVoiceAllowed(props.scope?.edition, props.nativeLeaseEnabled);
  const sttEnabled = useSttEnabled(props.scope?.edition);
  const personaName = props.personaName || 'Companion';
  const scopeKey = `${props.scope?.userId ?? ''}|${props.scope?.edition ?? ''}|${props.scope?.companionId ?? ''}`;
  const visible = useMemo(() => visibleMessages(chat.messages), [chat.messages]);

  // The archive closes by itself when a new session begins or the user scope changes.
  const boundary = chat.sessionBoundaryId;
  const seen = useRef({ boundary, scopeKey });
  useEffect(() => {
    const before = seen.current;
    seen.current = { boundary, scopeKey };
    // The first history load is no new session.
    if (before.scopeKey !== scopeKey || (before.boundary !== null && before.boundary !== boundary)) setArchive(null);
  }, [boundary, scopeKey]);

  // Resting is decided once per user scope, when the history first becomes ready.
  const decided = useRef<string | null>(null);
  const initialIds = useRef<Set<string>>(new Set());
  useEffect(() => {
    if (!chat.historyReady || decided.current === scopeKey) return;
    decided.current = scopeKey;
    initialIds.current = new Set(visible.map((m) => m.id));
    setHome(isResting(visible, Date.now()));
  }, [chat.historyReady, scopeKey, visible]);
  useEffect(() => {
    if (chat.historyReady && !chat.loading && visible.length === 0) setHome(true);
  }, [chat.historyReady, chat.loading, visible.length]);
  useEffect(() => {
    if (homeRequestId == null) return;
    setArchive(null);
    setHome(true);
    onHomeRequestConsumed?.();
  }, [homeRequestId]); // eslint-disable-line react-hooks/exhaustive-deps
  // A proactive message that arrives while resting is offered as a suggestion.
  const homeShownAt = useRef<Set<string> | null>(null);
  useEffect(() => {
    homeShownAt.current = home ? new Set(visible.map((m) => m.id)) : null;
    // Only the moment the home view appears counts.
  }, [home]); // eslint-disable-line react-hooks/exhaustive-deps
  const proactive = home
    ? ([...visible].reverse().find((m) => m.author === 'qel' && m.origin === 'proactive' && !homeShownAt.current?.has(m.id)) ?? null)
    : null;

  const shownArchive = archive?.whole.session.id ?? null;
  useEffect(() => {
    if (!source) return;
    const abort = new AbortController();
    openPresenceSource(source, shownArchive, abort.signal).then(
      (outcome) => {
        if (outcome.kind === 'live') {
          setArchive(null);
          setHome(false);
        } else if (outcome.kind === 'archive') setArchive(outcome.archive);
        else if (outcome.kind === 'failed') toast.error(t(outcome.textKey));
        onSourceConsumed?.();
      },
      () => {},
    );
    return () => abort.abort();
    // Only a new source starts this; the archive shown is read at that moment.
  }, [source]); // eslint-disable-line react-hooks/exhaustive-deps

  const sendText = useCallback(
    async (text: string, kind?: string, images: Blob[] = [], documents: ReadDocument[] = []): Promise<boolean> => {
      if (home) {
        // The home view settles the session before anything is sent; a failed start sends nothing.
        if (choice.kind === 'earlier') {
          if (!(await chat.newChat(choice.memoryPolicy, choice.id))) return false;
        } else if (choice.kind === 'new') {
          const policy = memoryOn ? 'standard' : 'no_learning';
          const fresh = (chat.chatSession?.memoryPolicy ?? 'standard') === policy && !visible.some((m) => m.author === 'user');
          if (!fresh && !(await chat.newChat(policy))) return false;
        }
      }
      const ok = await chat.send(text, images, kind ? { kind } : undefined, documents);
      if (ok && home) {
        setHome(false);
        setChoice({ kind: 'new' });
        setMemoryOn(true);
      }
      return ok;
    },
    [home, choice, memoryOn, chat, visible],
  );

  const running = chat.isThinking || chat.isTyping;
  // A companion switch waits until the reply is through.
  const switchBlock = voiceOpen ? 'voice' : recording ? 'recording' : running || chat.pending || chat.foreignTurnActive || chat.uncertain ? 'turn' : null;
  useEffect(() => {
    setCompanionSwitchBlock(switchBlock);
    return () => setCompanionSwitchBlock(null);
  }, [switchBlock]);

  // Auto-scroll follows new content while the reader is at the bottom.
  const scroller = useRef<HTMLDivElement>(null);
  const [atBottom, setAtBottom] = useState(true);
  const [autoScroll, setAutoScroll] = useState(readAutoScroll);
  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    setAtBottom(el.scrollHeight - el.scrollTop - el.clientHeight <= BOTTOM_SLACK_PX);
  };
  const scrollToEnd = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    const reduce = window.matchMedia?.('(prefers-reduced-motion: reduce)').matches;
    el.scrollTo?.({ top: el.scrollHeight, behavior: reduce ? 'auto' : 'smooth' });
  }, []);
  useLayoutEffect(() => {
    if (autoScroll && atBottom) scrollToEnd();
  }, [chat.messages, running, autoScroll, atBottom, scrollToEnd]);

  const actionsAllowed =
    chat.historyReady && !chat.pending && !chat.foreignTurnActive && !chat.uncertain && (chat.chatSession?.memoryPolicy ?? 'standard') === 'standard';
  const actionsFor = (message: ChatMessage): MessageAction[] => {
    if (!actionsAllowed || message.dbId === undefined) return [];
    const actions: MessageAction[] = [];
    const pair = onKeepInPallu && allowed.includes('pallu') ? pairedTurnIds(message, chat.messages) : null;
    if (pair && onKeepInPallu) actions.push({ id: 'pallu', label: t('shell.presence.capture.pallu'), run: (m) => onKeepInPallu(keepInPalluRequest(m, pair)) });
    if (message.author !== 'qel') return actions;
    if (allowed.includes('bookmarks') && allowed.includes('chat')) {
      actions.push({ id: 'bookmarks', label: t('shell.presence.capture.olvaneDeri'), run: (m) => void captureToBookmarks(m, t) });
    }
    if (sendTargets.length) actions.push({ id: 'sendTo', label: t('shell.presence.sendTo.action'), run: setSending });
    return actions;
  };

  const modelStatus = useModelStatus();
  const imagesLocked = modelStatus.feature('chat.image_input')?.state === 'locked';
  const localModel = modelStatus.roleProvider.presence === 'builtin_local';
  // Nothing is sent while the next companion is arriving: the message would go to neither for sure.
  const arriving = useCompanionSwitchInProgress();
  const composerDisabled =
    !chat.chatSession || chat.loading || !chat.historyReady || arriving !== null || chat.pending || chat.foreignTurnActive || chat.uncertain || voiceOpen;
  const composer: ReactNode = (
    <Composer
      personaName={personaName}
      disabled={composerDisabled}
      running={running}
      canInterrupt={!chat.foreignTurnActive && !chat.uncertain && !voiceOpen}
      onSend={({ text, images, documents }) => sendText(text, undefined, images, documents)}
      onSendVoice={(audio, duration, fileName) => chat.sendVoice(audio, duration, { fileName })}
      onInterrupt={() => chat.interrupt()}
      canRecord={sttEnabled && Boolean(chat.chatSession && chat.historyReady && typeof MediaRecorder !== 'undefined' && navigator.mediaDevices)}
      onRecording={setRecording}
      sessionKey={chat.chatSession?.chatSessionId ?? null}
      imagesLocked={imagesLocked}
      onDraftStart={localModel ? () => void warmBuiltinModel() : undefined}
      draftRestore={
        chat.draftRestore && chat.draftRestore.sessionBoundaryId === chat.sessionBoundaryId
          ? { turnId: chat.draftRestore.turnId, text: chat.draftRestore.text }
          : null
      }
      onConsumeDraftRestore={chat.consumeDraftRestore}
      sendRequest={retryRequest}
    />
  );

  const modelNotice = <ChatModelNotice companionName={personaName} openModelSettings={openModelSettings} />;
  // A failed reply: what went wrong with the provider and the one action that helps; the typed text
  // is back in the field, and a retry sends it again.
  const status = arriving ? t('shell.presence.companionSwitch.arriving', { companionName: arriving.name }) : chat.statusMessage;
  const statusMuted = arriving !== null || (chat.foreignTurnActive && !chat.uncertain);
  const statusLine = chat.providerFailure ? (
    <div data-testid="chat-provider-failure">
      <ProviderFailureNotice failure={chat.providerFailure} onRetry={() => setRetryRequest((n) => n + 1)} retryDisabled={composerDisabled} />
    </div>
  ) : status ? (
    <p role="status" className={`text-sm ${statusMuted ? 'text-[hsl(var(--muted-foreground))]' : 'text-amber-600'}`} data-testid="chat-status">
      {status}
    </p>
  ) : null;

  const drawer = (
    <HistoryDrawer
      open={drawerOpen}
      onClose={() => setDrawerOpen(false)}
      onShowLive={() => {
        setArchive(null);
        setHome(false);
      }}
      onOpenArchive={(whole, highlightId) => {
        setHome(false);
        setArchive({ whole, highlightId });
      }}
      scopeKey={scopeKey}
    />
  );
  const toolbar = (
    <div className="flex flex-wrap items-center gap-3 text-sm">
      <button type="button" className="underline" onClick={() => setDrawerOpen((open) => !open)}>
        {t('presence.history.open')}
      </button>
      {chat.canRecover ? (
        <button type="button" className="underline" onClick={() => void chat.recover()}>
          {t('presence.chat.recover')}
        </button>
      ) : null}
      {!chat.historyReady && !chat.loading && !chat.uncertain ? (
        <button type="button" className="underline" onClick={() => void chat.reloadHistory()}>
          {t('presence.home.reload')}
        </button>
      ) : null}
      <button type="button" className="underline" disabled={chat.pending || running} onClick={() => void chat.newChat()}>
        {t('presence.chat.newChat')}
      </button>
      {voiceAllowed ? (
        <button type="button" className="underline" disabled={composerDisabled} onClick={() => setVoiceOpen(true)}>
          {t('presence.voice.start')}
        </button>
      ) : null}
      {home ? null : (
        <button type="button" className="underline" onClick={() => setHome(true)}>
          {t('presence.home.show')}
        </button>
      )}
      <button type="button" className="underline" onClick={() => setSettingsOpen(true)}>
        {t('presence.settings.open')}
      </button>
    </div>
  );
  const dialogs = (
    <>
      {sending ? <PresenceSendDialog message={sending} targets={sendTargets} personaName={personaName} onClose={() => setSending(null)} /> : null}
      {voiceOpen && chat.chatSession ? (
        <Suspense fallback={null}>
          <VoiceCallDialog
            personaName={personaName}
            companionId={companionId}
            mood={mood}
            chatSession={{ chatSessionId: chat.chatSession.chatSessionId, memoryPolicy: chat.chatSession.memoryPolicy ?? 'standard' }}
            reloadHistory={chat.reloadHistory}
            onClosed={() => setVoiceOpen(false)}
          />
        </Suspense>
      ) : null}
      {settingsOpen ? (
        <ChatSettingsDialog
          onClose={(changedAutoScroll) => {
            setSettingsOpen(false);
            if (changedAutoScroll !== undefined) setAutoScroll(changedAutoScroll);
          }}
          openGlobalSettings={openGlobalSettings}
        />
      ) : null}
    </>
  );

  if (archive) {
    return (
      <div className="flex w-full max-w-3xl flex-1 gap-3">
        <div className="flex flex-1 flex-col gap-2">
          {toolbar}
          <ArchiveView archive={archive} onBack={() => setArchive(null)} />
        </div>
        {drawer}
        {dialogs}
      </div>
    );
  }
  if (home) {
    return (
      <div className="flex w-full max-w-3xl flex-1 gap-3 overflow-y-auto">
        <div className="flex flex-1 flex-col items-center gap-3">
          <HomeView
            composer={
              <>
                {modelNotice}
                {statusLine}
                {composer}
              </>
            }
            personaName={personaName}
            companionId={companionId}
            mood={mood}
            intensity={intensity}
            ambient={ambient}
            historyReady={chat.historyReady}
            allowed={allowed}
            proactive={proactive}
            onShowThread={() => setHome(false)}
            onSuggestion={sendText}
            choice={choice}
            onChoice={setChoice}
            memoryOn={memoryOn}
            onMemory={setMemoryOn}
            currentPolicy={chat.chatSession?.memoryPolicy ?? null}
            onOpenHistory={() => setDrawerOpen(true)}
            companionSwitch={companionSwitch}
            switchBlock={switchBlock}
            onNavigate={onNavigate}
            onOpenSession={(id) => {
              loadWholeSession(id).then(
                (whole) => {
                  setHome(false);
                  setArchive({ whole });
                },
                () => toast.error(t('presence.home.session.loadFailed')),
              );
            }}
          />
          {toolbar}
        </div>
        {drawer}
        {dialogs}
      </div>
    );
  }

  const typingLabel = chat.modelFallback
    ? t('shell.presence.typing.modelFallback')
    : chat.searchStatus === 'searching'
      ? t('shell.presence.typing.searching')
      : chat.searchStatus && chat.searchStatus !== 'used'
        ? t('shell.presence.typing.unavailable')
        : null;

  return (
    <div className="flex min-h-0 w-full max-w-3xl flex-1 gap-3">
      <section className="flex min-h-0 w-full max-w-2xl flex-1 flex-col gap-3" data-testid="presence-chat" aria-label={t('presence.chat.title')}>
        <div ref={scroller} onScroll={onScroll} className="relative flex min-h-0 flex-1 flex-col overflow-y-auto" data-testid="thread-scroller">
          {chat.loading && chat.messages.length === 0 ? <p className="text-[hsl(var(--muted-foreground))]">{t('presence.chat.loading')}</p> : null}
          <ol className="flex flex-col gap-3" data-testid="chat-thread">
            {chat.messages
              .filter((m) => m.id === STREAMING_ID || visible.includes(m))
              .map((message) => (
                <MessageBubble
                  key={message.id}
                  message={message}
                  personaName={personaName}
                  userName={userName}
                  companionId={companionId}
                  streaming={message.id === STREAMING_ID}
                  animate={message.author === 'qel' && !initialIds.current.has(message.id) && message.origin !== 'proactive'}
                  actions={actionsFor(message)}
                  onReact={actionsAllowed && message.dbId !== undefined ? (emoji) => chat.react(message.id, message.dbId!, emoji) : undefined}
                />
              ))}
          </ol>
          {chat.isThinking ? <TypingIndicator label={typingLabel} /> : null}
        </div>
        {!atBottom ? (
          <button type="button" className="self-center rounded-full border px-3 py-1 text-sm" onClick={scrollToEnd}>
            {t('shell.presence.jumpToLatest')}
          </button>
        ) : null}
        {modelNotice}
        {statusLine}
        {composer}
        {toolbar}
      </section>
      {drawer}
      {dialogs}
    </div>
  );
}
