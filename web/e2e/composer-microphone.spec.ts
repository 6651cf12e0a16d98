// Leaving the chat while a voice note records (or while the microphone is still being opened) lets go
// of the microphone: every track of every stream the page was given ends.
import { expect, test } from './standin';

// The page's microphone is an oscillator; each stream handed out is kept for the test to inspect.
// With `held` set, the stream is handed out only once the test releases it.
function fakeMicrophone({ held }: { held: boolean }) {
  const streams: MediaStream[] = [];
  let release: () => void = () => {};
  const released = new Promise<void>((done) => (release = done));
  Object.assign(window, {
    __micStreams: streams,
    __releaseMic: release,
    __micRequested: 0,
  });
  navigator.mediaDevices.getUserMedia = async () => {
    (window as unknown as { __micRequested: number }).__micRequested += 1;
    const context = new AudioContext();
    const oscillator = context.createOscillator();
    const sink = context.createMediaStreamDestination();
    oscillator.connect(sink);
    oscillator.start();
    streams.push(sink.stream);
    if (held) await released;
    return sink.stream;
  };
}

const CASES = [
  { name: 'while recording', hold: false },
  { name: 'while the microphone is still being opened', hold: true },
];

for (const { name, hold } of CASES) {
  test(`leaving the chat ${name} ends every microphone track`, async ({ page, standin }) => {
    await page.addInitScript(fakeMicrophone, { held: hold });
    await page.addInitScript((url) => window.localStorage.setItem('qel_backend_url', url), standin.url);
    await page.goto('/app');
    await expect(page.getByTestId('chat-message').first()).toContainText('Hallo! Schön, dich zu sehen.');

    await page.getByRole('button', { name: 'Voice note' }).click();
    await expect.poll(() => page.evaluate(() => (window as unknown as { __micRequested: number }).__micRequested)).toBe(1);
    if (!hold) await expect(page.getByRole('button', { name: 'Stop and send' })).toBeVisible();

    await page.getByTestId('navigation-rail').locator('button[data-area="notes"]').click();
    await expect(page.getByTestId('shell-root')).toHaveAttribute('data-view', 'notes');
    if (hold) await page.evaluate(() => (window as unknown as { __releaseMic: () => void }).__releaseMic());

    const states = () =>
      page.evaluate(() =>
        (window as unknown as { __micStreams: MediaStream[] }).__micStreams.flatMap((stream) => stream.getTracks().map((track) => track.readyState)),
      );
    await expect.poll(states).toEqual(['ended']);
  });
}
