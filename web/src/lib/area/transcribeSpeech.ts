// Speech to text through the local service.
import { apiBaseUrl, apiFetch } from '../service';

export class SpeechToTextError extends Error {
  readonly code: string;
  constructor(code: string) {
    super(code);
    this.name = 'SpeechToTextError';
    this.code = code;
  }
}

export interface TranscribeOptions {
  filename?: string;
  limitToPresence?: boolean;
  signal?: AbortSignal;
}

export async function transcribeSpeech(audio: Blob, options: TranscribeOptions = {}): Promise<{ transcript: string; truncatedLimit?: number }> {
  const form = new FormData();
  form.append('file', audio, options.filename ?? 'recording.webm');
  if (options.limitToPresence) form.append('limit_to_presence', 'true');
  const response = await apiFetch(`${apiBaseUrl()}/stt/transcribe`, { method: 'POST', body: form, credentials: 'include', signal: options.signal });
  let body: Record<string, unknown> | null;
  try {
    body = (await response.json()) as Record<string, unknown>;
  } catch {
    body = null;
  }
  const detail = body?.detail;
  const detailCodeText = detail && typeof detail === 'object' ? (detail as { code?: unknown }).code : undefined;
  const code = typeof detailCodeText === 'string' ? detailCodeText : 'stt_provider_error';
  if (!response.ok || (body && body.error)) throw new SpeechToTextError(code);
  const transcript = typeof body?.transcript === 'string' ? body.transcript.trim() : '';
  if (!transcript) throw new SpeechToTextError('stt_empty');
  if (body?.truncated === true && typeof body.limit === 'number') return { transcript, truncatedLimit: body.limit };
  return { transcript };
}

/** Appends a transcript to what the user typed: a blank text becomes the transcript. */
export function appendTranscript(text: string, transcript: string): string {
  if (!text.trim()) return transcript;
  return `${text.replace(/\s+$/, '')} ${transcript}`;
}
