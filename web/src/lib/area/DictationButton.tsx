// Records speech from the microphone and hands the recognised text to the caller.
import { Loader2, Mic, Square } from 'lucide-react';
import { useQuery } from '@tanstack/react-query';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { apiGet } from '../service';
import { useShellContext } from '../shell/context';
import { cn } from '../ui/cn';
import { showMicrophoneError } from './microphoneError';
import { transcribeSpeech, SpeechToTextError } from './transcribeSpeech';
import { newVoiceRecorder, recordedAudio } from './voiceRecorder';

export type DictationState = 'idle' | 'recording' | 'transcribing';

export function captureSupported(): boolean {
  return typeof navigator !== 'undefined' && typeof navigator.mediaDevices?.getUserMedia === 'function' && typeof MediaRecorder !== 'undefined';
}

export interface DictationButtonProps {
  /** Receives the transcript; the caller appends it to its text (see `appendTranscript`). */
  onDictate: (transcript: string) => void;
  disabled?: boolean;
}

function useDictationAvailable(): boolean {
  const { user } = useShellContext();
  const alpha = user?.edition === 'alpha';
  const settings = useQuery({ queryKey: ['settings', 'stt'], queryFn: () => apiGet<Record<string, unknown>>('/settings'), enabled: alpha, retry: false });
  if (!alpha) return true;
  return settings.data?.stt_enabled === true && captureSupported();
}

export function DictationButton({ onDictate, disabled = false }: DictationButtonProps) {
  const available = useDictationAvailable();
  if (!available) return null;
  return <Dictation onDictate={onDictate} disabled={disabled} />;
}

function Dictation({ onDictate, disabled }: Required<DictationButtonProps>) {
  const { t } = useTranslation();
  const [state, setState] = useState<DictationState>('idle');
  const recorder = useRef<MediaRecorder | null>(null);
  const stream = useRef<MediaStream | null>(null);
  const mounted = useRef(true);
  const onDictateRef = useRef(onDictate);
  onDictateRef.current = onDictate;

  const stopTracks = () => {
    stream.current?.getTracks().forEach((track) => track.stop());
    stream.current = null;
  };

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      const active = recorder.current;
      recorder.current = null;
      if (active && active.state !== 'inactive') active.stop();
      stopTracks();
    };
  }, []);

  const start = async () => {
    if (!captureSupported()) {
      toast.error(t('shell.presence.microphone.unavailable'));
      return;
    }
    let media: MediaStream;
    try {
      media = await navigator.mediaDevices.getUserMedia({ audio: true });
    } catch (error) {
      showMicrophoneError(t, error);
      return;
    }
    if (!mounted.current) {
      media.getTracks().forEach((track) => track.stop());
      return;
    }
    stream.current = media;
    const chunks: Blob[] = [];
    let active: MediaRecorder;
    try {
      active = newVoiceRecorder(media);
    } catch (error) {
      stopTracks();
      showMicrophoneError(t, error);
      return;
    }
    active.ondataavailable = (event) => {
      if (event.data.size > 0) chunks.push(event.data);
    };
    active.onstop = () => {
      stopTracks();
      if (!mounted.current) return;
      setState('transcribing');
      const { blob, fileName } = recordedAudio(active, chunks, 'dictation');
      transcribeSpeech(blob, { filename: fileName })
        .then(({ transcript }) => {
          if (mounted.current) onDictateRef.current(transcript);
        })
        .catch((error: unknown) => {
          if (!mounted.current) return;
          toast.error(
            t(error instanceof SpeechToTextError && error.code === 'stt_empty' ? 'shell.assistanceDictation.empty' : 'shell.assistanceDictation.error'),
          );
        })
        .finally(() => {
          if (mounted.current) setState('idle');
        });
    };
    recorder.current = active;
    active.start();
    setState('recording');
  };

  const stop = () => {
    const active = recorder.current;
    recorder.current = null;
    if (active && active.state !== 'inactive') active.stop();
    else stopTracks();
  };

  const label = t(
    state === 'recording'
      ? 'shell.assistanceDictation.stop'
      : state === 'transcribing'
        ? 'shell.assistanceDictation.transcribing'
        : 'shell.assistanceDictation.start',
  );
  const Icon = state === 'recording' ? Square : state === 'transcribing' ? Loader2 : Mic;
  // A running recording can always be stopped, even when the caller disables the button.
  const isDisabled = state === 'transcribing' || (disabled && state !== 'recording');
  return (
    <button
      type="button"
      aria-label={label}
      title={label}
      data-state={state}
      disabled={isDisabled}
      onClick={() => (state === 'recording' ? stop() : void start())}
      className={cn(
        'inline-flex h-9 w-9 items-center justify-center rounded-md hover:bg-[hsl(var(--accent))] disabled:opacity-50',
        state === 'recording' && 'text-red-500',
      )}
    >
      <Icon className={cn('h-4 w-4', state === 'transcribing' && 'animate-spin')} aria-hidden />
    </button>
  );
}
