// What the composer accepts: images, one document, audio files; limits and the document reading.
import { apiBaseUrl, apiFetch } from '../../../lib/service/client';

export const MAX_IMAGES = 4;
export const MAX_FILE_BYTES = 10 * 1024 * 1024;
const DOCUMENT_EXTENSIONS = ['.pdf', '.docx', '.md', '.markdown', '.txt'];
const IMAGE_EXTENSIONS = ['.heic', '.heif'];
const AUDIO_EXTENSIONS = ['.ogg', '.mp3', '.mpeg', '.wav', '.m4a', '.mp4', '.flac', '.webm', '.opus'];
const AUDIO_TYPES = [
  'audio/ogg',
  'audio/mpeg',
  'audio/mp3',
  'audio/wav',
  'audio/x-wav',
  'audio/wave',
  'audio/mp4',
  'audio/x-m4a',
  'audio/m4a',
  'audio/flac',
  'audio/x-flac',
  'audio/webm',
  'audio/opus',
];

const extension = (name: string) => {
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot).toLowerCase();
};

export type FileKind = 'image' | 'document' | 'audio' | 'unsupported';

export function kindOf(file: { name: string; type: string }): FileKind {
  const ext = extension(file.name);
  if (file.type.startsWith('image/') || IMAGE_EXTENSIONS.includes(ext)) return 'image';
  if (AUDIO_TYPES.includes(file.type.split(';')[0]!.toLowerCase()) || AUDIO_EXTENSIONS.includes(ext)) return 'audio';
  if (DOCUMENT_EXTENSIONS.includes(ext)) return 'document';
  return 'unsupported';
}

export interface ReadDocument {
  name: string;
  text: string;
  truncated: boolean;
}

export class DocumentError extends Error {
  constructor(readonly code: string) {
    super(code);
  }
}

/** Reads a document's text through the local service. */
export async function readDocument(file: File, signal?: AbortSignal): Promise<ReadDocument> {
  const form = new FormData();
  form.append('file', file, file.name);
  let response: Response;
  try {
    response = await apiFetch(`${apiBaseUrl()}/api/chat/document`, { method: 'POST', body: form, signal });
  } catch (error) {
    if (signal?.aborted) throw error;
    throw new DocumentError('document_failed');
  }
  const body = (await response.json().catch(() => null)) as {
    code?: string;
    detail?: { code?: string };
    text?: string;
    truncated?: boolean;
    name?: string;
  } | null;
  if (!response.ok) throw new DocumentError(body?.code ?? body?.detail?.code ?? 'document_failed');
  if (typeof body?.text !== 'string') throw new DocumentError('document_failed');
  return { name: body.name || file.name, text: body.text, truncated: Boolean(body.truncated) };
}

/** An audio file's length in seconds from its metadata; 0 when it reports none. */
export function audioDuration(file: Blob): Promise<number> {
  return new Promise((resolve) => {
    let url = '';
    try {
      url = URL.createObjectURL(file);
    } catch {
      resolve(0);
      return;
    }
    const audio = document.createElement('audio');
    const done = (value: number) => {
      URL.revokeObjectURL(url);
      resolve(Number.isFinite(value) && value > 0 ? value : 0);
    };
    audio.preload = 'metadata';
    audio.onloadedmetadata = () => done(audio.duration);
    audio.onerror = () => done(0);
    audio.src = url;
  });
}
