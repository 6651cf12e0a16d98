import { act, render, waitFor } from '@testing-library/react';
import { useAppearance, type AppearanceValue } from '../../lib/themes/appearanceContext';
import { BASE_TOKENS } from '../../lib/themes/registry';

const user: Record<string, unknown> = { id: 'user', edition: 'tovik', onboarded: true, allowed_views: ['chat'], product_name: 'Orvel' };
vi.mock('../../lib/auth/authContext', () => ({ useAuth: () => ({ user }) }));
const { AppearanceProvider, SCHEDULE_STORAGE_KEY } = await import('./AppearanceProvider');

interface Pending {
  path: string;
  body: unknown;
  resolve: (status: number, body: unknown) => void;
}

let pending: Pending[] = [];
const sel = (colour: string) => ({ visual_theme_id: 'companion-default', color_theme_id: colour });
const slots = (weekday: string, weekend: string, night: string) => ({
  version: 1,
  slots: { weekday_day: sel(weekday), weekend_day: sel(weekend), night: sel(night) },
});

function fetchStub(input: RequestInfo | URL, init?: RequestInit): Promise<Response> {
  const url = new URL(String(input));
  return new Promise((resolve) => {
    pending.push({
      path: url.pathname,
      body: init?.body ? JSON.parse(String(init.body)) : undefined,
      resolve: (status, body) => resolve(new Response(JSON.stringify(body), { status })),
    });
  });
}

async function answer(path: string, status: number, body: unknown) {
  await waitFor(() => expect(pending.some((p) => p.path === path)).toBe(true));
  const index = pending.findIndex((p) => p.path === path);
  const [request] = pending.splice(index, 1);
  await act(async () => request.resolve(status, body));
  return request;
}

let current: AppearanceValue;
function Probe() {
  current = useAppearance();
  return null;
}

beforeEach(() => {
  pending = [];
  user.edition = 'tovik';
  delete user.companion_id;
  window.localStorage.clear();
  vi.stubGlobal('fetch', vi.fn(fetchStub));
  // Monday noon: the weekday slot is active.
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(new Date(2026, 11, 14, 12, 0));
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

it('starts from the stored schedule, then takes the service schedule and applies the active colour', async () => {
  window.localStorage.setItem(SCHEDULE_STORAGE_KEY, JSON.stringify(slots('styx', 'qel', 'qel')));
  render(
    <AppearanceProvider>
      <Probe />
    </AppearanceProvider>,
  );
  expect(current.activeSlotId).toBe('weekday_day');
  expect(current.activeSelection.color_theme_id).toBe('styx');
  await answer('/settings', 200, { appearance_schedule: slots('kokytos', 'qel', 'qel') });
  expect(current.activeSelection.color_theme_id).toBe('kokytos');
  expect(document.documentElement.getAttribute('data-theme')).toBe('kokytos');
  expect(window.localStorage.getItem('qel-theme')).toBe('kokytos');
  expect(JSON.parse(window.localStorage.getItem(SCHEDULE_STORAGE_KEY)!).slots.weekday_day.color_theme_id).toBe('kokytos');
});

it('sends two quick slot changes in order and, when the second fails while shown, restores the first one’s result', async () => {
  render(
    <AppearanceProvider>
      <Probe />
    </AppearanceProvider>,
  );
  await answer('/settings', 200, { appearance_schedule: slots('qel', 'qel', 'qel') });

  let first!: Promise<void>;
  let second!: Promise<void>;
  act(() => {
    first = current.setActiveColorTheme('styx');
    second = current.setActiveColorTheme('tartaros');
  });
  expect(current.activeSelection.color_theme_id).toBe('tartaros');
  // Only the first request is on its way; the second waits for it.
  await waitFor(() => expect(pending.filter((p) => p.path === '/settings/appearance/slot')).toHaveLength(1));
  const one = await answer('/settings/appearance/slot', 200, { settings: { appearance_schedule: slots('styx', 'qel', 'qel') } });
  expect(one.body).toMatchObject({ slot_id: 'weekday_day', selection: { color_theme_id: 'styx' }, expected_companion_id: null });
  await first;
  expect(current.activeSelection.color_theme_id).toBe('tartaros');
  const two = await answer('/settings/appearance/slot', 500, { detail: 'nope' });
  expect(two.body).toMatchObject({ selection: { color_theme_id: 'tartaros' } });
  await expect(second).rejects.toThrow('POST /settings/appearance/slot failed: 500');
  expect(current.activeSelection.color_theme_id).toBe('styx');
  expect(current.error).toBe('POST /settings/appearance/slot failed: 500');
});

it('ignores a refresh answer that arrives after a newer save has begun', async () => {
  render(
    <AppearanceProvider>
      <Probe />
    </AppearanceProvider>,
  );
  await answer('/settings', 200, { appearance_schedule: slots('qel', 'qel', 'qel') });
  act(() => void current.refresh());
  await waitFor(() => expect(pending.some((p) => p.path === '/settings')).toBe(true));
  let saved!: Promise<void>;
  act(() => {
    saved = current.setActiveColorTheme('elysion');
  });
  await answer('/settings', 200, { appearance_schedule: slots('styx', 'styx', 'styx') });
  expect(current.activeSelection.color_theme_id).toBe('elysion');
  await answer('/settings/appearance/slot', 200, { settings: { appearance_schedule: slots('elysion', 'qel', 'qel') } });
  await saved;
  expect(current.activeSelection.color_theme_id).toBe('elysion');
});

it('reports a stored marker schedule that does not fit the outfits, and refuses marker saves without a companion', async () => {
  window.localStorage.setItem(SCHEDULE_STORAGE_KEY, JSON.stringify({ version: 2, manual_selection: sel('gone'), markers: [] }));
  render(
    <AppearanceProvider>
      <Probe />
    </AppearanceProvider>,
  );
  await waitFor(() => expect(current.error).toBe('appearance_schedule_invalid'));
  expect(pending.some((p) => p.path === '/settings')).toBe(false);
  await act(async () => {
    await expect(current.setMarkerSchedule({ version: 2, manual_selection: sel('qel'), markers: [] })).rejects.toThrow('companion_unavailable');
  });
  expect(current.error).toBe('companion_unavailable');
});

it('a failed refresh keeps the stored schedule and shows the failure', async () => {
  window.localStorage.setItem(SCHEDULE_STORAGE_KEY, JSON.stringify(slots('hesperos', 'qel', 'qel')));
  render(
    <AppearanceProvider>
      <Probe />
    </AppearanceProvider>,
  );
  await answer('/settings', 503, { detail: 'starting' });
  expect(current.error).toBe('GET /settings failed: 503');
  expect(current.activeSelection.color_theme_id).toBe('hesperos');
  expect(current.loading).toBe(false);
});

it('a refresh that brings a marker schedule not fitting the outfits reports it and keeps the shown schedule', async () => {
  window.localStorage.setItem(SCHEDULE_STORAGE_KEY, JSON.stringify(slots('hesperos', 'qel', 'qel')));
  render(
    <AppearanceProvider>
      <Probe />
    </AppearanceProvider>,
  );
  await answer('/settings', 200, { appearance_schedule: { version: 2, manual_selection: sel('gone'), markers: [] } });
  await waitFor(() => expect(current.error).toBe('appearance_schedule_invalid'));
  expect(current.schedule.version).toBe(1);
  expect(current.activeSelection.color_theme_id).toBe('hesperos');
});

it('outside a provider the hook says so', () => {
  const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
  expect(() => render(<Probe />)).toThrow('useAppearance must be used inside AppearanceProvider');
  spy.mockRestore();
});

describe('persona defaults', () => {
  const ID = '3f2b8c1e-5d4a-4b6c-9e7f-1a2b3c4d5e6f';
  const base = Object.fromEntries(BASE_TOKENS.map((n) => [n, '200 50% 50%']));
  const theme = (themeId: string) => ({
    id: `${ID}-${themeId}`,
    theme_id: themeId,
    label: themeId,
    mode: 'dark',
    swatch: ['#000000', '#111111', '#222222', '#333333'],
    theme_color: '#000000',
    tokens: base,
    assets: {
      'chat/neutral.webp': `orvel-companion://${ID}/themes/${themeId}/chat/neutral.webp`,
      'chibi/neutral.webp': `orvel-companion://${ID}/themes/${themeId}/chibi/neutral.webp`,
    },
    background_layers: [],
  });
  const catalogue = {
    companions: [
      {
        id: ID,
        status: 'available',
        name: 'Lumen',
        slot_defaults: { weekday_day: `${ID}-office`, weekend_day: `${ID}-standard`, night: `${ID}-standard` },
        themes: [theme('standard'), theme('office')],
      },
    ],
  };

  afterEach(() => {
    delete (window as { __ORVEL__?: unknown }).__ORVEL__;
  });

  async function start() {
    user.edition = 'alpha';
    render(
      <AppearanceProvider>
        <Probe />
      </AppearanceProvider>,
    );
    await answer('/api/companions', 200, catalogue);
    await answer('/settings', 200, { appearance_schedule: null });
  }

  it('saves the companion’s night outfit and colour as a marker schedule, without an optimistic change', async () => {
    await start();
    // The chat's presentation knows the same outfits.
    const presentation = await import('../../lib/companion/presentation');
    expect(presentation.visualThemesFor({ companionId: ID }).map((theme) => theme.id)).toEqual([`${ID}-standard`, `${ID}-office`]);
    let saving!: Promise<void>;
    act(() => {
      saving = current.setPersonaDefaults(ID);
    });
    const request = await answer('/settings/appearance/persona', 200, {
      settings: { appearance_schedule: { version: 2, manual_selection: { visual_theme_id: `${ID}-standard`, color_theme_id: `${ID}-standard` }, markers: [] } },
    });
    expect(request.body).toEqual({
      companion_id: ID,
      appearance_schedule: { version: 2, manual_selection: { visual_theme_id: `${ID}-standard`, color_theme_id: `${ID}-standard` }, markers: [] },
    });
    await saving;
  });

  it.each([
    ['a companion without outfits', 'a1b2c3d4-0000-4000-8000-000000000000', 'idle', 'companion_unavailable'],
    ['a Presence turn in progress', ID, 'active', 'companion_busy'],
    ['an uncertain Presence turn', ID, 'uncertain', 'companion_busy'],
  ])('refuses %s', async (_name, companion, state, code) => {
    (window as { __ORVEL__?: unknown }).__ORVEL__ = {
      invoke: async (command: string) => (command === 'presence_turn_status' ? { state } : null),
      listen: async () => () => {},
      emit: async () => null,
      emitTo: async () => null,
    };
    await start();
    await act(async () => {
      await expect(current.setPersonaDefaults(companion)).rejects.toThrow(code);
    });
    expect(current.error).toBe(code);
    expect(pending.some((p) => p.path === '/settings/appearance/persona')).toBe(false);
  });
});
