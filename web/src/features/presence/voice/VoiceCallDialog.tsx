// The full-screen call: status, avatar, model and voice, cost and duration, mute and end.
import * as Dialog from '@radix-ui/react-dialog';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { voiceErrorText } from '../../../lib/errors/errorCodes';
import { CompanionAvatar } from '../../../lib/companion/avatars';
import { INBOX_CHANGED_EVENT } from '../../../lib/chat/chatController';
import { nativeLeaseApi, type LeaseApi } from '../../../lib/chat/lease';
import { loadPresenceHistory } from '../../../lib/chat/history';
import type { VoiceStatus, VoiceTelemetry } from './engine';
import { VoiceCall, estimatedCostUsd } from './voiceCall';
import type { VoiceChatSession } from './voiceApi';

export interface VoiceCallDialogProps {
  personaName: string;
  companionId?: string | null;
  mood: string;
  chatSession: VoiceChatSession;
  reloadHistory: (options?: { apply?: boolean }) => Promise<number | null>;
  openInbox?: () => void;
  onClosed: () => void;
  lease?: LeaseApi;
}

const CONFLICT_CODES = new Set(['chat_session_conflict', 'chat_memory_policy_unsupported']);
// Failures only the call itself knows; every other code is one of the shell's voice error codes.
const CALL_TEXTS = new Set(['insecure_device', 'session_expired', 'proposal_not_explicit', 'proposal_failed']);

function errorText(t: (key: string) => string, code: string): string {
  if (code === 'native') return t('shell.presence.voice.errors.native');
  if (CONFLICT_CODES.has(code)) return t('shell.presence.memoryPolicy.conflict');
  if (CALL_TEXTS.has(code)) return t(`presence.voice.errors.${code}`);
  return voiceErrorText(t, code);
}

export function VoiceCallDialog({
  personaName,
  companionId,
  mood,
  chatSession,
  reloadHistory,
  openInbox,
  onClosed,
  lease = nativeLeaseApi,
}: VoiceCallDialogProps) {
  const { t } = useTranslation();
  const [status, setStatus] = useState<VoiceStatus>('preparing');
  const [error, setError] = useState<string | null>(null);
  const [warning, setWarning] = useState(false);
  const [info, setInfo] = useState<{ model: string; voice: string } | null>(null);
  const [telemetry, setTelemetry] = useState<VoiceTelemetry | null>(null);
  const [muted, setMuted] = useState(false);
  const [seconds, setSeconds] = useState(0);
  const [receipts, setReceipts] = useState<string[]>([]);
  const call = useRef<VoiceCall | null>(null);
  const starting = useRef<{ abort: AbortController; done: Promise<unknown> } | null>(null);

  useEffect(() => {
    const abort = new AbortController();
    const voice = new VoiceCall({
      lease,
      chatSession: () => chatSession,
      peekRevision: () => reloadHistory({ apply: false }),
      loadStrict: () => loadPresenceHistory(abort.signal, { strictScope: true }),
      applyHistory: () => reloadHistory(),
      loadEngine: async (callbacks) => {
        const [{ createPresenceVoiceEngine }, { BrowserPresenceVoiceAudio }] = await Promise.all([import('./engine'), import('./audio')]);
        return createPresenceVoiceEngine({ callbacks, deps: { audio: () => new BrowserPresenceVoiceAudio() } });
      },
      onStatus: (next) => setStatus(next),
      onError: (code) => setError(code),
      callbacks: {
        onTelemetry: setTelemetry,
        onTimeWarning: () => setWarning(true),
        onProposalReceipts: (list) => {
          setReceipts((before) => [...before, ...list.map((r) => r.type)]);
          window.dispatchEvent(new CustomEvent(INBOX_CHANGED_EVENT));
        },
        onProposalErrors: (list) => setError(list.some((e) => e.code === 'source_not_explicit') ? 'proposal_not_explicit' : 'proposal_failed'),
      },
    });
    call.current = voice;
    const done = voice.start(abort.signal).then((started) => started && setInfo(started));
    starting.current = { abort, done };
    return () => {
      abort.abort();
      void voice.end('user_ended');
    };
    // One call per dialog.
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  const running = status === 'listening' || status === 'thinking' || status === 'speaking' || status === 'reconnecting';
  useEffect(() => {
    if (!running) return;
    const timer = setInterval(() => setSeconds((s) => s + 1), 1000);
    return () => clearInterval(timer);
  }, [running]);

  const close = async () => {
    const start = starting.current;
    if (start) {
      start.abort.abort();
      await start.done.catch(() => {});
    }
    await call.current?.end(error ? 'provider_error' : 'user_ended');
    onClosed();
  };

  const cost = telemetry ? estimatedCostUsd(telemetry.usage) : 0;
  const duration = `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
  return (
    <Dialog.Root open onOpenChange={(open) => !open && void close()}>
      <Dialog.Portal>
        <Dialog.Content
          className="fixed inset-0 z-50 flex flex-col items-center justify-center gap-4 bg-[hsl(var(--background))] p-6 text-center"
          data-testid="voice-dialog"
          onPointerDownOutside={(event) => event.preventDefault()}
          onInteractOutside={(event) => event.preventDefault()}
        >
          <Dialog.Title className="text-2xl font-semibold">{t('presence.voice.title', { personaName })}</Dialog.Title>
          <Dialog.Description className="max-w-md text-sm">
            {error ? (
              <span className="text-red-500" role="alert">
                {errorText(t, error)}
              </span>
            ) : warning ? (
              t('presence.voice.warning')
            ) : (
              t('presence.voice.description')
            )}
          </Dialog.Description>
          {chatSession.memoryPolicy === 'no_learning' ? <p className="text-xs">{t('presence.voice.noLearning')}</p> : null}
          <CompanionAvatar size={128} mood={mood} companionId={companionId ?? undefined} personaName={personaName} pulse={status === 'speaking'} />
          <p data-testid="voice-status">{t(`shell.presence.voice.status.${status}`)}</p>
          {receipts.length ? (
            <p className="text-sm">
              {receipts.map((type) => t(`shell.presence.voice.proposalReceipt.${type}`, { defaultValue: type })).join(', ')}
              {openInbox ? (
                <button type="button" className="ml-2 underline" onClick={openInbox}>
                  {t('presence.voice.inbox')}
                </button>
              ) : null}
            </p>
          ) : null}
          <dl className="grid grid-cols-2 gap-x-4 text-xs text-[hsl(var(--muted-foreground))]">
            <dt>{t('presence.voice.provider')}</dt>
            <dd>Gemini Live</dd>
            <dt>{t('presence.voice.model')}</dt>
            <dd>{info?.model ?? '—'}</dd>
            <dt>{t('presence.voice.voice')}</dt>
            <dd>{info?.voice ?? '—'}</dd>
            <dt>{t('presence.voice.cost')}</dt>
            <dd>{`$${cost.toFixed(3)}`}</dd>
            <dt>{t('presence.voice.duration')}</dt>
            <dd>{duration}</dd>
          </dl>
          <div className="flex gap-3">
            {running ? (
              <button
                type="button"
                className="rounded-full border px-4 py-2"
                onClick={() => {
                  call.current?.setMuted(!muted);
                  setMuted(!muted);
                }}
              >
                {t(muted ? 'presence.voice.unmute' : 'presence.voice.mute')}
              </button>
            ) : null}
            <button type="button" className="rounded-full bg-red-600 px-4 py-2 text-white" onClick={() => void close()}>
              {t(error || status === 'error' ? 'presence.voice.close' : 'presence.voice.end')}
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
