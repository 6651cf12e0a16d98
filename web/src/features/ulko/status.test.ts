import { describe, expect, it } from 'vitest';
import { ulkoErrorText } from '../../lib/errors/errorCodes';
import { i18n } from '../../lib/i18n/i18n';
import { canStart, downloadPercent, isCaptureActive, parseUlkoStatus, TranscriptTakeOver, type RecoverySession, type UlkoStatus } from './status';

const base = {
  supported: true,
  consent_required: false,
  model: { state: 'ready', total_bytes: 1_624_555_275 },
  task: { phase: 'idle' },
  recovery_sessions: [],
};

const entry = (id: string, phase: string, extra: Record<string, unknown> = {}) => ({
  session_id: id,
  phase,
  started_at: 1_760_000_000,
  retryable: false,
  discardable: true,
  ...extra,
});

describe('status validation', () => {
  const cases: Array<[string, unknown, 'ok' | 'rejected', ((s: UlkoStatus) => void)?]> = [
    ['a complete snapshot', base, 'ok'],
    ['absent recovery list means none', { ...base, recovery_sessions: undefined }, 'ok', (s) => expect(s.recovery_sessions).toEqual([])],
    ['recovery list that is not a list', { ...base, recovery_sessions: {} }, 'rejected'],
    ['one entry whose id holds an underscore', { ...base, recovery_sessions: [entry('session-1-1', 'error'), entry('session-1_2', 'error')] }, 'rejected'],
    ['an id without the prefix', { ...base, recovery_sessions: [entry('../session-1', 'error')] }, 'rejected'],
    ['an id in any case with hyphens', { ...base, recovery_sessions: [entry('session-ABC-12-x', 'error')] }, 'ok'],
    ['entry with unknown phase', { ...base, recovery_sessions: [entry('session-1', 'done')] }, 'rejected'],
    ['entry with negative start', { ...base, recovery_sessions: [entry('session-1', 'error', { started_at: -1 })] }, 'rejected'],
    ['entry with text flag', { ...base, recovery_sessions: [entry('session-1', 'error', { retryable: 'yes' })] }, 'rejected'],
    [
      'entry error without flag is dropped, entry kept',
      { ...base, recovery_sessions: [entry('session-1', 'error', { error: { code: 'x', message: 'y' } })] },
      'ok',
      (s) => expect(s.recovery_sessions[0].error).toBeUndefined(),
    ],
    ['unknown model state', { ...base, model: { state: 'loading' } }, 'rejected'],
    ['unknown task phase', { ...base, task: { phase: 'paused' } }, 'rejected'],
    ['consent flag as text', { ...base, consent_required: 'false' }, 'rejected'],
    ['missing supported', { ...base, supported: undefined }, 'rejected'],
    ['not an object', [base], 'rejected'],
    [
      'byte counts that are not finite are dropped',
      { ...base, model: { state: 'downloading', downloaded_bytes: Number.NaN, total_bytes: -5 } },
      'ok',
      (s) => expect(s.model).toEqual({ state: 'downloading' }),
    ],
    ['malformed top-level error is dropped', { ...base, error: { code: 7, message: 'x', retryable: true } }, 'ok', (s) => expect(s.error).toBeUndefined()],
    [
      'well-formed error is kept',
      { ...base, error: { code: 'not_recording', message: 'Es läuft keine Aufnahme.', retryable: false } },
      'ok',
      (s) => expect(s.error?.code).toBe('not_recording'),
    ],
  ];
  it.each(cases)('%s', (_name, payload, outcome, check) => {
    const status = parseUlkoStatus(payload);
    if (outcome === 'rejected') expect(status).toBeNull();
    else {
      expect(status).not.toBeNull();
      check?.(status!);
    }
  });

  it.each([
    [812_277_637, 1_624_555_275, 50],
    [2_000, 1_000, 100],
    [0, 1_000, 0],
    [10, undefined, null],
    [undefined, 10, null],
  ])('download %s of %s shows %s', (done, total, percent) => {
    expect(downloadPercent({ state: 'downloading', downloaded_bytes: done, total_bytes: total })).toBe(percent);
  });

  it('starting needs a ready model, the notice accepted, an idle task and no transcript on its way', () => {
    const status = parseUlkoStatus(base)!;
    expect(canStart(status)).toBe(true);
    expect(canStart({ ...status, consent_required: true })).toBe(false);
    expect(canStart({ ...status, model: { state: 'missing' } })).toBe(false);
    expect(canStart({ ...status, recovery_sessions: [entry('session-1', 'transcript_ready') as RecoverySession] })).toBe(false);
    expect(canStart({ ...status, recovery_sessions: [entry('session-1', 'error') as RecoverySession] })).toBe(true);
    // A start that failed, for good or not, left nothing running.
    expect(canStart({ ...status, task: { phase: 'error' } })).toBe(true);
    expect(canStart({ ...status, task: { phase: 'recording' } })).toBe(false);
  });

  it('a waiting transcript counts as activity only while its take-over goes on', () => {
    const status = parseUlkoStatus({ ...base, recovery_sessions: [entry('session-1', 'transcript_ready')] })!;
    expect(isCaptureActive(status)).toBe(true);
    expect(isCaptureActive(status, true)).toBe(false);
    expect(isCaptureActive({ ...status, task: { phase: 'transcribing' } }, true)).toBe(true);
  });

  it('a transcribing recovery entry counts as activity even with no recording', () => {
    const status = parseUlkoStatus({ ...base, recovery_sessions: [entry('session-1', 'transcribing')] })!;
    expect(isCaptureActive(status)).toBe(true);
    expect(isCaptureActive(parseUlkoStatus({ ...base, recovery_sessions: [entry('session-1', 'error')] }))).toBe(false);
    expect(isCaptureActive(parseUlkoStatus({ ...base, task: { phase: 'recording' } }))).toBe(true);
  });
});

// The take-over loop as the panel runs it: whenever a status arrives, take over the session it names,
// show the answer, and go on until nothing is left or a step failed.
async function drive(initial: UlkoStatus, steps: { processFails?: number; completeFails?: string[] }, takeOver = new TranscriptTakeOver()) {
  const calls: string[] = [];
  let status = initial;
  let processFails = steps.processFails ?? 0;
  const remaining = new Map(initial.recovery_sessions.map((e) => [e.session_id, e]));
  for (let guard = 0; guard < 10; guard += 1) {
    const id = takeOver.next(status);
    if (!id) break;
    try {
      status = await takeOver.run(id, {
        process: async () => {
          calls.push('process');
          if (processFails > 0) {
            processFails -= 1;
            throw new Error('500');
          }
        },
        complete: async (sessionId) => {
          calls.push(`complete ${sessionId}`);
          if (steps.completeFails?.includes(sessionId)) throw { code: 'transcript_not_ready' };
          remaining.delete(sessionId);
          // The runtime keeps answering the taken-over entry for a moment; the page drops it.
          return { ...status, recovery_sessions: [...remaining.values(), ...status.recovery_sessions.filter((e) => e.session_id === sessionId)] };
        },
      });
    } catch {
      // The panel shows the failure and waits for the user.
    }
  }
  return { calls, status, takeOver };
}

describe('transcript take-over', () => {
  const withEntries = (...entries: ReturnType<typeof entry>[]) => parseUlkoStatus({ ...base, recovery_sessions: entries })!;

  const cases: Array<[string, UlkoStatus, { processFails?: number; completeFails?: string[] }, string[], string[], string | null]> = [
    [
      'two waiting transcripts, the first first',
      withEntries(entry('session-1', 'transcript_ready'), entry('session-2', 'transcript_ready')),
      {},
      ['process', 'complete session-1', 'process', 'complete session-2'],
      [],
      null,
    ],
    [
      'only entries in "transcript_ready" are taken over',
      withEntries(entry('session-1', 'error'), entry('session-2', 'transcript_ready')),
      {},
      ['process', 'complete session-2'],
      ['session-1'],
      null,
    ],
    [
      'a failed pick-up stops at that session and leaves the rest waiting',
      withEntries(entry('session-1', 'transcript_ready'), entry('session-2', 'transcript_ready')),
      { processFails: 1 },
      ['process'],
      ['session-1', 'session-2'],
      'session-1',
    ],
    [
      'a refused completion is not retried on its own',
      withEntries(entry('session-1', 'transcript_ready')),
      { completeFails: ['session-1'] },
      ['process', 'complete session-1'],
      ['session-1'],
      'session-1',
    ],
    ['nothing waiting, nothing done', withEntries(entry('session-1', 'transcribing')), {}, [], ['session-1'], null],
  ];
  it.each(cases)('%s', async (_name, initial, steps, expectedCalls, left, failed) => {
    const { calls, status, takeOver } = await drive(initial, steps);
    expect(calls).toEqual(expectedCalls);
    expect(status.recovery_sessions.map((e) => e.session_id)).toEqual(left);
    expect(takeOver.failed).toBe(failed);
  });

  it('the user may try a failed session again, and a late broadcast never brings a taken-over entry back', async () => {
    const initial = withEntries(entry('session-1', 'transcript_ready'));
    const first = await drive(initial, { processFails: 1 });
    expect(first.takeOver.next(first.status)).toBeNull();
    const again = await first.takeOver.run('session-1', {
      process: async () => {},
      complete: async () => ({ ...initial, recovery_sessions: [] }),
    });
    expect(again.recovery_sessions).toEqual([]);
    expect(first.takeOver.filter(initial).recovery_sessions).toEqual([]);
    expect(first.takeOver.next(initial)).toBeNull();
  });
});

describe('texts of the native failures', () => {
  // One name for the model in every text; a source that is not set up is not a broken download.
  it.each([
    ['de', 'Die Download-Quelle des Sprachmodells ist nicht eingerichtet. Bitte prüfe die Installation.', 'sprachmodell'],
    ['en', 'The download source of the speech model is not set up. Please check the installation.', 'speech model'],
  ])('%s', (language, source, name) => {
    const t = i18n.getFixedT(language);
    expect(ulkoErrorText(t, 'model_source')).toBe(source);
    expect(ulkoErrorText(t, 'whisper_missing')).toContain('whisper-cli');
    const modelTexts = ['checking', 'missing', 'downloading', 'verifying', 'ready', 'error'].map((s) => t(`shell.ulko.capture.model.${s}`));
    for (const text of [...modelTexts, t('shell.ulko.capture.download', { size: '1.5' }), t('errors.codes.ulko.model_not_ready')]) {
      expect(text.toLowerCase()).toContain(name);
    }
  });
});
