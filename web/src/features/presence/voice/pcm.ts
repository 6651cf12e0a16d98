// Microphone samples to the live service's input: 16 kHz, 480-sample frames of signed 16-bit
// little-endian PCM (960 bytes each), resampled by linear interpolation.
export const TARGET_RATE = 16_000;
export const FRAME_SAMPLES = 480;
export const FRAME_BYTES = FRAME_SAMPLES * 2;

export class Pcm16Chunker {
  private readonly step: number;
  // Position of the next output sample, in input samples relative to `previous`.
  private position = 0;
  private previous: number | null = null;
  private frame = new DataView(new ArrayBuffer(FRAME_BYTES));
  private filled = 0;

  constructor(readonly inputRate: number) {
    if (!(inputRate > 0)) throw new RangeError('inputRate');
    this.step = inputRate / TARGET_RATE;
  }

  /** Takes the next input samples; answers the frames completed by them. */
  push(samples: Float32Array): Uint8Array[] {
    const frames: Uint8Array[] = [];
    // The stream as seen here: the last sample of the previous call, then the new ones.
    const offset = this.previous === null ? 0 : 1;
    const at = (i: number) => (i < offset ? this.previous! : samples[i - offset]!);
    const length = samples.length + offset;
    while (this.position <= length - 1) {
      const base = Math.floor(this.position);
      const fraction = this.position - base;
      const next = base + 1 < length ? at(base + 1) : at(base);
      if (base + 1 >= length && fraction > 0) break;
      this.write(at(base) + (next - at(base)) * fraction, frames);
      this.position += this.step;
    }
    if (samples.length) {
      this.position -= length - 1;
      this.previous = samples[samples.length - 1]!;
    }
    return frames;
  }

  private write(sample: number, frames: Uint8Array[]) {
    const s = Math.max(-1, Math.min(1, sample));
    this.frame.setInt16(this.filled * 2, s < 0 ? Math.round(s * 32768) : Math.round(s * 32767), true);
    this.filled += 1;
    if (this.filled === FRAME_SAMPLES) {
      frames.push(new Uint8Array(this.frame.buffer.slice(0)));
      this.filled = 0;
    }
  }
}

export function toBase64(bytes: Uint8Array): string {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

export function fromBase64(data: string): Uint8Array {
  const text = atob(data);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i += 1) bytes[i] = text.charCodeAt(i);
  return bytes;
}
