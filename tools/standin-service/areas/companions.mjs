// The companion catalogue read from the companion stores, the way the local service lists what the
// desktop application installed: the shipped store ($ORVEL_BUNDLED_COMPANIONS_DIR, else
// "bundled-companions" of the data root) and the user's imports below "companions" of the data root
// ($QEL_DATA_DIR). This is the default catalogue; a fixed one (defaults.mjs) takes its place when the
// switch names one.
//
// Switches (ORVEL_STANDIN_SCENARIO)
//   catalogue=store            (the default) GET /api/companions lists the installed companions of both
//                              stores, newest pointer per companion, the user's version winning when higher
// Test calls
//   POST /_standin/companions  {entry} adds a catalogue entry as if a store held it (browser tests
//                              whose fake native side "installs" a package)

import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { readJsonLimited } from '../limited-read.mjs';

const COMPANION_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const THEME_ID = /^[a-z0-9][a-z0-9_-]{0,63}$/;
const SLOTS = ['weekday_day', 'weekend_day', 'night'];

function readJson(path) {
  try {
    return readJsonLimited(path, { follow: false });
  } catch {
    return null;
  }
}

function compareVersions(a, b) {
  const parts = (v) =>
    String(v)
      .split(/[-+]/)[0]
      .split('.')
      .map((n) => Number(n) || 0);
  const [x, y] = [parts(a), parts(b)];
  for (let i = 0; i < 3; i += 1) if ((x[i] ?? 0) !== (y[i] ?? 0)) return (x[i] ?? 0) - (y[i] ?? 0);
  return 0;
}

// One catalogue entry from a store's current pointer and the extracted files it names.
function entryFrom(storeRoot, id, source, locale) {
  const dir = join(storeRoot, 'companions', id);
  const pointer = readJson(join(dir, 'current.json'));
  if (!pointer || pointer.schema_version !== 1 || pointer.companion_id !== id || typeof pointer.version !== 'string') return null;
  const files = pointer.files && typeof pointer.files === 'object' ? pointer.files : {};
  const extracted = join(dir, `version-${pointer.version}`, 'extracted');
  const meta = readJson(join(extracted, 'companion', 'meta.json'));
  if (!meta || typeof meta.name !== 'string') return null;
  const texts = meta.locales?.[locale] ?? meta.locales?.en ?? meta.locales?.de ?? {};
  const asset = (path) => `orvel-companion://${id}/${path}`;
  const themes = [];
  for (const path of Object.keys(files).sort()) {
    const match = /^themes\/([^/]+)\/theme\.json$/.exec(path);
    if (!match || !THEME_ID.test(match[1])) continue;
    const themeId = match[1];
    const record = readJson(join(extracted, path));
    if (!record) continue;
    themes.push({
      id: `${id}-${themeId}`,
      theme_id: themeId,
      label: record.labels?.[locale] ?? record.labels?.en ?? themeId,
      mode: record.mode,
      swatch: record.swatch,
      theme_color: record.theme_color,
      tokens: record.tokens,
      assets: {
        'chat/neutral.webp': asset(`themes/${themeId}/chat/neutral.webp`),
        'chibi/neutral.webp': asset(`themes/${themeId}/chibi/neutral.webp`),
      },
      background_layers: (record.background_layers ?? []).map((layer) => ({
        role: layer.role,
        asset: asset(layer.path),
        depth: layer.depth,
        blend_mode: layer.blend_mode,
        opacity: layer.opacity,
      })),
      stage: record.stage ?? { stance: 'standing' },
    });
  }
  if (themes.length === 0) return null;
  const fallback = (themes.find((theme) => theme.theme_id === 'standard') ?? themes[0]).id;
  return {
    id,
    status: 'available',
    name: meta.name,
    version: pointer.version,
    source,
    tagline: texts.tagline,
    voice_samples: Array.isArray(texts.voice_samples) ? texts.voice_samples : [],
    presentation_asset: asset('presentation/card.webp'),
    slot_defaults: Object.fromEntries(SLOTS.map((slot) => [slot, fallback])),
    themes,
  };
}

function storeEntries(storeRoot, source, locale) {
  let names;
  try {
    names = readdirSync(join(storeRoot, 'companions'));
  } catch {
    return [];
  }
  return names
    .filter((name) => COMPANION_ID.test(name))
    .map((name) => entryFrom(storeRoot, name, source, locale))
    .filter(Boolean);
}

// True when the catalogue comes from the stores: no fixed catalogue is named.
export function storeCatalogue(scenario) {
  const mode = scenario.get('catalogue');
  return mode === undefined || mode === 'store';
}

export function register(api) {
  const { route, send, scenario, readJsonBody, state, env } = api;
  if (!storeCatalogue(scenario)) return;
  state.companions = { added: [] };

  const listing = (locale) => {
    const root = env.QEL_DATA_DIR;
    const shippedRoot = env.ORVEL_BUNDLED_COMPANIONS_DIR || (root && join(root, 'bundled-companions'));
    const byId = new Map();
    if (shippedRoot) for (const entry of storeEntries(shippedRoot, 'bundled', locale)) byId.set(entry.id, entry);
    if (root) {
      for (const entry of storeEntries(root, 'imported', locale)) {
        const shipped = byId.get(entry.id);
        if (!shipped || compareVersions(entry.version, shipped.version) > 0) byId.set(entry.id, entry);
      }
    }
    for (const entry of state.companions.added) byId.set(entry.id, entry);
    return [...byId.values()];
  };
  // Other areas look companions up by id (a switch names the new companion): what the stores hold now.
  Object.defineProperty(state, 'catalogue', { get: () => listing('en') });

  route('GET', '/api/companions', (req, res, { url }) => {
    const locale = url.searchParams.get('locale') === 'de' ? 'de' : 'en';
    send(req, res, 200, { companions: listing(locale) });
  });

  route('POST', '/_standin/companions', async (req, res) => {
    const body = await readJsonBody(req);
    if (!body || typeof body.id !== 'string') return send(req, res, 422, { detail: 'entry_invalid' });
    state.companions.added = state.companions.added.filter((entry) => entry.id !== body.id).concat(body);
    send(req, res, 200, { ok: true });
  });
}
