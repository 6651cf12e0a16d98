import { describe, expect, it, vi } from 'vitest';
import { BrowserPresenceVoiceAudio, CAPTURE_PROCESSOR, CAPTURE_WORKLET_SOURCE, pcm16ToFloat, type AudioEnvironment } from './audio';

function fakeEnvironment() {
  const modules: string[] = [];
  const ports: Array<{ onmessage: ((event: { data: Float32Array }) => void) | null }> = [];
  const tracks = [{ stop: vi.fn() }];
  const started: number[] = [];
  let currentTime = 0;
  const context = (options?: AudioContextOptions) =>
    ({
      sampleRate: options?.sampleRate ?? 48_000,
      get currentTime() {
        return currentTime;
      },
      destination: {},
      audioWorklet: { addModule: async (url: string) => void modules.push(url) },
      createMediaStreamSource: () => ({ connect: vi.fn() }),
      createBuffer: (_c: number, length: number, rate: number) => ({ duration: length / rate, copyToChannel: vi.fn() }),
      createBufferSource: () => ({ connect: vi.fn(), start: (at: number) => started.push(at), stop: vi.fn(), onended: null, buffer: null }),
      close: async () => {},
    }) as unknown as AudioContext;
  const env: AudioEnvironment = {
    getUserMedia: vi.fn(async () => ({ getTracks: () => tracks }) as unknown as MediaStream),
    createContext: context,
    createWorkletNode: (_ctx, name) => {
      expect(name).toBe(CAPTURE_PROCESSOR);
      const port = { onmessage: null };
      ports.push(port);
      return { port, disconnect: vi.fn() } as unknown as AudioWorkletNode;
    },
    createObjectUrl: () => 'blob:worklet',
    revokeObjectUrl: vi.fn(),
  };
  return { env, modules, ports, tracks, started, tick: (t: number) => (currentTime = t) };
}

describe('browser audio', () => {
  it('captures through the worklet with echo cancellation, noise suppression and gain control', async () => {
    const f = fakeEnvironment();
    const audio = new BrowserPresenceVoiceAudio(f.env);
    const frames: Array<[number, number]> = [];
    await audio.start((samples, rate) => frames.push([samples.length, rate]));
    expect(f.env.getUserMedia).toHaveBeenCalledWith({ audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true, autoGainControl: true } });
    expect(f.modules).toEqual(['blob:worklet']);
    expect(CAPTURE_WORKLET_SOURCE).toContain(`registerProcessor('${CAPTURE_PROCESSOR}'`);
    f.ports[0]!.onmessage!({ data: new Float32Array(128) });
    expect(frames).toEqual([[128, 48_000]]);
    audio.stop();
    expect(f.tracks[0]!.stop).toHaveBeenCalled();
  });

  it('plays reply buffers back to back and counts a gap as an underrun', async () => {
    const f = fakeEnvironment();
    const audio = new BrowserPresenceVoiceAudio(f.env);
    await audio.start(() => {});
    const tenMs = btoa(String.fromCharCode(...new Uint8Array(480))); // 240 samples at 24 kHz
    audio.enqueueOutput(tenMs);
    audio.enqueueOutput(tenMs);
    expect(f.started).toEqual([0.04, 0.05]);
    f.tick(1);
    audio.enqueueOutput(tenMs);
    expect(audio.playbackUnderruns).toBe(1);
    expect(f.started[2]).toBeCloseTo(1.04);
  });

  it('reports a refused microphone', async () => {
    const f = fakeEnvironment();
    f.env.getUserMedia = async () => {
      throw new DOMException('no', 'NotAllowedError');
    };
    await expect(new BrowserPresenceVoiceAudio(f.env).start(() => {})).rejects.toMatchObject({ code: 'microphone_denied' });
  });

  it('decodes 16-bit little-endian samples', () => {
    expect(Array.from(pcm16ToFloat(new Uint8Array([0x00, 0x80, 0xff, 0x7f, 0, 0])))).toEqual([-1, 1, 0]);
  });
});
