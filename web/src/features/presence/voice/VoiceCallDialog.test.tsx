import { act, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { i18n } from '../../../lib/i18n/i18n';
import { FakeLease } from '../../../lib/chat/testing/fakeLease';
import type { PresenceVoiceEngine, VoiceCallbacks, VoiceEngineDeps } from './engine';
import { VOICE_MODEL } from './voiceApi';

const SESSION = { chatSessionId: '1b4e28ba-2fa1-41d2-883f-0016d3cca427', memoryPolicy: 'standard' as const };

// The engine as the call sees it: it either fails its start with a code or keeps running. With
// `serviceHardEnd` set, the real engine runs instead, against a service whose session ends then.
let engineFailure: string | null = null;
let serviceHardEnd: string | null = null;
vi.mock('./engine', async (original) => {
  const real = await original<typeof import('./engine')>();
  return {
    ...real,
    createPresenceVoiceEngine: ({ callbacks }: { callbacks: VoiceCallbacks }): PresenceVoiceEngine => {
      if (serviceHardEnd !== null) return real.createPresenceVoiceEngine({ callbacks, deps: serviceEndingAt(serviceHardEnd) });
      let status: 'idle' | 'listening' | 'error' = 'idle';
      return {
        start: async () => {
          if (engineFailure) {
            status = 'error';
            callbacks.onError?.(engineFailure);
            throw Object.assign(new Error(engineFailure), { code: engineFailure });
          }
          status = 'listening';
          return { voiceSessionId: 'pv-x', chatSession: SESSION, model: 'live', voice: 'Kore', hardEndAt: '' };
        },
        stop: async () => undefined,
        setMuted: () => undefined,
        getStatus: () => status,
        getTelemetry: () => ({
          playbackUnderruns: 0,
          playbackOverflows: 0,
          bargeIns: 0,
          reconnectAttempts: 0,
          reconnectSuccesses: 0,
          completedTurns: 0,
          interruptedTurns: 0,
          incompleteTurns: 0,
          firstAudioLatency: { count: 0, p50_ms: null, p95_ms: null },
          usage: { text_input_tokens: 0, audio_input_tokens: 0, text_output_tokens: 0, audio_output_tokens: 0 },
        }),
      };
    },
  };
});

/** A local service that opens sessions ending at `hardEndAt`; the live service refuses sessions that are over. */
function serviceEndingAt(hardEndAt: string): VoiceEngineDeps {
  return {
    api: {
      start: async ({ voiceSessionId }) => ({
        voiceSessionId,
        chatSession: SESSION,
        ephemeralToken: 'auth_tokens/t',
        model: VOICE_MODEL,
        voice: 'Kore',
        hardEndAt,
        initialHistory: [],
      }),
      heartbeat: async () => undefined,
      turn: async () => ({ receipts: [], errors: [] }),
      end: async () => undefined,
    },
    audio: () => ({
      start: async () => undefined,
      enqueueOutput: () => undefined,
      clearOutput: () => undefined,
      stop: () => undefined,
      playbackUnderruns: 0,
      playbackOverflows: 0,
    }),
    connect: async () => {
      if (Date.parse(hardEndAt) <= Date.now()) throw new Error('token expired');
      return { sendRealtimeInput: () => undefined, sendClientContent: () => undefined, sendToolResponse: () => undefined, close: () => undefined };
    },
  };
}
vi.mock('./audio', () => ({ BrowserPresenceVoiceAudio: class {} }));
vi.mock('../../../lib/chat/history', async (original) => ({
  ...(await original<typeof import('../../../lib/chat/history')>()),
  loadPresenceHistory: async () => ({ messages: [], sessionBoundaryId: 1, revision: 5, chatSessionId: SESSION.chatSessionId }),
}));
const { VoiceCallDialog } = await import('./VoiceCallDialog');

function openCall(options: { revision?: number | null; lease?: FakeLease } = {}) {
  const lease = options.lease ?? new FakeLease();
  render(
    <VoiceCallDialog
      personaName="Lumen"
      mood="neutral"
      chatSession={SESSION}
      reloadHistory={async () => (options.revision === undefined ? 5 : options.revision)}
      onClosed={() => undefined}
      lease={lease}
    />,
  );
  return lease;
}

afterEach(async () => {
  engineFailure = null;
  serviceHardEnd = null;
  vi.useRealTimers();
  await i18n.changeLanguage('en');
});

describe('the voice call shows its failures with the shell’s voice error texts', () => {
  it.each([
    ['a chat session that changed', 'chat_session_conflict', 'The conversation changed or is not supported. Reload the history.'],
    ['a memory policy the service refuses', 'chat_memory_policy_unsupported', 'The conversation changed or is not supported. Reload the history.'],
    ['a service code of the voice table', 'presence_voice_consent_required', 'Please agree to voice mode first.'],
    ['an engine code of the voice table', 'microphone_unavailable', 'The microphone is not available.'],
    ['an engine code the table does not know', 'microphone_denied', 'The voice session could not start.'],
  ])('%s', async (_name, code, text) => {
    engineFailure = code;
    openCall();
    expect(await screen.findByRole('alert')).toHaveTextContent(text);
  });

  it.each([
    ['en', 'The voice session has already expired.'],
    ['de', 'Die Voice-Session ist bereits abgelaufen.'],
  ])('a session whose hard end has already passed (%s)', async (language, text) => {
    await i18n.changeLanguage(language);
    serviceHardEnd = new Date(Date.now() - 1000).toISOString();
    openCall();
    expect(await screen.findByRole('alert')).toHaveTextContent(text);
  });

  it('a history that cannot be read', async () => {
    openCall({ revision: null });
    expect(await screen.findByRole('alert')).toHaveTextContent('The history could not be loaded.');
  });

  it('a lease that the other window holds', async () => {
    const lease = new FakeLease();
    lease.acquire = async () => ({ native: true, state: 'active', generation: 1, owner: 'desktop-companion', turnId: 'other', baseRevision: 5 });
    openCall({ lease });
    expect(await screen.findByRole('alert')).toHaveTextContent('Another window is talking to your companion right now.');
  });

  it('a native turn heartbeat that fails, in German', async () => {
    await i18n.changeLanguage('de');
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    const lease = openCall();
    expect(await screen.findByText('Kore')).toBeInTheDocument();
    lease.failing.add('heartbeat');
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(await screen.findByRole('alert')).toHaveTextContent('Die lokale Turn-Synchronisierung konnte nicht bestätigt werden.');
    expect(lease.commands()).toContain('markUncertain');
  });
});
