import { act, render, screen, waitFor } from '@testing-library/react';
import { afterEach, expect, it } from 'vitest';
import { installFakeBridge } from '../../lib/native/testing';
import { BACKUP_STATUS_EVENT } from './backupBridge';
import { BackupRecoveryGate } from './BackupRecoveryGate';

afterEach(() => {
  delete (window as { __ORVEL__?: unknown }).__ORVEL__;
});

function deferredStatusReads() {
  const pending: Array<(value: unknown) => void> = [];
  installFakeBridge({
    invoke: (command) => {
      if (command !== 'orvel_backup_status') return Promise.resolve(null);
      return new Promise((resolve) => pending.push(resolve));
    },
  });
  return pending;
}

const applying = {
  operation_id: 'op-1',
  kind: 'restore',
  phase: 'applying',
  generation: 4,
  completed_files: 0,
  completed_bytes: 0,
  error_code: null,
  cipher_digest: 'a'.repeat(64),
  preview: null,
  result: null,
  last_successful_backup: null,
};

it('drops a status read that was overtaken by the panel’s newer status', async () => {
  const reads = deferredStatusReads();
  render(
    <BackupRecoveryGate companionSurface={false} onRecovered={() => {}}>
      <p>the application</p>
    </BackupRecoveryGate>,
  );
  expect(screen.getByTestId('backup-gate-loading')).toBeInTheDocument();
  await waitFor(() => expect(reads).toHaveLength(1));
  await act(async () => reads[0](null));
  expect(screen.getByText('the application')).toBeInTheDocument();

  // The next read is under way when the panel reports an apply.
  await waitFor(() => expect(reads).toHaveLength(2), { timeout: 2000 });
  act(() => {
    window.dispatchEvent(new CustomEvent(BACKUP_STATUS_EVENT, { detail: applying }));
  });
  expect(screen.getByTestId('backup-gate-phase')).toHaveAttribute('data-phase', 'applying');
  await act(async () => reads[1](null));
  // Held, not taken down: the page is hidden behind the hold and keeps its state.
  expect(screen.getByText('the application')).not.toBeVisible();
  expect(screen.getByTestId('backup-gate-phase')).toHaveAttribute('data-phase', 'applying');
});

it('passes its children through in the companion window without reading anything', () => {
  const reads = deferredStatusReads();
  render(
    <BackupRecoveryGate companionSurface onRecovered={() => {}}>
      <p>the companion</p>
    </BackupRecoveryGate>,
  );
  expect(screen.getByText('the companion')).toBeInTheDocument();
  expect(reads).toHaveLength(0);
});
