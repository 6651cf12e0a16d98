import { applyColorTheme, crossFadeColorTheme, currentColorTheme, onColorThemeChange, persistColorTheme, resetAppliedTheme } from './apply';
import {
  BASE_TOKENS,
  colorThemeRegistry,
  companionColorChoices,
  companionColorFamily,
  companionColorForVariant,
  companionColorSlotDefaults,
  EXTENDED_TOKENS,
  isColorThemeId,
  registerCompanionColorThemes,
  validTokens,
  type CatalogueCompanion,
} from './registry';

const ID = '3f2b8c1e-5d4a-4b6c-9e7f-1a2b3c4d5e6f';
const base = Object.fromEntries(BASE_TOKENS.map((name) => [name, '250 40% 20%']));
base.primary = '250 70% 55%';
const theme = (themeId: string, mode = 'dark', tokens: Record<string, string> = base) => ({
  id: `${ID}-${themeId}`,
  theme_id: themeId,
  label: themeId[0].toUpperCase() + themeId.slice(1),
  mode,
  swatch: ['#000000', '#111111', '#222222', '#333333'],
  theme_color: '#000000',
  tokens,
});
const companion = (over: Partial<CatalogueCompanion> = {}): CatalogueCompanion => ({
  id: ID,
  status: 'available',
  name: 'Lumen',
  slot_defaults: { weekday_day: `${ID}-office`, weekend_day: `${ID}-standard`, night: `${ID}-standard` },
  themes: [theme('standard'), theme('office', 'light')],
  ...over,
});

afterEach(() => {
  registerCompanionColorThemes([]);
  resetAppliedTheme();
  document.documentElement.removeAttribute('style');
  for (const name of ['data-theme', 'data-theme-mode', 'data-companion-theme']) document.documentElement.removeAttribute(name);
});

describe('built-in registry', () => {
  it('holds the nine themes in order, without the retired families', () => {
    expect(colorThemeRegistry.map((t) => t.id)).toEqual(['qel', 'hemera', 'hesperos', 'elysion', 'leuke', 'tartaros', 'styx', 'kokytos', 'asphodelos']);
    for (const id of ['phlegethon', 'phoebe', 'hekate', 'acheron', 'dorune', 'daskor', 'ivrana']) expect(isColorThemeId(id)).toBe(false);
  });
});

describe('palette tokens', () => {
  const all = Object.fromEntries([...BASE_TOKENS, ...EXTENDED_TOKENS].map((name) => [name, '0 0% 0%']));
  const without = (name: string) => Object.fromEntries(Object.entries(all).filter(([key]) => key !== name));
  it.each([
    ['the 20 base tokens', base, true],
    ['all 33 tokens', all, true],
    ['21 entries', { ...base, gold: '1 1% 1%' }, false],
    ['33 entries with one base token swapped for an unknown name', { ...without('primary'), shine: '0 0% 0%' }, false],
    ['a hue of 360', { ...base, primary: '360 100% 100%' }, true],
    ['a hue of 361', { ...base, primary: '361 50% 50%' }, false],
    ['a saturation of 101', { ...base, primary: '10 101% 50%' }, false],
    ['four digits', { ...base, primary: '0100 50% 50%' }, false],
    ['commas', { ...base, primary: '10, 50%, 50%' }, false],
    ['a number instead of text', { ...base, primary: 10 }, false],
    ['a list', [], false],
  ])('%s → %s', (_name, tokens, expected) => {
    expect(validTokens(tokens)).toBe(expected);
  });
});

describe('companion colour themes', () => {
  it('registers a valid companion with its family and slot defaults', () => {
    registerCompanionColorThemes([companion()]);
    expect(isColorThemeId(`${ID}-standard`)).toBe(true);
    const entry = colorThemeRegistry.find((t) => t.id === `${ID}-office`)!;
    expect(entry).toMatchObject({ name: 'Office', subtitle: 'Lumen · Office', mode: 'light', persona: ID, variant: 'office', category: 'persona' });
    expect(companionColorFamily(ID)).toEqual({ standard: `${ID}-standard`, office: `${ID}-office`, cozy: `${ID}-standard` });
    expect(companionColorSlotDefaults(ID)).toEqual({ weekday_day: `${ID}-office`, weekend_day: `${ID}-standard`, night: `${ID}-standard` });
    expect(companionColorForVariant(ID, 'cozy')).toBe(`${ID}-standard`);
    expect(companionColorChoices(ID).map((t) => t.id)).toEqual([`${ID}-standard`, `${ID}-office`, 'leuke', 'tartaros']);
  });

  it.each([
    ['slot defaults naming a theme it does not ship', { slot_defaults: { weekday_day: `${ID}-gone`, weekend_day: `${ID}-standard`, night: `${ID}-standard` } }],
    [
      'no standard theme',
      { themes: [theme('office', 'light')], slot_defaults: { weekday_day: `${ID}-office`, weekend_day: `${ID}-office`, night: `${ID}-office` } },
    ],
    ['one theme with 21 tokens', { themes: [theme('standard'), theme('office', 'light', { ...base, gold: '1 1% 1%' })] }],
    ['a theme id that does not start with the companion id', { themes: [theme('standard'), { ...theme('office'), id: 'other-office' }] }],
    ['an id that is not a version 4 UUID', { id: 'lumen' }],
    ['a status other than available', { status: 'installing' }],
    ['no themes', { themes: [] }],
  ])('a companion with %s brings nothing', (_name, over) => {
    registerCompanionColorThemes([companion(over)]);
    expect(colorThemeRegistry.some((t) => t.persona === ID)).toBe(false);
    expect(companionColorFamily(ID)).toEqual({ standard: 'tartaros', office: 'tartaros', cozy: 'tartaros' });
    expect(companionColorSlotDefaults(ID)).toBeNull();
  });

  it('a new catalogue replaces the previous companion themes', () => {
    registerCompanionColorThemes([companion()]);
    registerCompanionColorThemes([]);
    expect(colorThemeRegistry).toHaveLength(9);
  });

  it('an unknown variant falls back to the default theme', () => {
    expect(companionColorForVariant(ID, 'beach')).toBe('qel');
  });
});

describe('applying', () => {
  const root = document.documentElement;

  it('a light companion theme sets the light shell base, its tokens and the aurora; a built-in theme clears them', () => {
    registerCompanionColorThemes([companion()]);
    applyColorTheme(`${ID}-office`);
    expect(root.getAttribute('data-theme')).toBe('leuke');
    expect(root.getAttribute('data-companion-theme')).toBe(`${ID}-office`);
    expect(root.getAttribute('data-theme-mode')).toBe('light');
    expect(root.style.getPropertyValue('--primary-glow')).toBe('250 40% 20%');
    expect(root.style.getPropertyValue('--aurora-h1')).toBe('250');
    // Saturation 70 × 0.6 = 42 for a light theme; no gold token, so hue 2 follows hue 1.
    expect(root.style.getPropertyValue('--aurora-sat')).toBe('42%');
    expect(root.style.getPropertyValue('--aurora-h2')).toBe('250');
    expect(root.style.getPropertyValue('--page-glow')).toContain('52% 88%');

    applyColorTheme('hemera');
    expect(root.getAttribute('data-theme')).toBe('hemera');
    expect(root.hasAttribute('data-companion-theme')).toBe(false);
    expect(root.style.getPropertyValue('--primary-glow')).toBe('');
    expect(root.style.getPropertyValue('--aurora-sat')).toBe('');
  });

  it.each([
    ['dark, saturation 95 → clamped to 80', 'dark', '10 95% 50%', '80%'],
    ['dark, saturation 5 → clamped to 10', 'dark', '10 5% 50%', '10%'],
    ['light, saturation 100 → 60', 'light', '10 100% 50%', '60%'],
    ['light, saturation 5 → 3 clamped to 8', 'light', '10 5% 50%', '8%'],
  ])('aurora saturation: %s', (_name, mode, primary, expected) => {
    registerCompanionColorThemes([
      companion({
        themes: [theme('standard', mode, { ...base, primary })],
        slot_defaults: { weekday_day: `${ID}-standard`, weekend_day: `${ID}-standard`, night: `${ID}-standard` },
      }),
    ]);
    applyColorTheme(`${ID}-standard`);
    expect(root.style.getPropertyValue('--aurora-sat')).toBe(expected);
  });

  it('"qel" removes data-theme; listeners hear only real changes; unknown ids are ignored', () => {
    const heard: string[] = [];
    const stop = onColorThemeChange((id) => heard.push(id));
    applyColorTheme('styx');
    applyColorTheme('styx');
    applyColorTheme('not-a-theme');
    applyColorTheme('qel');
    stop();
    expect(heard).toEqual(['styx', 'qel']);
    expect(root.hasAttribute('data-theme')).toBe(false);
    expect(currentColorTheme()).toBe('qel');
  });

  it('persists only registered themes with their mode', () => {
    window.localStorage.clear();
    persistColorTheme('nope');
    expect(window.localStorage.getItem('qel-theme')).toBeNull();
    persistColorTheme('elysion');
    expect(window.localStorage.getItem('qel-theme')).toBe('elysion');
    expect(window.localStorage.getItem('qel-theme-mode')).toBe('light');
  });

  it('cross-fades through the fade class for 500 ms when there are no view transitions', () => {
    vi.useFakeTimers();
    try {
      applyColorTheme('qel');
      crossFadeColorTheme('kokytos');
      expect(root.classList.contains('theme-xfade')).toBe(true);
      expect(root.getAttribute('data-theme')).toBe('kokytos');
      vi.advanceTimersByTime(499);
      expect(root.classList.contains('theme-xfade')).toBe(true);
      vi.advanceTimersByTime(1);
      expect(root.classList.contains('theme-xfade')).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });
});
