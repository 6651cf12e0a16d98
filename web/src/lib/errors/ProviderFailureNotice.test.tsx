import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { act, fireEvent, render, screen } from '@testing-library/react';
import type { ProviderFailure } from './errorCodes';
import { classifyFailure, failureActionLabelKey, failureSettingsTarget, ProviderFailureNotice } from './ProviderFailureNotice';

const failure = (code: string, over: Partial<ProviderFailure> = {}): ProviderFailure => ({
  code,
  connection_id: null,
  role: null,
  retryable: false,
  retry_after_seconds: null,
  request_id: null,
  ...over,
});

describe('what a failure offers', () => {
  it.each([
    // code, retryable, editable key → label, target tab, focus, opens settings
    ['provider.auth_missing', false, true, 'addKey', 'connections', 'key', true],
    ['provider.auth_invalid', false, true, 'editKey', 'connections', 'key', true],
    ['provider.auth_missing', false, false, 'checkConnection', 'connections', 'connection', true],
    ['provider.access_denied', false, false, 'checkConnection', 'connections', 'connection', true],
    ['provider.quota_exhausted', false, false, 'checkConnection', 'connections', 'connection', true],
    ['provider.rate_limited', true, false, 'tryAgain', 'connections', 'connection', false],
    ['provider.rate_limited', false, false, 'checkConnection', 'connections', 'connection', false],
    ['provider.unavailable', true, false, 'tryAgain', 'connections', 'connection', false],
    ['provider.request_unsupported', false, false, 'chooseModel', 'roles', 'role', true],
    ['apple_context_too_large', false, false, 'chooseModel', 'roles', 'role', true],
    ['locale_unsupported', false, false, 'chooseModel', 'roles', 'role', true],
    ['crashed', false, false, 'chooseModel', 'connections', 'local', true],
    ['model_not_ready', false, false, 'chooseModel', 'connections', 'local', true],
    ['safety_refused', false, false, 'checkConnection', 'connections', 'connection', false],
  ])('%s (retryable %s, editable key %s) → %s, %s tab, focus %s', (code, retryable, editable, label, tab, focus, opens) => {
    const value = failure(code, { retryable, connection_id: 'openai', role: 'chat' });
    const kind = classifyFailure(value, true);
    expect(failureActionLabelKey(value, kind, editable)).toBe(`providerErrors.actions.${label}`);
    expect(failureSettingsTarget(value, kind, editable)).toEqual({ section: 'models', modelsTab: tab, connectionId: 'openai', role: 'chat', focus });
    expect(kind.requestProblem || kind.otherLocal || kind.settingsWorthOpening).toBe(opens);
  });

  it('offers no retry without a retry handler', () => {
    expect(classifyFailure(failure('provider.rate_limited', { retryable: true }), false).retryOffered).toBe(false);
  });
});

describe('the notice', () => {
  const wrap = (ui: React.ReactNode) => render(<QueryClientProvider client={new QueryClient()}>{ui}</QueryClientProvider>);

  it('shows a local failure as a locked notice whose action asks the shell for the model settings', () => {
    const heard: unknown[] = [];
    const listener = (event: Event) => heard.push((event as CustomEvent).detail);
    window.addEventListener('qel:provider-settings', listener);
    wrap(<ProviderFailureNotice failure={failure('apple_context_too_large', { role: 'chat' })} />);
    const notice = screen.getByTestId('provider-failure');
    expect(notice).toHaveAttribute('data-variant', 'locked');
    expect(notice).toHaveTextContent('The request is too large for the local model.');
    fireEvent.click(screen.getByRole('button', { name: 'Choose model' }));
    window.removeEventListener('qel:provider-settings', listener);
    expect(heard).toEqual([{ section: 'models', modelsTab: 'roles', role: 'chat', focus: 'role' }]);
  });

  it('counts a rate limit down and only then lets the user try again, once at a time', async () => {
    vi.useFakeTimers();
    try {
      let finish!: () => void;
      const onRetry = vi.fn(() => new Promise<void>((done) => (finish = done)));
      wrap(<ProviderFailureNotice failure={failure('provider.rate_limited', { retryable: true, retry_after_seconds: 2 })} onRetry={onRetry} />);
      expect(screen.getByText('You can try again in 2 s.')).toBeInTheDocument();
      const button = screen.getByRole('button', { name: 'Try again' });
      expect(button).toBeDisabled();
      await act(async () => vi.advanceTimersByTimeAsync(2000));
      expect(screen.getByText('You can try again in 0 s.')).toBeInTheDocument();
      expect(button).toBeEnabled();
      fireEvent.click(button);
      fireEvent.click(button);
      expect(onRetry).toHaveBeenCalledTimes(1);
      await act(async () => finish());
    } finally {
      vi.useRealTimers();
    }
  });

  it('says to wait without a time when the provider gave none, and a quiet refusal shows no action', () => {
    wrap(
      <>
        <ProviderFailureNotice failure={failure('provider.rate_limited')} />
        <ProviderFailureNotice failure={failure('safety_refused')} />
      </>,
    );
    expect(screen.getByText('Please wait a moment.')).toBeInTheDocument();
    expect(screen.queryAllByRole('button')).toHaveLength(0);
  });
});
