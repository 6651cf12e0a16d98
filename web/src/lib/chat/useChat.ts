// The React face of the chat controller: one controller per mounted chat, its subscriptions to the native
// lease events, the event socket, window focus and visibility.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { DEFAULT_TURN_STATUS } from '../native/presenceTurn';
import { subscribeEvents } from '../service';
import { ChatController, type ChatDependencies, type ChatScope, type ChatSnapshot } from './chatController';
import { nativeLeaseApi, type LeaseApi } from './lease';
import { loadPresenceHistory } from './history';
import { prepareImage } from './prepareImage';
import { startChatTurn, type MemoryPolicy } from './socket';

export interface UseChatOptions {
  enabled: boolean;
  nativeLeaseEnabled: boolean;
  personaName?: string;
  sessionToken?: string | null;
  appearanceVariant?: string;
  scope?: ChatScope;
  /** Replacements for tests and for the companion window's own wiring. */
  overrides?: Partial<ChatDependencies>;
}

export interface UseChatResult extends ChatSnapshot {
  send: ChatController['send'];
  sendVoice: ChatController['sendVoice'];
  interrupt: () => void;
  recover: () => Promise<boolean>;
  newChat: (memoryPolicy?: MemoryPolicy, continueFromSessionId?: string) => Promise<boolean>;
  reloadHistory: (options?: { apply?: boolean }) => Promise<number | null>;
  react: (messageId: string, dbId: number, emoji: string) => void;
  consumeDraftRestore: (turnId: string) => void;
}

const IDLE_SNAPSHOT: ChatSnapshot = {
  messages: [],
  sessionBoundaryId: null,
  chatSession: null,
  historyReady: false,
  loading: true,
  pending: false,
  isThinking: false,
  isTyping: false,
  searchStatus: null,
  modelFallback: false,
  connected: false,
  ttsConfig: null,
  providerFailure: null,
  draftRestore: null,
  foreignTurnActive: false,
  uncertain: false,
  canRecover: false,
  statusKey: null,
  statusMessage: null,
  nativeStatus: { ...DEFAULT_TURN_STATUS },
  inboxReceipts: {},
  inboxErrors: {},
};

const noSubscription = () => () => {};
const idleSnapshot = () => IDLE_SNAPSHOT;

function secureUuid(): string | undefined {
  return typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function' ? crypto.randomUUID() : undefined;
}

export function useChat(options: UseChatOptions): UseChatResult {
  const { t } = useTranslation();
  const latest = useRef(options);
  latest.current = options;
  const translate = useRef(t);
  translate.current = t;
  const [controller, setController] = useState<ChatController | null>(null);

  useEffect(() => {
    const deps: ChatDependencies = {
      lease: nativeLeaseApi,
      loadHistory: (signal) => loadPresenceHistory(signal),
      startTurn: startChatTurn,
      randomUUID: secureUuid,
      translate: (key, values) => translate.current(key, values),
      personaName: () => latest.current.personaName || 'Companion',
      sessionToken: () => latest.current.sessionToken ?? null,
      appearanceVariant: () => latest.current.appearanceVariant,
      scope: () => latest.current.scope ?? {},
      prepareImage,
      toastError: (message, opts) =>
        toast.error(message, { description: opts.description, action: opts.action && { label: opts.action.label, onClick: opts.action.onClick } }),
      toastInfo: (message) => toast.info(message),
      createObjectUrl: (blob) => URL.createObjectURL(blob),
      revokeObjectUrl: (url) => URL.revokeObjectURL(url),
      ...latest.current.overrides,
    };
    const created = new ChatController(deps, { nativeLeaseEnabled: latest.current.nativeLeaseEnabled });
    setController(created);
    return () => {
      created.dispose();
      setController((current) => (current === created ? null : current));
    };
  }, []);

  const { enabled, nativeLeaseEnabled } = options;
  useEffect(() => {
    controller?.setEnabled(enabled);
  }, [controller, enabled]);

  // History, native lease events and the window's own signals, while the chat is enabled.
  useEffect(() => {
    if (!controller || !enabled) return;
    controller.setLeaseInUse(nativeLeaseEnabled);
    void controller.reloadHistory();
    const stops: Array<() => void> = [];
    let active = true;
    if (nativeLeaseEnabled) {
      const lease: LeaseApi = latest.current.overrides?.lease ?? nativeLeaseApi;
      void controller.refreshStatus();
      Promise.all([
        lease.onStatusChanged(() => {
          void controller.refreshStatus().then((status) => {
            if (!status || !(status.state === 'active' && status.owner === 'main')) void controller.reloadHistory();
          });
        }),
        lease.onHistoryInvalidated(() => {
          void controller.refreshStatus();
          void controller.reloadHistory();
        }),
      ]).then(
        (unlisteners) => {
          if (active) stops.push(...unlisteners);
          else unlisteners.forEach((stop) => stop());
        },
        () => controller.noteSubscriptionFailure(),
      );
    }
    stops.push(subscribeEvents((event) => controller.handleServiceEvent(event)));
    const reload = () => void controller.reloadHistory();
    const onVisibility = () => {
      if (document.visibilityState === 'visible') reload();
    };
    window.addEventListener('focus', reload);
    document.addEventListener('visibilitychange', onVisibility);
    stops.push(() => window.removeEventListener('focus', reload));
    stops.push(() => document.removeEventListener('visibilitychange', onVisibility));
    return () => {
      active = false;
      stops.forEach((stop) => stop());
    };
  }, [controller, enabled, nativeLeaseEnabled]);

  // A change of the user's companion clears the old conversation before the next load.
  const companionId = options.scope?.companionId ?? null;
  const previousCompanion = useRef(companionId);
  useEffect(() => {
    if (previousCompanion.current === companionId) return;
    previousCompanion.current = companionId;
    if (!controller) return;
    controller.clearForCompanionChange();
    void controller.reloadHistory();
  }, [controller, companionId]);

  const snapshot = useSyncExternalStore(controller ? controller.subscribe : noSubscription, controller ? controller.getSnapshot : idleSnapshot);

  const send = useCallback<ChatController['send']>((...args) => controller?.send(...args) ?? Promise.resolve(false), [controller]);
  const sendVoice = useCallback<ChatController['sendVoice']>((...args) => controller?.sendVoice(...args) ?? Promise.resolve(false), [controller]);
  const interrupt = useCallback(() => controller?.interrupt(), [controller]);
  const recover = useCallback(() => controller?.recover() ?? Promise.resolve(false), [controller]);
  const newChat = useCallback(
    (memoryPolicy?: MemoryPolicy, continueFrom?: string) => controller?.newChat(memoryPolicy, continueFrom) ?? Promise.resolve(false),
    [controller],
  );
  const reloadHistory = useCallback((opts?: { apply?: boolean }) => controller?.reloadHistory(opts) ?? Promise.resolve(null), [controller]);
  const react = useCallback((messageId: string, dbId: number, emoji: string) => controller?.react(messageId, dbId, emoji), [controller]);
  const consumeDraftRestore = useCallback((turnId: string) => controller?.consumeDraftRestore(turnId), [controller]);

  return { ...snapshot, send, sendVoice, interrupt, recover, newChat, reloadHistory, react, consumeDraftRestore };
}
