import { render } from '@testing-library/react';
import { useScrollIndicator } from './useScrollIndicator';

function Harness() {
  useScrollIndicator();
  return (
    <>
      <div data-testid="list" className="scrollbar-qel" />
      <div data-testid="plain" />
    </>
  );
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

it('marks a scrolling element until 1.2 s after its last scroll', () => {
  const { getByTestId } = render(<Harness />);
  const list = getByTestId('list');
  list.dispatchEvent(new Event('scroll'));
  expect(list).toHaveClass('qel-scrolling');
  vi.advanceTimersByTime(1_000);
  list.dispatchEvent(new Event('scroll'));
  vi.advanceTimersByTime(1_199);
  expect(list).toHaveClass('qel-scrolling');
  vi.advanceTimersByTime(1);
  expect(list).not.toHaveClass('qel-scrolling');
});

it('leaves elements without the scrollbar class alone', () => {
  const { getByTestId } = render(<Harness />);
  const plain = getByTestId('plain');
  plain.dispatchEvent(new Event('scroll'));
  expect(plain).not.toHaveClass('qel-scrolling');
});
