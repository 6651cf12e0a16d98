// The companion window's chat controller as a React hook: one controller per mounted panel, fed by the
// native lease events while enabled.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { useTranslation } from 'react-i18next';
import { nativeLeaseApi, type LeaseApi } from '../../lib/chat/lease';
import { loadPresenceHistory } from '../../lib/chat/history';
import { startChatTurn } from '../../lib/chat/socket';
import { readSession } from '../../lib/service';
import type { ProviderFailure } from '../../lib/errors/errorCodes';
import type { ChatSession } from '../../lib/chat/history';
import { DesktopChatController, type DesktopChatDependencies } from './desktopChatController';
import { buildCompactProjection, uncertainReasonKey, type CompactProjection } from './projection';

export interface UseDesktopCompanionChatOptions {
  enabled: boolean;
  appearanceVariant?: string;
  overrides?: Partial<DesktopChatDependencies>;
}

export interface UseDesktopCompanionChatResult {
  draft: string;
  setDraft: (value: string) => void;
  projection: CompactProjection;
  historyReady: boolean;
  disabled: boolean;
  busy: boolean;
  providerFailure: ProviderFailure | null;
  chatSession: ChatSession | null;
  statusMessage: string | null;
  canRecover: boolean;
  send: () => Promise<boolean>;
  recover: () => Promise<boolean>;
  refresh: () => Promise<void>;
  onExpandedChange: (open: boolean) => void;
}

function secureUuid(): string | undefined {
  return typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function' ? crypto.randomUUID() : undefined;
}

export function useDesktopCompanionChat(options: UseDesktopCompanionChatOptions): UseDesktopCompanionChatResult {
  const { t } = useTranslation();
  const [draft, setDraft] = useState('');
  const latest = useRef(options);
  latest.current = options;
  const [controller] = useState(
    () =>
      new DesktopChatController({
        lease: nativeLeaseApi,
        loadHistory: (signal) => loadPresenceHistory(signal),
        startTurn: startChatTurn,
        randomUUID: secureUuid,
        sessionToken: () => readSession().token ?? null,
        appearanceVariant: () => latest.current.appearanceVariant,
        clearDraftIf: (text) => setDraft((current) => (current.trim() === text ? '' : current)),
        restoreDraft: (text) => setDraft((current) => (current ? current : text)),
        warn: (message, error) => console.warn(message, error),
        ...options.overrides,
      }),
  );

  const { enabled } = options;
  useEffect(() => {
    controller.setEnabled(enabled);
    if (!enabled) return;
    void controller.refresh();
    const lease: LeaseApi = latest.current.overrides?.lease ?? nativeLeaseApi;
    let active = true;
    const stops: Array<() => void> = [];
    void Promise.all([lease.onStatusChanged(() => controller.onStatusChanged()), lease.onHistoryInvalidated(() => controller.onHistoryInvalidated())]).then(
      (unlisteners) => (active ? stops.push(...unlisteners) : unlisteners.forEach((stop) => stop())),
      () => {},
    );
    return () => {
      active = false;
      stops.forEach((stop) => stop());
    };
  }, [controller, enabled]);
  useEffect(() => () => controller.dispose(), [controller]);

  const snapshot = useSyncExternalStore(controller.subscribe, controller.getSnapshot);
  const status = snapshot.nativeStatus;
  const projection = useMemo(
    () =>
      buildCompactProjection({
        messages: snapshot.history?.messages ?? [],
        nativePhase: status.state,
        nativeOwner: status.owner,
        nativeTurnId: status.turnId,
        localTurn: snapshot.localTurn,
        retainedPartial: snapshot.retainedPartial?.localTurn ?? null,
        uncertainReasonText: status.state === 'uncertain' ? t(uncertainReasonKey(status.uncertainReason)) : null,
        missingReplyText: t('shell.desktopChat.persistedMissingReply'),
        resolvedUnansweredTurnId: snapshot.resolvedUnansweredTurnId,
      }),
    [snapshot, status, t],
  );

  const send = useCallback(() => controller.send(draft), [controller, draft]);
  const recover = useCallback(() => controller.recover(), [controller]);
  const refresh = useCallback(() => controller.refresh(), [controller]);
  const onExpandedChange = useCallback(
    (open: boolean) => {
      if (open) void controller.refresh();
    },
    [controller],
  );

  return {
    draft,
    setDraft,
    projection,
    historyReady: snapshot.historyReady,
    disabled: !enabled || !status.native,
    busy: snapshot.busy,
    providerFailure: snapshot.providerFailure,
    chatSession: snapshot.chatSession,
    statusMessage: snapshot.statusKey ? t(snapshot.statusKey) : null,
    canRecover: controller.canRecover(),
    send,
    recover,
    refresh,
    onExpandedChange,
  };
}
