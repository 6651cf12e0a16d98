// The browser's microphone (through an audio worklet) and the reply's playback at 24 kHz.
import type { VoiceAudio } from './engine';
import { fromBase64 } from './pcm';
import { VoiceError } from './voiceApi';

export const CAPTURE_PROCESSOR = 'qel-presence-voice-capture';
export const OUTPUT_RATE = 24_000;
const START_AHEAD_S = 0.04;
const UNDERRUN_SLACK_S = 0.01;

/** The worklet: every input frame is copied to the page. */
export const CAPTURE_WORKLET_SOURCE = `
class PresenceVoiceCaptureProcessor extends AudioWorkletProcessor {
  process(inputs) {
    const channel = inputs[0] && inputs[0][0];
    if (channel && channel.length) this.port.postMessage(channel.slice(0));
    return true;
  }
}
registerProcessor('${CAPTURE_PROCESSOR}', PresenceVoiceCaptureProcessor);
`;

/** Signed 16-bit little-endian PCM to samples in -1..1. */
export function pcm16ToFloat(bytes: Uint8Array): Float32Array<ArrayBuffer> {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const out = new Float32Array(Math.floor(bytes.byteLength / 2));
  for (let i = 0; i < out.length; i += 1) {
    const v = view.getInt16(i * 2, true);
    out[i] = v < 0 ? v / 32768 : v / 32767;
  }
  return out;
}

export interface AudioEnvironment {
  getUserMedia: (constraints: MediaStreamConstraints) => Promise<MediaStream>;
  createContext: (options?: AudioContextOptions) => AudioContext;
  createWorkletNode: (context: AudioContext, name: string) => AudioWorkletNode;
  createObjectUrl: (blob: Blob) => string;
  revokeObjectUrl: (url: string) => void;
}

const browserEnvironment = (): AudioEnvironment => ({
  getUserMedia: (constraints) => {
    if (!navigator.mediaDevices?.getUserMedia) throw new VoiceError('microphone_unavailable');
    return navigator.mediaDevices.getUserMedia(constraints);
  },
  createContext: (options) => new AudioContext(options),
  createWorkletNode: (context, name) => new AudioWorkletNode(context, name),
  createObjectUrl: (blob) => URL.createObjectURL(blob),
  revokeObjectUrl: (url) => URL.revokeObjectURL(url),
});

export class BrowserPresenceVoiceAudio implements VoiceAudio {
  playbackUnderruns = 0;
  playbackOverflows = 0;
  private stream: MediaStream | null = null;
  private input: AudioContext | null = null;
  private output: AudioContext | null = null;
  private node: AudioWorkletNode | null = null;
  private playing = new Set<AudioBufferSourceNode>();
  private playEnd = 0;

  constructor(private readonly env: AudioEnvironment = browserEnvironment()) {}

  async start(onFrame: (samples: Float32Array, sampleRate: number) => void): Promise<void> {
    try {
      this.stream = await this.env.getUserMedia({
        audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true, autoGainControl: true },
      });
    } catch (error) {
      if (error instanceof VoiceError) throw error;
      throw new VoiceError('microphone_denied');
    }
    const context = this.env.createContext();
    this.input = context;
    const url = this.env.createObjectUrl(new Blob([CAPTURE_WORKLET_SOURCE], { type: 'application/javascript' }));
    try {
      await context.audioWorklet.addModule(url);
    } finally {
      this.env.revokeObjectUrl(url);
    }
    const source = context.createMediaStreamSource(this.stream);
    const node = this.env.createWorkletNode(context, CAPTURE_PROCESSOR);
    node.port.onmessage = (event: MessageEvent<Float32Array>) => onFrame(event.data, context.sampleRate);
    source.connect(node);
    this.node = node;
    try {
      this.output = this.env.createContext({ sampleRate: OUTPUT_RATE });
    } catch {
      throw new VoiceError('audio_output_failed');
    }
  }

  enqueueOutput(base64: string): void {
    const context = this.output;
    if (!context) return;
    const samples = pcm16ToFloat(fromBase64(base64));
    if (!samples.length) return;
    const buffer = context.createBuffer(1, samples.length, OUTPUT_RATE);
    buffer.copyToChannel(samples, 0);
    const node = context.createBufferSource();
    node.buffer = buffer;
    node.connect(context.destination);
    const now = context.currentTime;
    if (this.playing.size && this.playEnd < now - UNDERRUN_SLACK_S) this.playbackUnderruns += 1;
    const at = Math.max(now + START_AHEAD_S, this.playEnd);
    this.playEnd = at + buffer.duration;
    this.playing.add(node);
    node.onended = () => this.playing.delete(node);
    node.start(at);
  }

  clearOutput(): void {
    for (const node of this.playing) {
      try {
        node.stop();
      } catch {
        // Not started yet.
      }
    }
    this.playing.clear();
    this.playEnd = 0;
  }

  stop(): void {
    this.clearOutput();
    if (this.node) this.node.port.onmessage = null;
    this.node?.disconnect();
    this.stream?.getTracks().forEach((track) => track.stop());
    void this.input?.close().catch(() => {});
    void this.output?.close().catch(() => {});
    this.node = null;
    this.stream = null;
    this.input = null;
    this.output = null;
  }
}
