import type { Page } from '@playwright/test';
import { expect, test, type Standin } from './standin';

// Companions in the catalogue shape of the local service, with the themes a switch needs.
const LUMEN = '3f2b8c1e-5d4a-4b6c-9e7f-1a2b3c4d5e6f';
const NOVA = '7c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f';
// A 1x1 WebP.
const CARD = 'data:image/webp;base64,UklGRiIAAABXRUJQVlA4IBYAAAAwAQCdASoBAAEADsD+JaQAA3AAAAAA';

function tokens(hue: number) {
  const names = [
    'accent',
    'accent_foreground',
    'background',
    'border',
    'card',
    'card_foreground',
    'destructive',
    'destructive_foreground',
    'foreground',
    'input',
    'muted',
    'muted_foreground',
    'popover',
    'popover_foreground',
    'primary',
    'primary_foreground',
    'primary_glow',
    'ring',
    'secondary',
    'secondary_foreground',
  ];
  const light = (name: string) =>
    name.endsWith('foreground')
      ? 92
      : name.startsWith('primary') || name === 'ring' || name === 'destructive'
        ? 55
        : name === 'border' || name === 'input'
          ? 30
          : 14;
  return Object.fromEntries(names.map((name) => [name, `${hue} 30% ${light(name)}%`]));
}

function catalogueEntry(id: string, name: string, version: string, source: 'bundled' | 'imported', hue: number) {
  const theme = (themeId: string) => ({
    id: `${id}-${themeId}`,
    theme_id: themeId,
    label: themeId,
    mode: 'dark',
    swatch: ['#101020', '#202040', '#6d4ce0', '#d9a35b'],
    theme_color: '#101020',
    tokens: tokens(hue),
    assets: {
      'chat/neutral.webp': `orvel-companion://${id}/themes/${themeId}/chat/neutral.webp`,
      'chibi/neutral.webp': `orvel-companion://${id}/themes/${themeId}/chibi/neutral.webp`,
    },
    background_layers: [],
    stage: { stance: 'standing' },
  });
  return {
    id,
    status: 'available',
    name,
    version,
    source,
    tagline: `${name} keeps you company`,
    voice_samples: [`Hello, I am ${name}.`],
    slot_defaults: { weekday_day: `${id}-standard`, weekend_day: `${id}-cozy`, night: `${id}-standard` },
    themes: [theme('standard'), theme('cozy')],
  };
}

const NOVA_PREVIEW = {
  handle: 'preview-1-2-3',
  packageId: `studio.test.${NOVA}`,
  companionId: NOVA,
  version: '1.2.0',
  archiveBytes: 3 * 1_048_576,
  upgradeFromVersion: null,
  publisherName: 'Studio Test',
  name: 'Nova',
  temperamentDefault: 'bright',
  defaultThemeId: 'standard',
  themes: ['standard', 'cozy'],
  slotDefaults: { night: 'standard', weekday_day: 'standard', weekend_day: 'cozy' },
  locales: { de: { tagline: 'Hell und wach', voiceSamples: [] }, en: { tagline: 'Bright and awake', voiceSamples: [] } },
  cardDataUrl: CARD,
};

interface Script {
  // Answers of the pick command in turn: a preview, null (cancelled) or {reject: code}.
  picks: unknown[];
  confirm: unknown;
  installEntry?: unknown;
  // The companions whose installation the native side finds damaged; a confirmed import or a
  // removal repairs them.
  damaged?: string[];
}

// The desktop shell's bridge with the import commands; a confirmed import puts the companion into the
// stand-in's catalogue as the installer puts it into the store.
async function installShell(page: Page, standin: Standin, script: Script) {
  await page.addInitScript(
    ({ handle, url, script }) => {
      type Listener = (event: { event: string; payload: unknown }) => void;
      const listeners = new Map<string, Set<Listener>>();
      const calls: Array<[string, unknown]> = [];
      let turn: Record<string, unknown> = { state: 'idle', generation: 0 };
      const answer = (value: unknown) => {
        if (value && typeof value === 'object' && 'reject' in value) return Promise.reject((value as { reject: string }).reject);
        return Promise.resolve(value);
      };
      const commands: Record<string, (args: Record<string, unknown>) => unknown> = {
        orvel_sidecar_info: () => handle,
        app_lock_status: () => ({ supported: false, enabled: false, locked: false, autoLockMinutes: 5 }),
        presence_turn_status: () => turn,
        orvel_pick_companion: () => answer(script.picks.length > 1 ? script.picks.shift() : script.picks[0]),
        orvel_confirm_companion_import: async () => {
          if (script.installEntry) {
            await fetch(`${url}/_standin/companions`, {
              method: 'POST',
              headers: { 'Content-Type': 'application/json', 'X-Qel-Token': handle.token },
              body: JSON.stringify(script.installEntry),
            });
          }
          script.damaged = [];
          return answer(script.confirm);
        },
        orvel_discard_companion_preview: () => null,
        orvel_damaged_companions: () => script.damaged ?? [],
        orvel_remove_damaged_companion: (args) => {
          script.damaged = (script.damaged ?? []).filter((id) => id !== args.companionId);
          return null;
        },
      };
      const w = window as unknown as Record<string, unknown>;
      w.__QEL_SIDECAR__ = handle;
      w.__fakeShell = {
        calls,
        setTurn(next: Record<string, unknown>) {
          turn = next;
          listeners.get('presence://turn-status-changed')?.forEach((l) => l({ event: 'presence://turn-status-changed', payload: next }));
        },
      };
      w.__ORVEL__ = {
        invoke: async (command: string, args: Record<string, unknown> = {}) => {
          calls.push([command, args]);
          const run = commands[command];
          return run ? run(args) : null;
        },
        listen: async (event: string, handler: Listener) => {
          if (!listeners.has(event)) listeners.set(event, new Set());
          listeners.get(event)!.add(handler);
          return () => listeners.get(event)?.delete(handler);
        },
        emit: async () => undefined,
        emitTo: async () => undefined,
      };
    },
    { handle: { port: standin.port, token: standin.token }, url: standin.url, script },
  );
}

async function seed(page: Page, standin: Standin, entry: unknown) {
  const answer = await page.request.post(`${standin.url}/_standin/companions`, { data: entry, headers: { 'X-Qel-Token': standin.token } });
  expect(answer.ok()).toBe(true);
}

async function openSection(page: Page) {
  await page.goto('/app');
  await expect(page.getByTestId('shell-root')).toBeVisible();
  await page.getByTestId('navigation-rail').locator('button[data-area="settings"]').click();
  await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: 'Companion' }).click();
  const section = page.getByRole('region', { name: 'Companion' });
  await expect(section).toBeVisible();
  return section;
}

async function commandCalls(page: Page, name: string) {
  return page.evaluate(
    (wanted) => (window as unknown as { __fakeShell: { calls: Array<[string, unknown]> } }).__fakeShell.calls.filter(([c]) => c === wanted).map(([, a]) => a),
    name,
  );
}

test.describe('companion section inside the desktop shell', () => {
  test.use({
    scenario: 'catalogue=store',
    standinEnv: { ORVEL_STANDIN_USER: JSON.stringify({ companion_id: LUMEN, persona_name: 'Lumen' }) },
    viewport: { width: 1280, height: 900 },
  });

  test('pick, preview, confirm: the new companion is listed and chosen, and the palette switches back', async ({ page, standin }) => {
    await seed(page, standin, catalogueEntry(LUMEN, 'Lumen', '1.0.0', 'bundled', 250));
    await installShell(page, standin, {
      picks: [NOVA_PREVIEW],
      confirm: { packageId: NOVA_PREVIEW.packageId, companionId: NOVA, version: '1.2.0', alreadyInstalled: false },
      installEntry: catalogueEntry(NOVA, 'Nova', '1.2.0', 'imported', 20),
    });
    const section = await openSection(page);
    const lumen = section.getByRole('button', { name: 'Select Lumen as Companion' });
    await expect(lumen).toHaveAttribute('aria-pressed', 'true');
    await expect(lumen).toContainText('With Orvel · 1.0.0');
    await expect(lumen).toContainText('„Hello, I am Lumen."');
    await expect(lumen).toContainText('2 themes');

    await section.getByRole('button', { name: 'Import Companion…' }).click();
    const dialog = page.getByRole('dialog', { name: 'Import Companion' });
    await expect(dialog).toBeVisible();
    await expect(dialog).toContainText('Nova will be added.');
    await expect(dialog).toContainText('Bright and awake');
    await expect(dialog).toContainText('By Studio Test · Version 1.2.0 · 2 outfits · 3 MB');
    await expect(dialog.getByTestId('companion-preview-card')).toHaveAttribute('src', CARD);
    await dialog.getByRole('button', { name: 'Import', exact: true }).click();

    await expect(dialog).toHaveCount(0);
    await expect(section.getByTestId('companion-import-success')).toContainText('Nova was imported.');
    expect(await commandCalls(page, 'orvel_confirm_companion_import')).toEqual([{ previewHandle: 'preview-1-2-3' }]);
    expect(await commandCalls(page, 'orvel_discard_companion_preview')).toEqual([]);
    const nova = section.getByRole('button', { name: 'Select Nova as Companion' });
    await expect(nova).toContainText('Imported · 1.2.0');

    // "Switch now" asks no question.
    await section.getByRole('button', { name: 'Switch now' }).click();
    await expect(nova).toHaveAttribute('aria-pressed', 'true');
    await expect(lumen).toHaveAttribute('aria-pressed', 'false');
    const saves = await (await page.request.get(`${standin.url}/_standin/appearance-requests`)).json();
    expect(JSON.stringify(saves)).toContain(NOVA);

    // The palette offers the other companion; choosing it switches back.
    await page.keyboard.press('Control+k');
    const palette = page.getByTestId('command-palette');
    const group = palette.getByRole('group', { name: 'Companions' });
    await expect(group.getByRole('option', { name: 'Switch to Lumen' })).toBeVisible();
    await expect(group.getByRole('option', { name: 'Switch to Nova' })).toHaveCount(0);
    await group.getByRole('option', { name: 'Switch to Lumen' }).click();
    await expect(palette).toHaveCount(0);
    await expect(lumen).toHaveAttribute('aria-pressed', 'true');

    // A click on an entry asks first; "Cancel" changes nothing.
    await nova.click();
    const question = page.getByRole('alertdialog');
    await expect(question).toContainText('Switch to Nova? Conversation, memory and appearance will change to Nova.');
    await question.getByRole('button', { name: 'Cancel' }).click();
    await expect(lumen).toHaveAttribute('aria-pressed', 'true');
    await page.screenshot({ path: test.info().outputPath('companion-section.png') });
  });

  test('cancel discards the staged preview; an installed version offers only Close; a running turn blocks switching only', async ({ page, standin }) => {
    await seed(page, standin, catalogueEntry(LUMEN, 'Lumen', '1.0.0', 'bundled', 250));
    await seed(page, standin, catalogueEntry(NOVA, 'Nova', '1.2.0', 'imported', 20));
    await installShell(page, standin, { picks: [null, NOVA_PREVIEW, { ...NOVA_PREVIEW, handle: 'preview-2' }], confirm: null });
    const section = await openSection(page);
    const importButton = section.getByRole('button', { name: 'Import Companion…' });

    // A cancelled file dialog is no error.
    await importButton.click();
    await expect(importButton).toBeFocused();
    await expect(section.getByRole('alert')).toHaveCount(0);

    // Nova is installed in the same version: the only way out is Close, which discards.
    await importButton.click();
    const dialog = page.getByRole('dialog', { name: 'Import Companion' });
    await expect(dialog).toContainText('Nova is already installed.');
    await expect(dialog.getByRole('button')).toHaveText(['Close']);
    await dialog.getByRole('button', { name: 'Close' }).click();
    await expect(dialog).toHaveCount(0);
    await expect(importButton).toBeFocused();
    expect(await commandCalls(page, 'orvel_discard_companion_preview')).toEqual([{ previewHandle: 'preview-1-2-3' }]);

    // Escape closes the preview the same way.
    await importButton.click();
    await expect(dialog).toBeVisible();
    await page.keyboard.press('Escape');
    await expect(dialog).toHaveCount(0);
    expect(await commandCalls(page, 'orvel_discard_companion_preview')).toEqual([{ previewHandle: 'preview-1-2-3' }, { previewHandle: 'preview-2' }]);

    await page.evaluate(() =>
      (window as unknown as { __fakeShell: { setTurn: (t: unknown) => void } }).__fakeShell.setTurn({
        state: 'active',
        generation: 1,
        owner: 'main',
        turnId: 't1',
        baseRevision: 0,
      }),
    );
    await expect(section).toContainText('The Companion cannot be changed while a Presence turn is running');
    await expect(section.getByRole('button', { name: 'Select Nova as Companion' })).toBeDisabled();
    await expect(importButton).toBeEnabled();
  });

  test('failures show their own text: a bad signature when picking, a used-up handle when confirming', async ({ page, standin }) => {
    await seed(page, standin, catalogueEntry(LUMEN, 'Lumen', '1.0.0', 'bundled', 250));
    await installShell(page, standin, { picks: [{ reject: 'PACKAGE_INVALID_SIGNATURE' }, NOVA_PREVIEW], confirm: { reject: 'COMPANION_PREVIEW_NOT_FOUND' } });
    const section = await openSection(page);
    await section.getByRole('button', { name: 'Import Companion…' }).click();
    const alert = section.getByRole('alert');
    await expect(alert).toContainText('Companion import failed');
    await expect(alert).toContainText('Signature verification failed.');
    await expect(alert.getByRole('heading', { name: 'Companion import failed' })).toBeFocused();

    await alert.getByRole('button', { name: 'Choose another file' }).click();
    const dialog = page.getByRole('dialog', { name: 'Import Companion' });
    await dialog.getByRole('button', { name: 'Import', exact: true }).click();
    await expect(section.getByRole('alert')).toContainText('Installation could not be completed.');
    // The staged file is thrown away after a failed confirmation.
    expect(await commandCalls(page, 'orvel_discard_companion_preview')).toEqual([{ previewHandle: 'preview-1-2-3' }]);
  });

  test('a damaged import says so and offers to import it again or remove it', async ({ page, standin }) => {
    await seed(page, standin, catalogueEntry(LUMEN, 'Lumen', '1.0.0', 'bundled', 250));
    await seed(page, standin, catalogueEntry(NOVA, 'Nova', '1.2.0', 'imported', 20));
    await installShell(page, standin, {
      picks: [NOVA_PREVIEW],
      confirm: { packageId: NOVA_PREVIEW.packageId, companionId: NOVA, version: '1.2.0', alreadyInstalled: false },
      damaged: [NOVA],
    });
    const section = await openSection(page);
    const notice = section.getByTestId('companion-damaged');
    await expect(notice).toContainText('Nova is damaged and cannot be used. Remove it or import its package again.');
    const nova = section.getByRole('button', { name: 'Select Nova as Companion' });
    await expect(nova).toContainText('Damaged');
    await expect(nova).toBeDisabled();

    // Importing its package again replaces the damaged installation, even in the same version.
    await notice.getByRole('button', { name: 'Import again…' }).click();
    const dialog = page.getByRole('dialog', { name: 'Import Companion' });
    await expect(dialog).toContainText('Nova is damaged and will be replaced by this package.');
    await dialog.getByRole('button', { name: 'Import', exact: true }).click();
    await expect(section.getByTestId('companion-import-success')).toContainText('Nova was imported.');
    await expect(notice).toHaveCount(0);
    await expect(nova).toBeEnabled();
  });

  test('a damaged import is removed after a question', async ({ page, standin }) => {
    await seed(page, standin, catalogueEntry(LUMEN, 'Lumen', '1.0.0', 'bundled', 250));
    const lost = '5b0e6c1a-8d2f-4e3a-9b7c-2d4e6f8a0b1c';
    await installShell(page, standin, { picks: [null], confirm: null, damaged: [lost] });
    const section = await openSection(page);
    // Not listed by the service at all: named by its identifier.
    const notice = section.getByTestId('companion-damaged');
    await expect(notice).toContainText(`${lost} is damaged and cannot be used.`);
    await notice.getByRole('button', { name: 'Remove' }).click();
    const question = page.getByRole('alertdialog');
    await expect(question).toContainText(`Remove ${lost}? Its damaged installation will be deleted.`);
    await question.getByRole('button', { name: 'Remove' }).click();
    await expect(notice).toHaveCount(0);
    expect(await commandCalls(page, 'orvel_remove_damaged_companion')).toEqual([{ companionId: lost }]);
  });
});

test.describe('in a plain browser', () => {
  test.use({ scenario: 'catalogue=store' });

  test('the list loads without pictures, import or catalogue link', async ({ page, standin }) => {
    await seed(page, standin, {
      ...catalogueEntry(LUMEN, 'Lumen', '1.0.0', 'bundled', 250),
      presentation_asset: `orvel-companion://${LUMEN}/presentation/card.webp`,
    });
    await page.addInitScript((url) => window.localStorage.setItem('qel_backend_url', url), standin.url);
    const section = await openSection(page);
    await expect(section.getByRole('button', { name: 'Select Lumen as Companion' })).toBeVisible();
    await expect(section.getByTestId('companion-portrait')).toHaveCount(0);
    await expect(section.getByRole('button', { name: 'Import Companion…' })).toHaveCount(0);
    await expect(section.getByRole('link')).toHaveCount(0);
  });
});
