import type { Page } from '@playwright/test';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { installFakeShell, type Commands } from './fixtures/fakeShell';
import { expect, test, type Standin } from './standin';

const ARTIFACTS = process.env.ORVEL_ARTIFACTS ?? fileURLToPath(new URL('../../artifacts/', import.meta.url));

type Status = Record<string, unknown>;

// The desktop shell's bridge with the Ulko runtime kept in the page: the commands move the status the
// way the native runtime does; the test moves what happens in the background through `update`.
async function installShell(page: Page, standin: Standin, initial: Status) {
  await installFakeShell(
    page,
    standin,
    ({ emit }, start) => {
      let status = structuredClone(start) as Record<string, any>;
      const once: Record<string, unknown> = {};
      const snapshot = () => structuredClone(status);
      const entries = () => status.recovery_sessions as Array<Record<string, unknown>>;
      const commands: Commands = {
        orvel_ulko_status: () => snapshot(),
        orvel_ulko_prepare_model: () => {
          status.model = { state: 'downloading', downloaded_bytes: 812_277_637, total_bytes: 1_624_555_275 };
          return snapshot();
        },
        orvel_ulko_accept_consent: () => {
          status.consent_required = false;
          return snapshot();
        },
        orvel_ulko_start: () => {
          delete status.error;
          status.task = { phase: 'recording', started_at: Math.floor(Date.now() / 1000) };
          return snapshot();
        },
        orvel_ulko_stop: () => {
          status.task = { phase: 'transcribing' };
          return snapshot();
        },
        orvel_ulko_retry_session: (args) => {
          const entry = entries().find((e) => e.session_id === args.sessionId);
          if (!entry) throw { code: 'recovery_not_retryable', message: 'x', retryable: false };
          Object.assign(entry, { phase: 'transcribing', retryable: false });
          return snapshot();
        },
        orvel_ulko_discard_session: (args) => {
          status.recovery_sessions = entries().filter((e) => e.session_id !== args.sessionId);
          return snapshot();
        },
        orvel_ulko_complete_transcript: (args) => {
          if (!entries().some((e) => e.session_id === args.sessionId && e.phase === 'transcript_ready')) {
            throw { code: 'transcript_not_ready', message: 'Das Transkript ist nicht mehr zur Übernahme vorgemerkt.', retryable: false };
          }
          status.recovery_sessions = entries().filter((e) => e.session_id !== args.sessionId);
          return snapshot();
        },
      };
      return {
        commands,
        // A one-time answer set by a test wins over the table.
        intercept: (command) => {
          if (!(command in once)) return undefined;
          const value = once[command];
          delete once[command];
          return { value };
        },
        expose: {
          once,
          update: (patch: Record<string, unknown>) => {
            status = { ...status, ...structuredClone(patch) };
            emit('orvel://ulko-status', snapshot());
          },
          raw: (payload: unknown) => emit('orvel://ulko-status', payload),
        },
      };
    },
    initial,
    '__fakeUlko',
  );
}

async function openUlko(page: Page, standin?: Standin) {
  await page.addInitScript((url) => {
    if (url) window.localStorage.setItem('qel_backend_url', url);
    window.localStorage.setItem('qel_area_intro_seen:ulko', '1');
  }, standin?.url ?? null);
  await page.goto('/app');
  await page.getByTestId('navigation-rail').locator('button[data-area="ulko"]').click();
  await expect(page.getByTestId('area-ulko')).toBeVisible();
}

const update = (page: Page, patch: Status) => page.evaluate((p) => (window as any).__fakeUlko.update(p), patch);
const ulkoCalls = (page: Page) =>
  page.evaluate(() => ((window as any).__fakeUlko.calls as Array<[string, unknown]>).filter(([c]) => c.startsWith('orvel_ulko_')).map(([c, a]) => [c, a]));

const READY: Status = {
  supported: true,
  consent_required: false,
  model: { state: 'ready', total_bytes: 1_624_555_275 },
  task: { phase: 'idle' },
  recovery_sessions: [],
};
const entry = (id: string, phase: string, extra: Status = {}) => ({
  session_id: id,
  phase,
  started_at: 1_767_225_600,
  retryable: false,
  discardable: true,
  ...extra,
});

test.describe('capture panel inside the desktop shell', () => {
  const data = mkdtempSync(join(tmpdir(), 'orvel-ulko-e2e-'));
  test.use({ viewport: { width: 1280, height: 900 }, standinEnv: { QEL_DATA_DIR: data } });

  test('download, notice, record, a leave refused while recording, stop, and the transcript lands in the area', async ({ page, standin }) => {
    await installShell(page, standin, { ...READY, consent_required: true, model: { state: 'missing', total_bytes: 1_624_555_275 } });
    await openUlko(page);
    await page.getByRole('button', { name: 'New recording' }).click();
    const panel = page.getByTestId('ulko-capture');
    await expect(panel).toContainText('Speech model not downloaded yet');
    await expect(panel).toContainText('Audio and transcript stay on this computer. Orvel processes the recording only after you stop it.');
    await panel.getByRole('button', { name: 'Download speech model · 1.5 GB' }).click();
    await expect(page.getByTestId('ulko-model-percent')).toHaveText('50 %');
    await update(page, { model: { state: 'ready', downloaded_bytes: 1_624_555_275, total_bytes: 1_624_555_275 } });
    await expect(page.getByTestId('ulko-consent')).toBeVisible();
    await expect(page.getByTestId('ulko-start')).toBeDisabled();
    await page.getByRole('button', { name: 'I understand' }).click();
    await expect(page.getByTestId('ulko-consent')).toHaveCount(0);
    await page.getByTestId('ulko-start').click();
    await expect(page.getByTestId('ulko-task')).toContainText('Recording in progress.');

    // Neither the back button nor another area may leave a running recording.
    await page.getByRole('button', { name: 'Back' }).click();
    await expect(page.getByTestId('ulko-navigation-blocked')).toHaveText('Stop or wait for the current recording before leaving Ulko.');
    await page.getByTestId('navigation-rail').locator('button[data-area="chat"]').click();
    await expect(page.getByTestId('shell-root')).toHaveAttribute('data-view', 'ulko');
    await page.screenshot({ path: join(ARTIFACTS, 'ulko-capture-panel-browser.png') });

    await page.getByTestId('ulko-stop').click();
    await expect(page.getByTestId('ulko-task')).toContainText('Transcribing the recording locally…');
    writeFileSync(join(data, 'vault', 'Inbox', 'Recording e2e.md'), '---\ntitle: "Standup e2e"\n---\n\n**Speaker 1**\n*00:00*\nTon 440 Hz\n');
    await update(page, {
      task: { phase: 'idle' },
      recovery_sessions: [entry('session-1767225600000000000-1', 'transcript_ready', { transcript_path: '/x.md' })],
    });
    await expect.poll(async () => (await ulkoCalls(page)).map(([c]) => c)).toContain('orvel_ulko_complete_transcript');
    await expect(page.getByTestId('ulko-recovery')).toHaveCount(0);
    await expect(page.getByTestId('ulko-start')).toBeEnabled();

    await page.getByRole('button', { name: 'Back' }).click();
    await page.getByRole('button', { name: 'Open Standup e2e' }).click();
    await expect(page.getByTestId('ulko-speaker')).toHaveText(['Speaker 1']);
    await expect(page.getByTestId('ulko-document')).toContainText('Ton 440 Hz');
  });

  test('recovery rows, a broken answer that keeps the last status, and a failed take-over tried again', async ({ page, standin }) => {
    await installShell(page, standin, {
      ...READY,
      recovery_sessions: [
        entry('session-1-aaaaaaaa', 'error', { retryable: true, error: { code: 'recovery_interrupted', message: 'x', retryable: true } }),
        entry('session-2-bbbbbbbb', 'error', { started_at: 0, error: { code: 'recovery_corrupt', message: 'x', retryable: false } }),
      ],
    });
    await openUlko(page);
    await expect(page.getByTestId('ulko-recovery-hint')).toHaveText(/2 recordings are waiting to be recovered\./);
    await page.getByRole('button', { name: 'Open recording' }).click();
    const rows = page.getByTestId('ulko-recovery').locator('li');
    await expect(rows.nth(0)).toContainText('aaaaaaaa');
    await expect(rows.nth(0)).toContainText('Local processing failed. The recording is still stored.');
    await expect(rows.nth(1)).toContainText('Recording Time unknown · bbbbbbbb');
    await expect(rows.nth(1)).toContainText('This session is damaged and cannot be recovered automatically.');
    await expect(rows.nth(1).getByRole('button', { name: /Process .* again/ })).toHaveCount(0);

    // A status whose entry id carries an underscore is refused as a whole.
    await page.evaluate(() => {
      (window as any).__fakeUlko.once.orvel_ulko_discard_session = {
        supported: true,
        consent_required: false,
        model: { state: 'ready' },
        task: { phase: 'idle' },
        recovery_sessions: [{ session_id: 'session-1_x', phase: 'error', started_at: 1, retryable: false, discardable: true }],
      };
    });
    await rows
      .nth(1)
      .getByRole('button', { name: /^Discard / })
      .click();
    await page.getByRole('alertdialog').getByRole('button', { name: 'Discard recording' }).click();
    await expect(page.getByTestId('ulko-capture-error')).toContainText('The local recording action failed.');
    await expect(rows).toHaveCount(2);

    await rows
      .nth(0)
      .getByRole('button', { name: /Process .* again/ })
      .click();
    await expect(rows.nth(0)).toContainText('Processing this recording locally again…');
    await expect(rows.nth(1).getByRole('button', { name: /^Discard / })).toBeDisabled();
    await expect(page.getByTestId('ulko-start')).toBeDisabled();
    await page.getByTestId('navigation-rail').locator('button[data-area="chat"]').click();
    await expect(page.getByTestId('ulko-navigation-blocked')).toBeVisible();

    // The first pick-up fails; the user tries the same session again.
    await page.evaluate(async (url) => {
      await fetch(`${url}/_standin/ulko/fail-next-process`, { method: 'POST' });
    }, standin.url);
    await update(page, { recovery_sessions: [entry('session-1-aaaaaaaa', 'transcript_ready'), entry('session-2-bbbbbbbb', 'error', { started_at: 0 })] });
    await expect(page.getByTestId('ulko-capture-error')).toContainText('The transcript could not be imported into Ulko.');
    await page.getByRole('button', { name: 'Import the transcript again' }).click();
    await expect(page.getByTestId('ulko-capture-error')).toHaveCount(0);
    await expect(rows).toHaveCount(1);
    const completes = (await ulkoCalls(page)).filter(([c]) => c === 'orvel_ulko_complete_transcript');
    expect(completes).toEqual([['orvel_ulko_complete_transcript', { sessionId: 'session-1-aaaaaaaa' }]]);

    // A native error is shown by its code, never its own message.
    await update(page, { error: { code: 'not_recording', message: 'Es läuft keine Aufnahme.', retryable: false } });
    await expect(page.getByTestId('ulko-capture-error')).toContainText('No recording is running right now.');
    await page.getByRole('button', { name: 'Check status again' }).click();
  });
});

test.describe('the panel always offers a way on', () => {
  test.use({ viewport: { width: 1280, height: 900 } });

  test('a start that failed for good offers the start again, and the next start records', async ({ page, standin }) => {
    await installShell(page, standin, {
      ...READY,
      task: { phase: 'error' },
      error: { code: 'screen_capture', message: 'Kein Audioausgabegerät für die System-Audioaufnahme verfügbar.', retryable: false },
    });
    await openUlko(page);
    await page.getByRole('button', { name: 'New recording' }).click();
    await expect(page.getByTestId('ulko-capture-error')).toContainText('Local recording could not be started. Please try again.');
    await page.getByTestId('ulko-start').click();
    await expect(page.getByTestId('ulko-task')).toContainText('Recording in progress.');
  });

  test('a take-over that keeps failing lets the user leave the capture view', async ({ page, standin }) => {
    await installShell(page, standin, READY);
    await openUlko(page);
    await page.getByRole('button', { name: 'New recording' }).click();
    await page.evaluate(async (url) => {
      await fetch(`${url}/_standin/ulko/fail-next-process`, { method: 'POST' });
    }, standin.url);
    await update(page, { recovery_sessions: [entry('session-1-aaaaaaaa', 'transcript_ready')] });
    await expect(page.getByTestId('ulko-capture-error')).toContainText('The transcript could not be imported into Ulko.');
    // Tried again by hand, it fails once more (an answer that fails its check).
    await page.evaluate(() => {
      (window as any).__fakeUlko.once.orvel_ulko_complete_transcript = { supported: 'no' };
    });
    await page.getByRole('button', { name: 'Import the transcript again' }).click();
    await expect(page.getByTestId('ulko-capture-error')).toContainText('The transcript could not be imported into Ulko.');
    await expect(page.getByRole('button', { name: 'Import the transcript again' })).toBeEnabled();
    await page.getByRole('button', { name: 'Back' }).click();
    await expect(page.getByTestId('area-ulko')).toHaveAttribute('data-view', 'overview');
    await expect(page.getByTestId('ulko-navigation-blocked')).toHaveCount(0);
  });

  test('each failure the user can act on names its cause', async ({ page, standin }) => {
    await installShell(page, standin, READY);
    await openUlko(page);
    await page.getByRole('button', { name: 'New recording' }).click();
    const cases: Array<[Status, string]> = [
      [
        { model: { state: 'error' }, error: { code: 'model_source', message: 'Die Quelle des Sprachmodells ist nicht eingerichtet.', retryable: false } },
        'The download source of the speech model is not set up. Please check the installation.',
      ],
      [
        { error: { code: 'whisper_missing', message: 'x', retryable: true } },
        'The speech-to-text program “whisper-cli” is missing. Install it next to Orvel and try again.',
      ],
      [
        { error: { code: 'capture_interrupted', message: 'x', retryable: true } },
        'The recording stopped because the sound source went away. What was recorded until then is kept and can be processed.',
      ],
    ];
    for (const [patch, text] of cases) {
      await update(page, patch);
      await expect(page.getByTestId('ulko-capture-error')).toHaveText(text);
    }
  });
});

test('a first status that fails its check leaves the panel unavailable until checked again', async ({ page, standin }) => {
  await installShell(page, standin, READY);
  await openUlko(page);
  await expect.poll(async () => (await ulkoCalls(page)).length).toBe(1);
  await page.evaluate(() => {
    (window as any).__fakeUlko.once.orvel_ulko_status = { supported: true, consent_required: false, model: { state: 'ready' }, task: { phase: 'later' } };
  });
  await page.getByRole('button', { name: 'New recording' }).click();
  await expect(page.getByTestId('ulko-capture')).toContainText('Local recording is currently unavailable.');
  await page.getByRole('button', { name: 'Check status again' }).click();
  await expect(page.getByTestId('ulko-start')).toBeEnabled();
});

test('in a plain browser the capture view says recording is not available here', async ({ page, standin }) => {
  await openUlko(page, standin);
  await page.getByRole('button', { name: 'New recording' }).click();
  await expect(page.getByTestId('ulko-capture-unsupported')).toHaveText('Local recording is not available on this computer.');
});

test.describe('documents and assistance', () => {
  test.use({ viewport: { width: 1280, height: 900 } });

  test('reading: sections, search, speaker blocks and notes with their folded transcript, all markup as text', async ({ page, standin }) => {
    await openUlko(page, standin);
    const overview = page.getByTestId('ulko-overview');
    await expect(overview.getByRole('heading')).toHaveText(['Notes', 'Inbox · Raw transcripts']);
    await page.getByRole('textbox', { name: 'Search meetings' }).fill('BEN');
    await expect(page.getByTestId('ulko-item')).toHaveCount(1);
    await page.getByRole('button', { name: 'Clear search' }).click();
    await overview.getByRole('button', { name: 'design', exact: true }).click();
    await expect(page.getByTestId('ulko-item')).toHaveCount(1);
    await overview.getByRole('button', { name: 'design', exact: true }).click();

    await page.getByRole('button', { name: 'Open Weekly sync' }).click();
    await expect(page.getByTestId('ulko-speaker')).toHaveText(['Speaker 1', 'Anna', 'Speaker 1']);
    await expect(page.getByTestId('ulko-document')).toContainText('<img src=x onerror="window.__ulkoInjected = 1">Then we ship on Friday.');
    await expect(page.getByTestId('ulko-document')).not.toContainText('title:');
    await page.getByTestId('ulko-document').screenshot({ path: join(ARTIFACTS, 'ulko-transcript-browser.png') });

    await page.getByRole('button', { name: 'Back' }).click();
    await page.getByRole('button', { name: 'Open Design review' }).click();
    const folded = page.getByTestId('ulko-full-transcript');
    await expect(folded).not.toHaveAttribute('open');
    await expect(page.getByTestId('ulko-document').locator('strong')).toHaveText('two-column');
    await folded.locator('summary').click();
    await expect(folded.getByTestId('ulko-speaker')).toHaveText(['Anna', 'Ben']);
    await expect(folded).toContainText('<script>window.__ulkoInjected = 2</script>Fine with me.');
    expect(await page.evaluate(() => (window as any).__ulkoInjected)).toBeUndefined();
    await expect(page.locator('[data-testid="area-ulko"] img, [data-testid="area-ulko"] script')).toHaveCount(0);
  });

  test('editing: the suggested title, the raw editor and its unsaved-changes question', async ({ page, standin }) => {
    await openUlko(page, standin);
    await page.getByRole('button', { name: 'Open Design review' }).click();
    await page.getByRole('button', { name: 'Title' }).click();
    const field = page.getByRole('textbox', { name: 'New title' });
    await expect(field).toHaveValue('Design review – summary');
    await field.fill('Layout decision');
    await field.press('Enter');
    await expect(page.getByTestId('area-header')).toContainText('Layout decision');

    await page.getByRole('button', { name: 'Edit' }).click();
    const raw = page.getByRole('textbox', { name: 'Raw text' });
    await expect(raw).toHaveValue(/^---\ntitle: "Layout decision"/);
    await raw.fill('---\ntitle: "Layout decision"\n---\n\n# Changed');
    await page.getByRole('button', { name: 'Back' }).click();
    const dialog = page.getByRole('alertdialog');
    await expect(dialog).toContainText('Discard unsaved changes?');
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await expect(page.getByTestId('area-ulko')).toHaveAttribute('data-view', 'detail');
    await page.getByRole('button', { name: 'Save' }).click();
    await expect(page.getByTestId('ulko-document').getByRole('heading')).toHaveText('Changed');
    await page.getByRole('button', { name: 'Back' }).click();
    await expect(page.getByTestId('area-ulko')).toHaveAttribute('data-view', 'overview');
  });

  test('chat: an answer with its provenance, a proposal applied, a selection that allows no proposals', async ({ page, standin }) => {
    await openUlko(page, standin);
    const chat = page.getByTestId('ulko-chat');
    await page.getByRole('button', { name: 'Open Weekly sync' }).click();
    const box = chat.getByRole('textbox');
    await box.fill('What happened?');
    await box.press('Enter');
    const answer = chat.getByTestId('ulko-chat-message').nth(1);
    await expect(answer.locator('strong')).toHaveText('Summary');
    await expect(answer).toContainText('"Weekly sync"');
    await expect(answer.getByTestId('ulko-provenance')).toContainText('Local · Assistance · Full context');
    await expect(box).toHaveValue('');

    await box.fill('Please rename the first speaker');
    await box.press('Enter');
    const proposal = chat.getByTestId('ulko-proposal');
    await expect(proposal).toContainText('Rename speaker');
    await expect(proposal.getByTestId('ulko-proposal-summary')).toHaveText('Speaker 1 → Ben');
    await proposal.getByRole('button', { name: 'Apply' }).click();
    await expect(chat).toContainText('The proposed change was applied.');
    await expect(page.getByTestId('ulko-speaker')).toHaveText(['Ben', 'Anna', 'Ben']);

    await page.getByRole('button', { name: 'Back' }).click();
    await page.getByRole('button', { name: 'Select', exact: true }).click();
    await page.getByRole('button', { name: 'Select Weekly sync' }).click();
    await page.getByRole('button', { name: 'Select Design review' }).click();
    await expect(chat.getByRole('button', { name: 'Check speakers' })).toHaveAttribute('aria-disabled', 'true');
    await chat.getByRole('button', { name: 'Summarise' }).click();
    await expect(chat.getByTestId('ulko-chat-message').last()).toContainText('2 meetings');
    await expect(chat.getByTestId('ulko-chat-message').last()).toContainText('Partial context');
    await box.fill('rename someone');
    await box.press('Enter');
    await expect(chat.getByTestId('ulko-chat-message')).toHaveCount(9);
    await expect(chat.getByTestId('ulko-proposal')).toHaveCount(1);

    const requests = await (await fetch(`${standin.url}/_standin/ulko/requests`, { headers: { 'X-Qel-Token': standin.token } })).json();
    const chats = requests.requests.filter((r: { kind: string }) => r.kind === 'chat').map((r: { body: Record<string, unknown> }) => r.body);
    expect(chats[0]).toMatchObject({ message: 'What happened?', path: 'Inbox/2026-01-12 Weekly sync.md', paths: [], history: [] });
    expect(chats[0].output_mode).toBeUndefined();
    expect(chats[2]).toMatchObject({ path: null, paths: ['Inbox/2026-01-12 Weekly sync.md', 'Meetings/Design review.md'], output_mode: 'source_preserving' });
    expect(chats[2].message).toMatch(/^Summarise the selected meeting/);
    expect(chats[2].history).toHaveLength(5);
  });

  test.describe('when the assistant fails', () => {
    test.use({ scenario: 'ulko-chat-fail' });
    test('the question is taken back into the input and the provider failure shows', async ({ page, standin }) => {
      await openUlko(page, standin);
      await page.getByRole('button', { name: 'Open Weekly sync' }).click();
      const chat = page.getByTestId('ulko-chat');
      await chat.getByRole('textbox').fill('Anything?');
      await chat.getByRole('textbox').press('Enter');
      await expect(chat.getByRole('textbox')).toHaveValue('Anything?');
      await expect(chat.getByTestId('ulko-chat-message')).toHaveCount(0);
      await expect(chat.getByRole('alert').first()).toBeVisible();
    });
  });
});
