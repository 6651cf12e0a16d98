// The Ulko status as the screens accept it from the native side, the commands that answer it, and the
// rules the capture panel derives from it.
import { invokeOr, listen, type UnlistenFn } from '../../lib/native';

export const MODEL_STATES = ['checking', 'missing', 'downloading', 'verifying', 'ready', 'error'] as const;
export const TASK_PHASES = ['idle', 'recording', 'transcribing', 'transcript_ready', 'error'] as const;

export type ModelState = (typeof MODEL_STATES)[number];
export type TaskPhase = (typeof TASK_PHASES)[number];

export interface UlkoError {
  code: string;
  message: string;
  retryable: boolean;
}

export interface RecoverySession {
  session_id: string;
  phase: TaskPhase;
  started_at: number;
  transcript_path?: string;
  error?: UlkoError;
  retryable: boolean;
  discardable: boolean;
}

export interface UlkoStatus {
  supported: boolean;
  consent_required: boolean;
  model: { state: ModelState; downloaded_bytes?: number; total_bytes?: number };
  task: { phase: TaskPhase; started_at?: number; transcript_path?: string };
  recovery_sessions: RecoverySession[];
  error?: UlkoError;
}

/** What every command answers outside the desktop shell. */
export const DEFAULT_STATUS: UlkoStatus = Object.freeze({
  supported: false,
  consent_required: false,
  model: { state: 'checking' },
  task: { phase: 'idle' },
  recovery_sessions: [],
}) as UlkoStatus;

export const STATUS_EVENT = 'orvel://ulko-status';
export const INVALID_RESULT = 'Ungültige Antwort der lokalen Aufnahme.';
export const INVALID_STATUS = 'Ungültiger Status der lokalen Aufnahme.';

const SESSION_ID = /^session-[A-Za-z0-9-]+$/;

type Obj = Record<string, unknown>;

function isObject(value: unknown): value is Obj {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function count(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value) && value >= 0;
}

function oneOf<T extends string>(list: readonly T[], value: unknown): value is T {
  return typeof value === 'string' && (list as readonly string[]).includes(value);
}

function parseError(value: unknown): UlkoError | undefined {
  if (!isObject(value)) return undefined;
  const { code, message, retryable } = value;
  if (typeof code !== 'string' || typeof message !== 'string' || typeof retryable !== 'boolean') return undefined;
  return { code, message, retryable };
}

function parseRecovery(value: unknown): RecoverySession | null {
  if (!isObject(value)) return null;
  const { session_id: id, phase, started_at: startedAt, retryable, discardable } = value;
  if (typeof id !== 'string' || !SESSION_ID.test(id)) return null;
  if (!oneOf(TASK_PHASES, phase) || !count(startedAt)) return null;
  if (typeof retryable !== 'boolean' || typeof discardable !== 'boolean') return null;
  const entry: RecoverySession = { session_id: id, phase, started_at: startedAt, retryable, discardable };
  if (typeof value.transcript_path === 'string') entry.transcript_path = value.transcript_path;
  const error = parseError(value.error);
  if (error) entry.error = error;
  return entry;
}

/** The status in a payload, or null when any rule is broken. */
export function parseUlkoStatus(value: unknown): UlkoStatus | null {
  if (!isObject(value)) return null;
  if (typeof value.supported !== 'boolean' || typeof value.consent_required !== 'boolean') return null;
  const { model, task } = value;
  if (!isObject(model) || !oneOf(MODEL_STATES, model.state)) return null;
  if (!isObject(task) || !oneOf(TASK_PHASES, task.phase)) return null;
  const status: UlkoStatus = {
    supported: value.supported,
    consent_required: value.consent_required,
    model: { state: model.state },
    task: { phase: task.phase },
    recovery_sessions: [],
  };
  if (count(model.downloaded_bytes)) status.model.downloaded_bytes = model.downloaded_bytes;
  if (count(model.total_bytes)) status.model.total_bytes = model.total_bytes;
  if (count(task.started_at)) status.task.started_at = task.started_at;
  if (typeof task.transcript_path === 'string') status.task.transcript_path = task.transcript_path;
  if (value.recovery_sessions !== undefined) {
    if (!Array.isArray(value.recovery_sessions)) return null;
    for (const raw of value.recovery_sessions) {
      const entry = parseRecovery(raw);
      if (!entry) return null;
      status.recovery_sessions.push(entry);
    }
  }
  const error = parseError(value.error);
  if (error) status.error = error;
  return status;
}

export type UlkoCommand =
  | 'orvel_ulko_status'
  | 'orvel_ulko_prepare_model'
  | 'orvel_ulko_accept_consent'
  | 'orvel_ulko_start'
  | 'orvel_ulko_stop'
  | 'orvel_ulko_complete_transcript'
  | 'orvel_ulko_retry_session'
  | 'orvel_ulko_discard_session';

/** Runs one Ulko command and checks its answer; outside the desktop shell answers the default status. */
export async function ulkoCommand(command: UlkoCommand, sessionId?: string): Promise<UlkoStatus> {
  const args = sessionId === undefined ? {} : { sessionId };
  const answer = await invokeOr<unknown>(command, args, () => DEFAULT_STATUS);
  const status = parseUlkoStatus(answer);
  if (!status) throw new Error(command === 'orvel_ulko_status' ? INVALID_STATUS : INVALID_RESULT);
  return status;
}

/** Hears every valid status broadcast; invalid payloads are ignored. */
export function onUlkoStatus(handler: (status: UlkoStatus) => void): Promise<UnlistenFn> {
  return listen<unknown>(STATUS_EVENT, (event) => {
    const status = parseUlkoStatus(event.payload);
    if (status) handler(status);
  });
}

/** Download progress in whole percent, or null when a size is missing. */
export function downloadPercent(model: UlkoStatus['model']): number | null {
  const { downloaded_bytes: done, total_bytes: total } = model;
  if (done === undefined || total === undefined || total <= 0) return null;
  return Math.min(100, Math.round((done / total) * 100));
}

/**
 * Whether leaving the area now could lose a recording or a transcript on its way. A waiting
 * transcript counts only while its take-over goes on: once it failed and waits for the user, nothing
 * happens that leaving could disturb, and the next visit takes it over.
 */
export function isCaptureActive(status: UlkoStatus | null, takeOverHalted = false): boolean {
  if (!status) return false;
  if (status.task.phase === 'recording' || status.task.phase === 'transcribing') return true;
  return status.recovery_sessions.some((entry) => entry.phase === 'transcribing' || (entry.phase === 'transcript_ready' && !takeOverHalted));
}

export function anyTranscribing(status: UlkoStatus): boolean {
  return status.task.phase === 'transcribing' || status.recovery_sessions.some((entry) => entry.phase === 'transcribing');
}

/**
 * Start is offered only on a quiet runtime with a ready model and accepted notice. A start that
 * failed (phase "error") runs nothing, so a new one may begin, for example once a device appeared.
 */
export function canStart(status: UlkoStatus): boolean {
  return (
    status.model.state === 'ready' &&
    !status.consent_required &&
    (status.task.phase === 'idle' || status.task.phase === 'error') &&
    !status.recovery_sessions.some((entry) => entry.phase === 'transcribing' || entry.phase === 'transcript_ready')
  );
}

export function offersRetry(status: UlkoStatus): boolean {
  return status.task.phase === 'error' && status.error?.retryable === true && status.model.state === 'ready';
}

export function recoveryStatusKey(entry: RecoverySession): string {
  if (entry.phase === 'transcribing') return 'shell.ulko.capture.recovery.processing';
  if (entry.phase === 'transcript_ready') return 'shell.ulko.capture.recovery.importing';
  if (entry.error?.code === 'recovery_corrupt') return 'shell.ulko.capture.recovery.corrupt';
  return 'shell.ulko.capture.recovery.failed';
}

/** The remembered take-overs of one page: which sessions it handed to Ulko, runs, or just failed on. */
export class TranscriptTakeOver {
  readonly taken = new Set<string>();
  running: string | null = null;
  failed: string | null = null;

  /** The session to take over now: the first one waiting, unless this page already dealt with it. */
  next(status: UlkoStatus | null): string | null {
    const first = status?.recovery_sessions.find((entry) => entry.phase === 'transcript_ready');
    if (!first) return null;
    const id = first.session_id;
    if (this.taken.has(id) || this.running === id || this.failed === id) return null;
    return id;
  }

  /** An event's status without the entries this page has already taken over. */
  filter(status: UlkoStatus): UlkoStatus {
    if (!status.recovery_sessions.some((entry) => this.taken.has(entry.session_id))) return status;
    return { ...status, recovery_sessions: status.recovery_sessions.filter((entry) => !this.taken.has(entry.session_id)) };
  }

  /** Picks the transcript up in the service, then tells the runtime it was taken over. */
  async run(id: string, steps: { process: () => Promise<unknown>; complete: (id: string) => Promise<UlkoStatus> }): Promise<UlkoStatus> {
    this.running = id;
    this.failed = null;
    try {
      await steps.process();
      const status = await steps.complete(id);
      this.taken.add(id);
      return this.filter(status);
    } catch (error) {
      this.failed = id;
      throw error;
    } finally {
      this.running = null;
    }
  }
}
