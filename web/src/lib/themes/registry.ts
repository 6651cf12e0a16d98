// Colour themes: the built-in registry and the colour themes that installed companions bring.

export type ThemeMode = 'dark' | 'light';
export type ThemeCategory = 'persona' | 'backup' | 'legacy';

export interface ColorTheme {
  id: string;
  name: string;
  subtitle: string;
  mode: ThemeMode;
  swatch: [string, string, string, string];
  themeColor: string;
  persona: string | null;
  variant: string | null;
  category: ThemeCategory;
}

type Entry = [string, string, string, ThemeMode, string, string, string | null, string | null, ThemeCategory];

const SOURCE: Entry[] = [
  ['qel', 'Companion', 'Companion · Standard · tiefe violette Nacht', 'dark', '#0b0f1c #141a2e #7c3aed #d4a574', '#0a0e1a', 'qel', 'standard', 'persona'],
  [
    'hemera',
    'Hemera',
    'Companion · Office · Taubengrau, gedämpftes Violett und Messing',
    'light',
    '#f4f2f8 #f1eef6 #5e4785 #8e6d29',
    '#f1eff6',
    'qel',
    'office',
    'persona',
  ],
  [
    'hesperos',
    'Hesperos',
    'Companion · Cozy · Aubergine, Pflaumenrosé und Bernstein',
    'dark',
    '#150f12 #1e151a #9b4b73 #df9e49',
    '#120d0f',
    'qel',
    'cozy',
    'persona',
  ],
  ['phlegethon', 'Phlegethon', 'Ivrana · Standard', 'dark', '#120707 #1c0d0d #c2410c #f59e0b', '#120707', 'ivrana', 'standard', 'persona'],
  ['phoebe', 'Phoebe', 'Ivrana · Office', 'dark', '#0b0f1a #121a2b #6d8dd8 #c9b37e', '#0b0f1a', 'ivrana', 'office', 'persona'],
  ['hekate', 'Hekate', 'Ivrana · Cozy', 'dark', '#1a0f13 #24141a #b4477a #e0a96d', '#1a0f13', 'ivrana', 'cozy', 'persona'],
  ['acheron', 'Acheron', 'Daskor · Standard', 'dark', '#0f0a06 #1a120b #b7791f #e7c17a', '#0f0a06', 'daskor', 'standard', 'persona'],
  ['dorune', 'Dorune', 'Daskor · Office', 'light', '#fbf9f4 #ffffff #7a5a2f #b08a4a', '#fbf9f4', 'daskor', 'office', 'persona'],
  ['daskor', 'Daskor', 'Daskor · Cozy', 'dark', '#150f08 #20170d #c06a2b #e6b06a', '#150f08', 'daskor', 'cozy', 'persona'],
  ['elysion', 'Elysion', 'Backup · heller Tag mit kräftigem Kontrast', 'light', '#eef2f8 #ffffff #3d3ad6 #c4811e', '#eef2f8', null, null, 'backup'],
  ['leuke', 'Leuke', 'Backup · neutrales Hellgrau, kontraststark', 'light', '#f6f7f9 #ffffff #2b303a #836b4a', '#f6f7f9', null, null, 'backup'],
  ['tartaros', 'Tartaros', 'Backup · ultra-dunkles Anthrazit', 'dark', '#0a0b0d #111317 #9aa0ad #a8a08c', '#0a0b0d', null, null, 'backup'],
  ['styx', 'Styx', 'Backup · Schwarzwasser und Jade', 'dark', '#0a1416 #0f2123 #1cb696 #5fd0b8', '#08191b', null, null, 'backup'],
  ['kokytos', 'Kokytos', 'Backup · gefrorenes Eis-Cyan', 'dark', '#0c151c #122230 #34c4e3 #9fdff0', '#091118', null, null, 'backup'],
  ['asphodelos', 'Asphodelos', 'Legacy · warmes Elfenbein und gedämpftes Lila', 'light', '#f9f7f2 #fffefb #915ca3 #b3914f', '#f9f7f2', null, null, 'legacy'],
  ['ivrana', 'Ivrana', 'Legacy · Ivrana', 'dark', '#0b0f1a #121a2b #8b5cf6 #d4a574', '#0b0f1a', null, null, 'legacy'],
];

// The two retired persona families and their legacy theme stay known only to the pre-paint table
// and the style sheet.
const RETIRED = new Set(['phlegethon', 'phoebe', 'hekate', 'acheron', 'dorune', 'daskor', 'ivrana']);

function toTheme([id, name, subtitle, mode, swatch, themeColor, persona, variant, category]: Entry): ColorTheme {
  return { id, name, subtitle, mode, swatch: swatch.split(' ') as ColorTheme['swatch'], themeColor, persona, variant, category };
}

const BUILT_IN: readonly ColorTheme[] = SOURCE.filter(([id]) => !RETIRED.has(id)).map(toTheme);

/** The ordered registry: the built-in themes, then the registered companion themes. */
export const colorThemeRegistry: ColorTheme[] = [...BUILT_IN];

const companionTokens = new Map<string, Record<string, string>>();
const families = new Map<string, Map<string, string>>();
const slotDefaults = new Map<string, SlotIds>();

export interface SlotIds {
  weekday_day: string;
  weekend_day: string;
  night: string;
}

export function isColorThemeId(value: unknown): value is string {
  return typeof value === 'string' && colorThemeRegistry.some((theme) => theme.id === value);
}

export function colorThemeById(id: string): ColorTheme | undefined {
  return colorThemeRegistry.find((theme) => theme.id === id);
}

export function companionThemeTokens(id: string): Record<string, string> | undefined {
  return companionTokens.get(id);
}

export const BASE_TOKENS = [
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
] as const;

export const EXTENDED_TOKENS = [
  'surface',
  'surface_elevated',
  'gold',
  'silver',
  'sidebar_background',
  'sidebar_foreground',
  'sidebar_primary',
  'sidebar_primary_foreground',
  'sidebar_accent',
  'sidebar_accent_foreground',
  'sidebar_border',
  'sidebar_ring',
  'editor_bg',
] as const;

export const ALL_TOKENS: readonly string[] = [...BASE_TOKENS, ...EXTENDED_TOKENS];

const HSL_TRIPLE = /^(\d{1,3}) (\d{1,3})% (\d{1,3})%$/;
const HEX_COLOUR = /^#[0-9a-fA-F]{6}$/;
const COMPANION_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

export function isHslTriple(value: unknown): value is string {
  if (typeof value !== 'string') return false;
  const m = HSL_TRIPLE.exec(value);
  return m !== null && Number(m[1]) <= 360 && Number(m[2]) <= 100 && Number(m[3]) <= 100;
}

/** Exactly the 20 base tokens, or those and the 13 extended ones, each an HSL triple. */
export function validTokens(tokens: unknown): tokens is Record<string, string> {
  if (!tokens || typeof tokens !== 'object' || Array.isArray(tokens)) return false;
  const keys = Object.keys(tokens);
  const expected = keys.length === BASE_TOKENS.length ? BASE_TOKENS : keys.length === ALL_TOKENS.length ? ALL_TOKENS : null;
  if (!expected) return false;
  const record = tokens as Record<string, unknown>;
  return expected.every((name) => Object.prototype.hasOwnProperty.call(record, name) && isHslTriple(record[name]));
}

export interface CatalogueTheme {
  id?: unknown;
  theme_id?: unknown;
  label?: unknown;
  mode?: unknown;
  swatch?: unknown;
  theme_color?: unknown;
  tokens?: unknown;
}

export interface CatalogueCompanion {
  id?: unknown;
  status?: unknown;
  name?: unknown;
  slot_defaults?: unknown;
  themes?: unknown;
}

function validTheme(companionId: string, theme: CatalogueTheme): boolean {
  return (
    typeof theme.theme_id === 'string' &&
    theme.id === `${companionId}-${theme.theme_id}` &&
    (theme.mode === 'dark' || theme.mode === 'light') &&
    Array.isArray(theme.swatch) &&
    theme.swatch.length === 4 &&
    theme.swatch.every((c) => typeof c === 'string' && HEX_COLOUR.test(c)) &&
    typeof theme.theme_color === 'string' &&
    HEX_COLOUR.test(theme.theme_color) &&
    validTokens(theme.tokens)
  );
}

function slotIds(value: unknown, known: readonly string[]): SlotIds | null {
  if (!value || typeof value !== 'object') return null;
  const record = value as Record<string, unknown>;
  const ids = [record.weekday_day, record.weekend_day, record.night];
  if (!ids.every((id) => typeof id === 'string' && known.includes(id))) return null;
  return { weekday_day: ids[0] as string, weekend_day: ids[1] as string, night: ids[2] as string };
}

/** Rebuilds the companion part of the registry from the catalogue; a companion breaking any rule brings nothing. */
export function registerCompanionColorThemes(companions: readonly CatalogueCompanion[]): void {
  for (let i = colorThemeRegistry.length - 1; i >= 0; i -= 1) {
    if (companionTokens.has(colorThemeRegistry[i].id)) colorThemeRegistry.splice(i, 1);
  }
  companionTokens.clear();
  families.clear();
  slotDefaults.clear();
  for (const companion of companions) {
    if (companion.status !== 'available' || typeof companion.id !== 'string' || !COMPANION_ID.test(companion.id)) continue;
    const id = companion.id;
    const themes = Array.isArray(companion.themes) ? (companion.themes as CatalogueTheme[]) : [];
    if (themes.length === 0 || !themes.every((theme) => theme && typeof theme === 'object' && validTheme(id, theme))) continue;
    if (!themes.some((theme) => theme.theme_id === 'standard')) continue;
    const defaults = slotIds(
      companion.slot_defaults,
      themes.map((theme) => theme.id as string),
    );
    if (!defaults) continue;
    const name = typeof companion.name === 'string' ? companion.name : '';
    const family = new Map<string, string>();
    for (const theme of themes) {
      const label = typeof theme.label === 'string' ? theme.label : String(theme.theme_id);
      colorThemeRegistry.push({
        id: theme.id as string,
        name: label,
        subtitle: `${name} · ${label}`,
        mode: theme.mode as ThemeMode,
        swatch: theme.swatch as ColorTheme['swatch'],
        themeColor: theme.theme_color as string,
        persona: id,
        variant: theme.theme_id as string,
        category: 'persona',
      });
      companionTokens.set(theme.id as string, theme.tokens as Record<string, string>);
      family.set(theme.theme_id as string, theme.id as string);
    }
    families.set(id, family);
    slotDefaults.set(id, defaults);
  }
}

const BUILT_IN_FAMILY: Record<string, { standard: string; office: string; cozy: string }> = {
  qel: { standard: 'tartaros', office: 'tartaros', cozy: 'tartaros' },
};

export function companionColorFamily(companionId: string): { standard: string; office: string; cozy: string } {
  const family = families.get(companionId);
  if (!family || family.size === 0) return BUILT_IN_FAMILY[companionId] ?? { standard: 'tartaros', office: 'tartaros', cozy: 'tartaros' };
  const standard = family.get('standard') ?? family.values().next().value ?? 'tartaros';
  return { standard, office: family.get('office') ?? standard, cozy: family.get('cozy') ?? standard };
}

export function companionColorSlotDefaults(companionId: string): SlotIds | null {
  return slotDefaults.get(companionId) ?? null;
}

export function companionColorForVariant(companionId: string, variant: string): string {
  const family = companionColorFamily(companionId);
  if (variant === 'standard' || variant === 'office' || variant === 'cozy') return family[variant];
  return 'qel';
}

export function companionColorChoices(companionId: string): ColorTheme[] {
  const own = colorThemeRegistry.filter((theme) => theme.persona === companionId && companionTokens.has(theme.id));
  const backups = ['leuke', 'tartaros'].map((id) => colorThemeById(id)).filter((theme): theme is ColorTheme => theme !== undefined);
  return [...own, ...backups];
}

const TRANSLATED_SUBTITLES = new Set(['elysion', 'leuke', 'tartaros', 'styx', 'kokytos']);

export function colorThemeSubtitle(theme: ColorTheme, translate: (key: string) => string): string {
  return TRANSLATED_SUBTITLES.has(theme.id) ? translate(`settings.personal.appearance.themeSubtitles.${theme.id}`) : theme.subtitle;
}
