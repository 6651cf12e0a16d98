import { describe, expect, it } from 'vitest';
import { FRAME_BYTES, Pcm16Chunker, fromBase64, toBase64 } from './pcm';

const samplesOf = (frame: Uint8Array) => Array.from({ length: frame.length / 2 }, (_, i) => new DataView(frame.buffer).getInt16(i * 2, true));

describe('Pcm16Chunker', () => {
  it.each([
    [16_000, 480, 1],
    [48_000, 1440, 1],
    [44_100, 4410, 3], // 100 ms → 1600 samples → three whole frames
    [8_000, 241, 1], // upsampling waits for the next input sample before the last one
  ])('at %i Hz, %i samples give %i frame(s) of 960 bytes', (rate, count, expected) => {
    const chunker = new Pcm16Chunker(rate);
    const frames = chunker.push(new Float32Array(count).fill(0.25));
    expect(frames).toHaveLength(expected);
    for (const frame of frames) expect(frame.byteLength).toBe(FRAME_BYTES);
  });

  it('clamps and scales negative and positive samples differently', () => {
    const chunker = new Pcm16Chunker(16_000);
    const input = new Float32Array(480);
    input.set([-1, 1, -2, 2, 0.5, -0.5]);
    const [frame] = chunker.push(input);
    expect(samplesOf(frame!).slice(0, 6)).toEqual([-32768, 32767, -32768, 32767, 16384, -16384]);
  });

  it('interpolates across pushes as if the input were one stream', () => {
    const ramp = Float32Array.from({ length: 2880 }, (_, i) => i / 2880);
    const whole = new Pcm16Chunker(48_000).push(ramp).flatMap(samplesOf);
    const split = new Pcm16Chunker(48_000);
    const pieces = [ramp.subarray(0, 1000), ramp.subarray(1000, 1001), ramp.subarray(1001)].flatMap((part) => split.push(part).flatMap(samplesOf));
    expect(pieces).toEqual(whole);
    expect(whole).toHaveLength(960);
    // Every third input sample at 48 kHz.
    expect(whole[10]).toBe(Math.round((30 / 2880) * 32767));
  });

  it('round-trips base64', () => {
    const bytes = Uint8Array.from({ length: 70_000 }, (_, i) => i % 256);
    expect(fromBase64(toBase64(bytes))).toEqual(bytes);
  });
});
