import { act, render, screen } from '@testing-library/react';
import { StartupScreen } from './StartupScreen';

function setVisibility(state: 'visible' | 'hidden') {
  Object.defineProperty(document, 'visibilityState', { configurable: true, value: state });
  document.dispatchEvent(new Event('visibilitychange'));
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  setVisibility('visible');
});

it('advances the phrase every six seconds and wraps after the tenth', () => {
  render(<StartupScreen />);
  expect(screen.getByTestId('startup-phrase')).toHaveTextContent('Lighting the first lanterns.');
  act(() => vi.advanceTimersByTime(6_000 * 9));
  expect(screen.getByTestId('startup-phrase')).toHaveTextContent('Your next chapter awaits.');
  act(() => vi.advanceTimersByTime(6_000));
  expect(screen.getByTestId('startup-phrase')).toHaveTextContent('Lighting the first lanterns.');
});

it('holds the phrase while the page is hidden', () => {
  render(<StartupScreen />);
  act(() => setVisibility('hidden'));
  act(() => vi.advanceTimersByTime(60_000));
  expect(screen.getByTestId('startup-phrase')).toHaveTextContent('Lighting the first lanterns.');
  act(() => setVisibility('visible'));
  act(() => vi.advanceTimersByTime(6_000));
  expect(screen.getByTestId('startup-phrase')).not.toHaveTextContent('Lighting the first lanterns.');
});
