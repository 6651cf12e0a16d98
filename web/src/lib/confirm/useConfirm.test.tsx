import { act, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useEffect } from 'react';
import { useConfirm, type ConfirmOptions } from './useConfirm';

type Ask = (message: string, options?: ConfirmOptions) => Promise<boolean>;

function Harness({ onReady }: { onReady: (ask: Ask) => void }) {
  const { confirm, confirmDialog } = useConfirm();
  useEffect(() => onReady(confirm), [confirm, onReady]);
  return (
    <>
      <button type="button">opener</button>
      {confirmDialog}
    </>
  );
}

function setup() {
  let ask: Ask = async () => false;
  const view = render(<Harness onReady={(a) => (ask = a)} />);
  return { ask: (m: string, o?: ConfirmOptions) => ask(m, o), ...view };
}

it('focuses the cancel button and answers true on confirm', async () => {
  const { ask } = setup();
  let answer!: Promise<boolean>;
  act(() => {
    answer = ask('Delete the note?\nThis cannot be undone.');
  });
  expect(await screen.findByRole('alertdialog')).toBeInTheDocument();
  expect(screen.getByText('Please confirm')).toBeInTheDocument();
  expect(screen.getByRole('button', { name: 'Cancel' })).toHaveFocus();
  const confirmButton = screen.getByRole('button', { name: 'Confirm' });
  expect(confirmButton).toHaveAttribute('data-destructive', 'true');
  await userEvent.click(confirmButton);
  await expect(answer).resolves.toBe(true);
});

it('answers false for Escape', async () => {
  const { ask } = setup();
  let answer!: Promise<boolean>;
  act(() => {
    answer = ask('Leave?', { destructive: false, confirmLabel: 'Leave' });
  });
  expect(await screen.findByRole('button', { name: 'Leave' })).toHaveAttribute('data-destructive', 'false');
  await userEvent.keyboard('{Escape}');
  await expect(answer).resolves.toBe(false);
});

it('answers a pending question with false when a new one comes', async () => {
  const { ask } = setup();
  let first!: Promise<boolean>;
  let second!: Promise<boolean>;
  act(() => {
    first = ask('First question');
    second = ask('Second question');
  });
  await expect(first).resolves.toBe(false);
  expect(await screen.findByText('Second question')).toBeInTheDocument();
  expect(screen.queryByText('First question')).not.toBeInTheDocument();
  await userEvent.click(screen.getByRole('button', { name: 'Cancel' }));
  await expect(second).resolves.toBe(false);
});

it('answers false when the owning screen goes away', async () => {
  const { ask, unmount } = setup();
  let answer!: Promise<boolean>;
  act(() => {
    answer = ask('Still there?');
  });
  await screen.findByRole('alertdialog');
  unmount();
  await expect(answer).resolves.toBe(false);
});

it('answers false for a click outside and returns the focus to the opener', async () => {
  const { ask } = setup();
  screen.getByRole('button', { name: 'opener' }).focus();
  let answer!: Promise<boolean>;
  act(() => {
    answer = ask('Discard?');
  });
  await screen.findByRole('alertdialog');
  await userEvent.click(document.querySelector('.fixed.inset-0')!);
  await expect(answer).resolves.toBe(false);
  await vi.waitFor(() => expect(screen.getByRole('button', { name: 'opener' })).toHaveFocus());
});

it('leaves the focus alone after a confirmed action', async () => {
  const { ask } = setup();
  screen.getByRole('button', { name: 'opener' }).focus();
  let answer!: Promise<boolean>;
  act(() => {
    answer = ask('Remove?');
  });
  await userEvent.click(await screen.findByRole('button', { name: 'Confirm' }));
  await expect(answer).resolves.toBe(true);
  await new Promise((resolve) => setTimeout(resolve, 50));
  expect(screen.getByRole('button', { name: 'opener', hidden: true })).not.toHaveFocus();
});
