import { render, screen } from '@testing-library/react';
import { centredSquare, cropAvatarImage, isImageFile, readAsDataUrl, resizeImageForUpload, uploadSize, waveformHeights } from './media';
import { Waveform } from './Waveform';

describe('image sizes', () => {
  it.each([
    [4000, 3000, 1568, 1176],
    [3000, 4000, 1176, 1568],
    [1568, 100, 1568, 100],
    [800, 600, 800, 600],
    [1, 1, 1, 1],
  ])('a %d × %d photo is uploaded as %d × %d', (w, h, ew, eh) => {
    expect(uploadSize(w, h)).toEqual({ width: ew, height: eh });
  });

  it.each([
    [300, 500, { x: 0, y: 100, side: 300 }],
    [500, 300, { x: 100, y: 0, side: 300 }],
    [512, 512, { x: 0, y: 0, side: 512 }],
  ])('the avatar of a %d × %d image is its centre', (w, h, square) => {
    expect(centredSquare(w, h)).toEqual(square);
  });

  it.each([
    [{ type: 'image/png', name: 'a.png' }, true],
    [{ type: '', name: 'IMG_1.HEIC' }, true],
    [{ type: '', name: 'photo.heif' }, true],
    [{ type: 'application/pdf', name: 'a.pdf' }, false],
    [{ type: '', name: 'heic.txt' }, false],
  ])('%j is an image: %s', (file, expected) => {
    expect(isImageFile(file)).toBe(expected);
  });
});

describe('drawing', () => {
  const drawn: unknown[][] = [];
  beforeEach(() => {
    drawn.length = 0;
    vi.stubGlobal(
      'createImageBitmap',
      vi.fn(async () => ({ width: 4000, height: 3000, close: () => {} })),
    );
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(() => ({ drawImage: (...args: unknown[]) => drawn.push(args) }) as never);
    vi.spyOn(HTMLCanvasElement.prototype, 'toBlob').mockImplementation(function (this: HTMLCanvasElement, done, type, quality) {
      done(new Blob([`${this.width}x${this.height} ${type} ${quality}`]));
    });
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it('scales an upload down and encodes JPEG at 0.85', async () => {
    const result = await resizeImageForUpload(new Blob(['img']));
    expect(result).toMatchObject({ width: 1568, height: 1176 });
    expect(await result.blob.text()).toBe('1568x1176 image/jpeg 0.85');
    expect(drawn[0].slice(1)).toEqual([0, 0, 1568, 1176]);
  });

  it('crops the centre square into 512 × 512', async () => {
    vi.stubGlobal(
      'createImageBitmap',
      vi.fn(async () => ({ width: 300, height: 500, close: () => {} })),
    );
    const blob = await cropAvatarImage(new Blob(['img']));
    expect(await blob.text()).toBe('512x512 image/jpeg 0.85');
    expect(drawn[0].slice(1)).toEqual([0, 100, 300, 300, 0, 0, 512, 512]);
  });

  it.each([
    [
      'an image the browser cannot decode',
      () =>
        vi.stubGlobal(
          'createImageBitmap',
          vi.fn(async () => Promise.reject(new Error('x'))),
        ),
      'Bildformat wird vom Browser nicht unterstützt',
    ],
    ['no drawing context', () => vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null), 'Canvas nicht verfügbar'],
    ['no encoded result', () => vi.spyOn(HTMLCanvasElement.prototype, 'toBlob').mockImplementation((done) => done(null)), 'Bild-Encoding fehlgeschlagen'],
  ])('fails for %s', async (_name, arrange, message) => {
    arrange();
    await expect(resizeImageForUpload(new Blob(['img']))).rejects.toThrow(message);
  });

  it('reads a file as a data address', async () => {
    vi.restoreAllMocks();
    await expect(readAsDataUrl(new Blob(['hi'], { type: 'text/plain' }))).resolves.toBe('data:text/plain;base64,aGk=');
  });
});

describe('waveform', () => {
  it('follows the linear congruential sequence from its seed', () => {
    expect(waveformHeights(3, 7, 0, 233280)).toEqual([114404, 130821, 26938]);
    expect(waveformHeights(24, 7, 4, 22)).toEqual(waveformHeights(24, 7, 4, 22));
    expect(waveformHeights(24, 8, 4, 22)).not.toEqual(waveformHeights(24, 7, 4, 22));
    for (const h of waveformHeights(100, 3, 4, 22)) expect(h >= 4 && h < 22).toBe(true);
  });

  it('draws 24 bars by default, 2 px wide and 1 px apart', () => {
    render(<Waveform />);
    const svg = screen.getByTestId('waveform');
    const bars = svg.querySelectorAll('rect');
    expect(bars).toHaveLength(24);
    expect(svg.getAttribute('width')).toBe(String(24 * 2 + 23));
    expect(bars[1].getAttribute('x')).toBe('3');
    expect(svg.querySelector('animate')).toBeNull();
  });
});
