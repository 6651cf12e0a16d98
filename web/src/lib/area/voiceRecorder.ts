// A recorder for the microphone in a format this engine can write: engines differ (one writes WebM,
// another only MP4 or Ogg), and asking for a format the engine lacks fails the whole recording.
const PREFERRED = ['audio/webm;codecs=opus', 'audio/ogg;codecs=opus', 'audio/webm', 'audio/ogg', 'audio/mp4'];

const EXTENSIONS: [RegExp, string][] = [
  [/^audio\/webm/, 'webm'],
  [/^audio\/ogg/, 'ogg'],
  [/^audio\/(mp4|x-m4a|aac)/, 'm4a'],
  [/^audio\/(wav|x-wav|wave)/, 'wav'],
];

/** A recorder of the stream in the first preferred format the engine writes, else in its own default. */
export function newVoiceRecorder(stream: MediaStream): MediaRecorder {
  const known = typeof MediaRecorder.isTypeSupported === 'function' ? PREFERRED.find((type) => MediaRecorder.isTypeSupported(type)) : undefined;
  return new MediaRecorder(stream, known ? { mimeType: known } : undefined);
}

/** The recording's type as written (the engine may say it only once data came) and a matching file name. */
export function recordedAudio(recorder: MediaRecorder, chunks: Blob[], name: string): { blob: Blob; fileName: string } {
  const type = recorder.mimeType || chunks.find((chunk) => chunk.type)?.type || 'audio/webm';
  const extension = EXTENSIONS.find(([pattern]) => pattern.test(type))?.[1] ?? 'webm';
  return { blob: new Blob(chunks, { type }), fileName: `${name}.${extension}` };
}
