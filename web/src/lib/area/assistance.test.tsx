import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import type { ReactNode } from 'react';
import { ShellContext, type ShellContextValue } from '../shell/context';
import { ContextMeter, formatTokenCount } from './ContextMeter';
import { DictationButton } from './DictationButton';
import { modelStatusValue, readModelStatus, refreshModelStatus, resetModelStatus, useModelStatus } from './modelStatus';
import { quickActionReason } from './QuickActions';
import { appendTranscript, SpeechToTextError, transcribeSpeech } from './transcribeSpeech';

const t = (key: string) => key;

describe('context meter', () => {
  it.each([
    [0, 'en', '0'],
    [999, 'en', '999'],
    [1000, 'en', '1K'],
    [1250, 'en', '1.3K'],
    [1250, 'de', '1,3K'],
    [128000, 'en', '128K'],
  ])('%d tokens read %s in %s', (count, locale, text) => {
    expect(formatTokenCount(count, locale)).toBe(text);
  });

  it.each([
    ['no total', 500, 0, null, null],
    ['1 %', 10, 1000, '2%', 'bg-[hsl(var(--primary))]'],
    ['59 %', 590, 1000, '59%', 'bg-[hsl(var(--primary))]'],
    ['60 %', 600, 1000, '60%', 'bg-amber-500'],
    ['85 %', 850, 1000, '85%', 'bg-red-500'],
    ['over the total', 5000, 1000, '100%', 'bg-red-500'],
  ])('%s', (_name, used, total, width, colour) => {
    render(<ContextMeter used={used} total={total} />);
    const meter = screen.getByTestId('context-meter');
    const bar = meter.querySelector('[data-percent]') as HTMLElement | null;
    if (width === null) {
      expect(bar).toBeNull();
      expect(meter).toHaveTextContent('500 tokens');
      return;
    }
    expect(bar!.style.width).toBe(width);
    expect(bar!.className).toContain(colour!);
    expect(meter).toHaveTextContent(`/ ${formatTokenCount(total, 'en')}`);
  });
});

describe('transcripts', () => {
  it.each([
    ['', 'hello', 'hello'],
    ['   ', 'hello', 'hello'],
    ['word   ', 'hello', 'word hello'],
    ['line\n', 'hello', 'line hello'],
  ])('%j + %j = %j', (text, transcript, expected) => {
    expect(appendTranscript(text, transcript)).toBe(expected);
  });

  const answerWith = (status: number, body: unknown) => vi.fn(async () => new Response(typeof body === 'string' ? body : JSON.stringify(body), { status }));

  afterEach(() => vi.unstubAllGlobals());

  it.each([
    ['a transcript', 200, { transcript: ' hi ' }, { transcript: 'hi' }],
    ['a truncated transcript with its limit', 200, { transcript: 'hi', truncated: true, limit: 60 }, { transcript: 'hi', truncatedLimit: 60 }],
    ['truncated without a numeric limit', 200, { transcript: 'hi', truncated: true, limit: '60' }, { transcript: 'hi' }],
  ])('%s', async (_name, status, body, expected) => {
    vi.stubGlobal('fetch', answerWith(status, body));
    await expect(transcribeSpeech(new Blob(['x']))).resolves.toEqual(expected);
  });

  it.each([
    ['a detail code', 422, { detail: { code: 'stt_disabled' } }, 'stt_disabled'],
    ['a failure without a code', 500, 'not json', 'stt_provider_error'],
    ['an error in a 200 answer', 200, { error: 'x', detail: { code: 'audio_too_large' } }, 'audio_too_large'],
    ['a blank transcript', 200, { transcript: '  ' }, 'stt_empty'],
  ])('%s fails with its code', async (_name, status, body, code) => {
    vi.stubGlobal('fetch', answerWith(status, body));
    await expect(transcribeSpeech(new Blob(['x']))).rejects.toMatchObject({ name: 'SpeechToTextError', code });
  });

  it('sends the file part with its name and the presence limit', async () => {
    const fetch = answerWith(200, { transcript: 'ok' });
    vi.stubGlobal('fetch', fetch);
    await transcribeSpeech(new Blob(['x']), { filename: 'dictation.webm', limitToPresence: true });
    const [url, init] = fetch.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toMatch(/\/stt\/transcribe$/);
    const form = init.body as FormData;
    expect((form.get('file') as File).name).toBe('dictation.webm');
    expect(form.get('limit_to_presence')).toBe('true');
    expect(new SpeechToTextError('x').code).toBe('x');
  });
});

describe('dictation button', () => {
  class FakeRecorder {
    static isTypeSupported = () => true;
    state = 'inactive';
    ondataavailable: ((event: { data: Blob }) => void) | null = null;
    onstop: (() => void) | null = null;
    constructor(
      readonly stream: unknown,
      readonly options: unknown,
    ) {
      recorders.push(this);
    }
    start() {
      this.state = 'recording';
    }
    stop() {
      this.state = 'inactive';
      this.ondataavailable?.({ data: new Blob(['audio']) });
      this.onstop?.();
    }
  }
  let recorders: FakeRecorder[] = [];
  const track = { stop: vi.fn() };
  const client = new QueryClient();
  const Shell = ({ edition, children }: { edition: string; children: ReactNode }) => (
    <QueryClientProvider client={client}>
      <ShellContext.Provider value={shell(edition)}>{children}</ShellContext.Provider>
    </QueryClientProvider>
  );
  const shell = (edition: string) =>
    ({ user: { id: 'u', edition, onboarded: true, allowed_views: [], product_name: 'Orvel' } }) as unknown as ShellContextValue;

  beforeEach(() => {
    recorders = [];
    track.stop.mockReset();
    vi.stubGlobal('MediaRecorder', FakeRecorder);
    Object.defineProperty(navigator, 'mediaDevices', { configurable: true, value: { getUserMedia: vi.fn(async () => ({ getTracks: () => [track] })) } });
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => new Response(JSON.stringify({ transcript: 'from speech' }), { status: 200 })),
    );
  });
  afterEach(() => vi.unstubAllGlobals());

  it('records, keeps the stop action while disabled, and hands over the transcript', async () => {
    const onDictate = vi.fn();
    const { rerender } = render(
      <Shell edition="tovik">
        <DictationButton onDictate={onDictate} />
      </Shell>,
    );
    fireEvent.click(screen.getByRole('button', { name: 'Start dictation' }));
    const stop = await screen.findByRole('button', { name: 'Stop dictation' });
    expect(recorders[0].options).toEqual({ mimeType: 'audio/webm;codecs=opus' });
    rerender(
      <Shell edition="tovik">
        <DictationButton onDictate={onDictate} disabled />
      </Shell>,
    );
    expect(stop).toBeEnabled();
    fireEvent.click(stop);
    expect(track.stop).toHaveBeenCalled();
    await waitFor(() => expect(onDictate).toHaveBeenCalledWith('from speech'));
    expect(screen.getByRole('button', { name: 'Start dictation' })).toBeDisabled();
  });

  it.each([
    ['speech-to-text switched on', { stt_enabled: true }, true],
    ['speech-to-text switched off', { stt_enabled: false }, false],
  ])('for the desktop edition it exists only with %s', async (_name, settings, shown) => {
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => new Response(JSON.stringify(settings), { status: 200 })),
    );
    render(
      <QueryClientProvider client={new QueryClient({ defaultOptions: { queries: { retry: false } } })}>
        <ShellContext.Provider value={shell('alpha')}>
          <DictationButton onDictate={() => {}} />
        </ShellContext.Provider>
      </QueryClientProvider>,
    );
    await act(async () => new Promise((done) => setTimeout(done, 20)));
    expect(screen.queryByRole('button', { name: 'Start dictation' }) !== null).toBe(shown);
  });

  it('stops the microphone when the screen goes away', async () => {
    const { unmount } = render(
      <Shell edition="tovik">
        <DictationButton onDictate={() => {}} />
      </Shell>,
    );
    fireEvent.click(screen.getByRole('button', { name: 'Start dictation' }));
    await screen.findByRole('button', { name: 'Stop dictation' });
    unmount();
    expect(track.stop).toHaveBeenCalled();
  });
});

describe('quick actions', () => {
  const action = { label: 'Summarise', onSelect: () => {} };
  it.each([
    ['busy', action, { busy: true, disabled: true, disabledReason: 'x' }, 'shell.assistanceQuickActions.busy'],
    ['the row disabled with a reason', action, { disabled: true, disabledReason: 'No model' }, 'No model'],
    ['the row disabled', action, { disabled: true }, 'shell.assistanceQuickActions.unavailable'],
    ['the action disabled with its reason', { ...action, disabled: true, disabledReason: 'Too long' }, {}, 'Too long'],
    ['the action disabled', { ...action, disabled: true }, {}, 'shell.assistanceQuickActions.unavailable'],
    ['usable', action, {}, null],
  ])('%s', (_name, entry, row, reason) => {
    expect(quickActionReason(entry, row, t)).toBe(reason);
  });
});

describe('model status', () => {
  afterEach(() => {
    resetModelStatus();
    vi.unstubAllGlobals();
  });

  it('reads roles, areas and features, and answers lookups', () => {
    const status = modelStatusValue(
      readModelStatus({
        status: { chat: 'ready', deep: 'needs_key', bad: 3 },
        role_provider: { chat: 'openai' },
        apple: null,
        area_status: { vault: { state: 'limited', features: { 'vault.assistance': { state: 'limited' }, odd: 1 } }, broken: 'x' },
      }),
      false,
    );
    expect(status.isReady('chat')).toBe(true);
    expect(status.isReady('deep')).toBe(false);
    expect(status.status).not.toHaveProperty('bad');
    expect(status.area('vault')?.state).toBe('limited');
    expect(status.area('broken')).toBeUndefined();
    expect(status.feature('vault.assistance')).toEqual({ state: 'limited' });
    expect(status.feature('notes.assistance')).toBeUndefined();
    expect(readModelStatus('nope')).toEqual({ status: {}, roleProvider: {}, apple: null, areaStatus: {}, localContext: {} });
  });

  it('loads once for all screens, and forgets the collapsed notice when the chat is not limited', async () => {
    const fetch = vi.fn(
      async () => new Response(JSON.stringify({ status: { chat: 'ready' }, area_status: { chat: { state: 'ready', features: {} } } }), { status: 200 }),
    );
    vi.stubGlobal('fetch', fetch);
    window.localStorage.setItem('qel.presence.limited-notice-collapsed', 'true');
    function Probe() {
      return <span>{useModelStatus().isReady('chat') ? 'ready' : 'waiting'}</span>;
    }
    render(
      <>
        <Probe />
        <Probe />
      </>,
    );
    await waitFor(() => expect(screen.getAllByText('ready')).toHaveLength(2));
    expect(fetch).toHaveBeenCalledTimes(1);
    await Promise.all([refreshModelStatus(), refreshModelStatus()]);
    expect(fetch).toHaveBeenCalledTimes(2);
    expect(window.localStorage.getItem('qel.presence.limited-notice-collapsed')).toBeNull();
  });
});
