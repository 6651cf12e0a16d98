// Images for uploads and avatars, and the waveform heights of voice notes.

const DECODE_FAILED = 'Bildformat wird vom Browser nicht unterstützt (z. B. HEIC in diesem Browser). Bitte als JPEG/PNG senden.';
const NO_CANVAS = 'Canvas nicht verfügbar';
const ENCODE_FAILED = 'Bild-Encoding fehlgeschlagen';
const READ_FAILED = 'Bild konnte nicht gelesen werden';
export const UPLOAD_LONG_SIDE = 1568;
export const AVATAR_SIZE = 512;

async function decode(file: Blob): Promise<ImageBitmap> {
  try {
    return await createImageBitmap(file, { imageOrientation: 'from-image' });
  } catch {
    throw new Error(DECODE_FAILED);
  }
}

function encode(canvas: HTMLCanvasElement): Promise<Blob> {
  return new Promise((resolve, reject) => {
    canvas.toBlob((blob) => (blob ? resolve(blob) : reject(new Error(ENCODE_FAILED))), 'image/jpeg', 0.85);
  });
}

function canvasOf(width: number, height: number): { canvas: HTMLCanvasElement; context: CanvasRenderingContext2D } {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext('2d');
  if (!context) throw new Error(NO_CANVAS);
  return { canvas, context };
}

/** The size an image is uploaded at: its longer side at most 1568 pixels, never enlarged. */
export function uploadSize(width: number, height: number): { width: number; height: number } {
  const scale = Math.min(1, UPLOAD_LONG_SIDE / Math.max(width, height));
  return { width: Math.round(width * scale), height: Math.round(height * scale) };
}

/** The largest centred square of an image. */
export function centredSquare(width: number, height: number): { x: number; y: number; side: number } {
  const side = Math.min(width, height);
  return { x: Math.round((width - side) / 2), y: Math.round((height - side) / 2), side };
}

export async function resizeImageForUpload(file: Blob): Promise<{ blob: Blob; width: number; height: number }> {
  const bitmap = await decode(file);
  const size = uploadSize(bitmap.width, bitmap.height);
  const { canvas, context } = canvasOf(size.width, size.height);
  context.drawImage(bitmap, 0, 0, size.width, size.height);
  bitmap.close?.();
  return { blob: await encode(canvas), ...size };
}

export async function cropAvatarImage(file: Blob): Promise<Blob> {
  const bitmap = await decode(file);
  const square = centredSquare(bitmap.width, bitmap.height);
  const { canvas, context } = canvasOf(AVATAR_SIZE, AVATAR_SIZE);
  context.drawImage(bitmap, square.x, square.y, square.side, square.side, 0, 0, AVATAR_SIZE, AVATAR_SIZE);
  bitmap.close?.();
  return encode(canvas);
}

export function isImageFile(file: { type: string; name: string }): boolean {
  return file.type.startsWith('image/') || /\.(heic|heif)$/i.test(file.name);
}

export function readAsDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => (typeof reader.result === 'string' ? resolve(reader.result) : reject(new Error(READ_FAILED)));
    reader.onerror = () => reject(new Error(READ_FAILED));
    reader.readAsDataURL(file);
  });
}

/** Bar heights from a linear congruential sequence: the same seed always gives the same picture. */
export function waveformHeights(count: number, seed: number, minimum: number, maximum: number): number[] {
  let a = seed;
  const out: number[] = [];
  for (let i = 0; i < count; i += 1) {
    a = (a * 9301 + 49297) % 233280;
    out.push(minimum + (a / 233280) * (maximum - minimum));
  }
  return out;
}
