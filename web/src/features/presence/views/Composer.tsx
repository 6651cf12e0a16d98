// The chat's composer: text, up to four images, one document, an audio file or a recorded voice note.
import { useEffect, useRef, useState, type ClipboardEvent, type DragEvent, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { showMicrophoneError } from '../../../lib/area/microphoneError';
import { newVoiceRecorder, recordedAudio } from '../../../lib/area/voiceRecorder';
import { ModelNotice } from '../../../lib/area/ModelNotice';
import { MAX_FILE_BYTES, MAX_IMAGES, audioDuration, kindOf, readDocument, DocumentError, type ReadDocument } from './attachments';

export interface ComposerSend {
  text: string;
  images: Blob[];
  documents: ReadDocument[];
}

export interface ComposerProps {
  personaName: string;
  disabled: boolean;
  running: boolean;
  canInterrupt: boolean;
  onSend: (message: ComposerSend) => Promise<boolean>;
  onSendVoice: (audio: Blob, duration: number, fileName?: string) => Promise<boolean>;
  onInterrupt: () => void;
  /** Whether a voice note may be recorded here. */
  canRecord: boolean;
  onRecording?: (recording: boolean) => void;
  /** The chat session at this moment: a recording made across a session change is not sent. */
  sessionKey: string | null;
  /** The model takes no images: image input is locked and says why. */
  imagesLocked?: boolean;
  /** Called when a draft begins (the field goes from blank to text). */
  onDraftStart?: () => void;
  /** The text of a turn that failed, offered back once into an empty field. */
  draftRestore?: { turnId: string; text: string } | null;
  onConsumeDraftRestore?: (turnId: string) => void;
  /** Each new value sends what the field holds (the failure notice's retry). */
  sendRequest?: number;
}

type DocState = { name: string; state: 'reading' } | { name: string; state: 'ready'; doc: ReadDocument } | { name: string; state: 'error'; key: string };

export function Composer(props: ComposerProps) {
  const { t } = useTranslation();
  const [draft, setDraft] = useState('');
  const [images, setImages] = useState<Array<{ blob: Blob; url: string }>>([]);
  const [doc, setDoc] = useState<DocState | null>(null);
  const [recording, setRecording] = useState(false);
  const [imageRefused, setImageRefused] = useState(false);
  const docRead = useRef<AbortController | null>(null);
  const recorder = useRef<{ media: MediaRecorder; stream: MediaStream; chunks: Blob[]; session: string | null; cancelled: boolean } | null>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const sessionKey = useRef(props.sessionKey);
  sessionKey.current = props.sessionKey;

  useEffect(() => () => images.forEach((image) => URL.revokeObjectURL(image.url)), []); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => props.onRecording?.(recording), [recording]); // eslint-disable-line react-hooks/exhaustive-deps
  // Leaving the chat lets go of the microphone: a running recording is dropped and its tracks end; a
  // microphone still being opened is closed as soon as it arrives.
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      const active = recorder.current;
      recorder.current = null;
      if (!active) return;
      active.cancelled = true;
      try {
        if (active.media.state !== 'inactive') active.media.stop();
      } catch {
        // The tracks are ended below either way.
      }
      active.stream.getTracks().forEach((track) => track.stop());
    };
  }, []);

  const addFiles = (files: File[]) => {
    const room = MAX_IMAGES - images.length;
    let refused = false;
    const added: Array<{ blob: Blob; url: string }> = [];
    for (const file of files) {
      const kind = kindOf(file);
      if (kind === 'image') {
        if (props.imagesLocked) setImageRefused(true);
        else if (added.length >= room) refused = true;
        else added.push({ blob: file, url: URL.createObjectURL(file) });
      } else if (kind === 'document') {
        void takeDocument(file);
      } else if (kind === 'audio') {
        void takeAudio(file);
      } else {
        toast.error(t('shell.presence.composer.documentUnsupported'));
      }
    }
    if (added.length) setImages((before) => [...before, ...added]);
    if (refused) toast.error(t('shell.presence.composer.imageLimit', { count: MAX_IMAGES }));
  };

  const takeDocument = async (file: File) => {
    if (file.size > MAX_FILE_BYTES) {
      toast.error(t('shell.presence.composer.documentTooLarge'));
      return;
    }
    // A newer document replaces one still being read.
    docRead.current?.abort();
    const abort = new AbortController();
    docRead.current = abort;
    setDoc({ name: file.name, state: 'reading' });
    try {
      const read = await readDocument(file, abort.signal);
      if (docRead.current === abort) setDoc({ name: file.name, state: 'ready', doc: read });
    } catch (error) {
      if (abort.signal.aborted || docRead.current !== abort) return;
      const code = error instanceof DocumentError ? error.code : 'document_failed';
      setDoc({
        name: file.name,
        state: 'error',
        key: code === 'document_text_empty' ? 'shell.presence.composer.documentEmpty' : 'shell.presence.composer.documentError',
      });
    }
  };

  const takeAudio = async (file: File) => {
    if (file.size > MAX_FILE_BYTES) {
      toast.error(t('shell.presence.composer.audioFileTooLarge'));
      return;
    }
    const duration = await audioDuration(file);
    await props.onSendVoice(file, duration, file.name);
  };

  const { draftRestore, onConsumeDraftRestore } = props;
  useEffect(() => {
    if (!draftRestore || !onConsumeDraftRestore) return;
    setDraft((current) => current || draftRestore.text);
    onConsumeDraftRestore(draftRestore.turnId);
  }, [draftRestore, onConsumeDraftRestore]);

  const submit = async (event?: FormEvent) => {
    event?.preventDefault();
    const text = draft.trim();
    if (props.disabled || doc?.state === 'reading') return;
    if (!text && !images.length && doc?.state !== 'ready') return;
    const sent = { text, images: images.map((image) => image.blob), documents: doc?.state === 'ready' ? [doc.doc] : [] };
    const keptImages = images;
    const keptDoc = doc;
    setDraft('');
    setImages([]);
    setDoc(null);
    // Nothing is resent: a refused message goes back into the composer for the user to send by hand.
    if (!(await props.onSend(sent))) {
      setDraft((current) => current || text);
      setImages((current) => (current.length ? current : keptImages));
      setDoc((current) => current ?? keptDoc);
    } else keptImages.forEach((image) => URL.revokeObjectURL(image.url));
  };

  const sendRequest = useRef(props.sendRequest);
  useEffect(() => {
    if (props.sendRequest === sendRequest.current) return;
    sendRequest.current = props.sendRequest;
    void submit();
  }, [props.sendRequest]); // eslint-disable-line react-hooks/exhaustive-deps

  const startRecording = async () => {
    if (!navigator.mediaDevices?.getUserMedia) {
      toast.error(t('shell.presence.microphone.unavailable'));
      return;
    }
    const session = sessionKey.current;
    let stream: MediaStream;
    try {
      stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    } catch (error) {
      showMicrophoneError(t, error, (other) => console.error('[qel-chat] Mic error:', other));
      return;
    }
    if (!mounted.current) {
      stream.getTracks().forEach((track) => track.stop());
      return;
    }
    if (sessionKey.current !== session) {
      stream.getTracks().forEach((track) => track.stop());
      toast.error(t('presence.composer.sessionChanged'));
      return;
    }
    let media: MediaRecorder;
    try {
      media = newVoiceRecorder(stream);
    } catch (error) {
      // Without a recorder nothing may hold the microphone.
      stream.getTracks().forEach((track) => track.stop());
      showMicrophoneError(t, error, (other) => console.error('[qel-chat] Recorder error:', other));
      return;
    }
    const state = { media, stream, chunks: [] as Blob[], session, cancelled: false, startedAt: Date.now() };
    recorder.current = state;
    media.ondataavailable = (event) => event.data.size && state.chunks.push(event.data);
    media.onstop = () => {
      stream.getTracks().forEach((track) => track.stop());
      if (recorder.current === state) recorder.current = null;
      if (!mounted.current) return;
      setRecording(false);
      if (state.cancelled) return;
      if (sessionKey.current !== state.session) {
        toast.error(t('presence.composer.sessionChanged'));
        return;
      }
      const { blob, fileName } = recordedAudio(media, state.chunks, 'recording');
      void props.onSendVoice(blob, (Date.now() - state.startedAt) / 1000, fileName);
    };
    media.start();
    setRecording(true);
  };

  const stopRecording = (cancel: boolean) => {
    const active = recorder.current;
    if (!active) return;
    active.cancelled = cancel;
    active.media.stop();
  };

  return (
    <form
      className="flex flex-col gap-2"
      onSubmit={submit}
      data-testid="composer"
      onDragOver={(event: DragEvent) => event.preventDefault()}
      onDrop={(event: DragEvent) => {
        event.preventDefault();
        addFiles(Array.from(event.dataTransfer.files));
      }}
    >
      {props.imagesLocked && imageRefused ? (
        <ModelNotice
          variant="locked"
          title={t('shell.modelNotice.locked.featureTitle')}
          description={t('presence.composer.imagesLocked')}
          onCollapse={() => setImageRefused(false)}
        />
      ) : null}
      {images.length || doc ? (
        <div className="flex flex-wrap gap-2" data-testid="composer-attachments">
          {images.map((image, index) => (
            <span key={image.url} className="relative">
              <img src={image.url} alt="" className="h-14 w-14 rounded object-cover" />
              <button
                type="button"
                className="absolute -right-1 -top-1 rounded-full bg-black/70 px-1 text-xs text-white"
                aria-label={t('presence.composer.removeImage')}
                onClick={() => {
                  URL.revokeObjectURL(image.url);
                  setImages((before) => before.filter((_, i) => i !== index));
                }}
              >
                ×
              </button>
            </span>
          ))}
          {doc ? (
            <span className="flex items-center gap-2 rounded border px-2 text-xs" data-testid="composer-document" data-state={doc.state}>
              📄 {doc.name} ·{' '}
              {doc.state === 'reading'
                ? t('presence.composer.documentReading')
                : doc.state === 'ready'
                  ? `${t('presence.composer.documentReady')}${doc.doc.truncated ? ` · ${t('presence.chat.documentTruncated')}` : ''}`
                  : t(doc.key)}
              <button
                type="button"
                aria-label={t('presence.composer.removeDocument')}
                onClick={() => {
                  docRead.current?.abort();
                  setDoc(null);
                }}
              >
                ×
              </button>
            </span>
          ) : null}
        </div>
      ) : null}
      <div className="flex gap-2">
        <input
          ref={fileInput}
          type="file"
          multiple
          hidden
          accept={`${props.imagesLocked ? '' : 'image/*,.heic,.heif,'}.pdf,.docx,.md,.markdown,.txt,audio/*,.ogg,.mp3,.wav,.m4a,.flac,.webm,.opus`}
          data-testid="composer-file"
          onChange={(event) => {
            addFiles(Array.from(event.target.files ?? []));
            event.target.value = '';
          }}
        />
        <button
          type="button"
          className="rounded-xl border px-2"
          aria-label={t('presence.composer.attach')}
          disabled={props.disabled}
          onClick={() => fileInput.current?.click()}
        >
          +
        </button>
        <textarea
          className="min-h-10 flex-1 rounded-xl border border-[hsl(var(--border))] bg-[hsl(var(--background))] p-2"
          value={draft}
          onChange={(event) => {
            if (!draft.trim() && event.target.value.trim()) props.onDraftStart?.();
            setDraft(event.target.value);
          }}
          onPaste={(event: ClipboardEvent) => {
            const files = Array.from(event.clipboardData.files);
            if (files.length) {
              event.preventDefault();
              addFiles(files);
            }
          }}
          placeholder={t('presence.chat.placeholder', { personaName: props.personaName })}
          aria-label={t('presence.chat.placeholder', { personaName: props.personaName })}
          onKeyDown={(event) => {
            if (event.key === 'Enter' && !event.shiftKey && !event.nativeEvent.isComposing) {
              event.preventDefault();
              void submit();
            }
          }}
        />
        {props.canRecord ? (
          recording ? (
            <>
              <button type="button" className="rounded-xl border px-2 text-red-500" onClick={() => stopRecording(false)}>
                {t('presence.composer.stopRecording')}
              </button>
              <button type="button" className="rounded-xl border px-2" onClick={() => stopRecording(true)}>
                {t('presence.composer.cancelRecording')}
              </button>
            </>
          ) : (
            <button type="button" className="rounded-xl border px-2" disabled={props.disabled} onClick={() => void startRecording()}>
              {t('presence.composer.record')}
            </button>
          )
        ) : null}
        {props.running && props.canInterrupt ? (
          <button type="button" className="rounded-xl border px-3" onClick={props.onInterrupt}>
            {t('presence.chat.stop')}
          </button>
        ) : (
          <button
            type="submit"
            className="rounded-xl border px-3"
            disabled={props.disabled || doc?.state === 'reading' || (!draft.trim() && !images.length && doc?.state !== 'ready')}
          >
            {t('presence.chat.send')}
          </button>
        )}
      </div>
    </form>
  );
}
