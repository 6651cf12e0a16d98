// Answers that no area's own module gives: a fixed companion catalogue, the companion's state and the
// system log. They are fallbacks, so a route that an area's own module registers wins.
//
// Switches (ORVEL_STANDIN_SCENARIO)
//   mood=NAME                  GET /api/companion/state answers that mood (default "content")
//   return-greeting            GET /api/companion/state says the companion may greet the returning user
//   catalogue=FILE             GET /api/companions answers the JSON file's {companions: [...]} instead of
//                              the installed companions (companions.mjs); catalogue=none answers none;
//                              catalogue=sample answers one built-in companion (id SAMPLE_COMPANION_ID)
//                              with the outfits and colour themes standard, office and cozy;
//                              catalogue=pair adds a second one, Mira (id SECOND_COMPANION_ID)

import { readJsonLimited } from '../limited-read.mjs';
import { storeCatalogue } from './companions.mjs';

export const SAMPLE_COMPANION_ID = '3f2b8c1e-5d4a-4b6c-9e7f-1a2b3c4d5e6f';
export const SECOND_COMPANION_ID = 'a7c4e2d1-9b3f-4e6a-8c5d-2f1e0b9a8c7d';

function tokens(hue, light) {
  const bg = light ? `${hue} 20% 96%` : `${hue} 30% 8%`;
  const fg = light ? `${hue} 25% 12%` : `${hue} 15% 90%`;
  const surface = light ? `${hue} 20% 100%` : `${hue} 28% 12%`;
  return {
    accent: surface,
    accent_foreground: fg,
    background: bg,
    border: light ? `${hue} 15% 85%` : `${hue} 20% 22%`,
    card: surface,
    card_foreground: fg,
    destructive: '0 70% 50%',
    destructive_foreground: '0 0% 100%',
    foreground: fg,
    input: light ? `${hue} 15% 80%` : `${hue} 20% 25%`,
    muted: surface,
    muted_foreground: light ? `${hue} 10% 40%` : `${hue} 10% 65%`,
    popover: surface,
    popover_foreground: fg,
    primary: `${hue} 70% 55%`,
    primary_foreground: '0 0% 100%',
    primary_glow: `${hue} 70% 65%`,
    ring: `${hue} 70% 55%`,
    secondary: surface,
    secondary_foreground: fg,
  };
}

function sampleCompanion(id = SAMPLE_COMPANION_ID, name = 'Lumen') {
  const theme = (themeId, label, mode, hue, swatch) => ({
    id: `${id}-${themeId}`,
    theme_id: themeId,
    label,
    mode,
    swatch,
    theme_color: swatch[0],
    tokens: tokens(hue, mode === 'light'),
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
    slot_defaults: { weekday_day: `${id}-office`, weekend_day: `${id}-cozy`, night: `${id}-standard` },
    themes: [
      theme('standard', 'Standard', 'dark', 250, ['#0d0b1a', '#161329', '#6d4ce0', '#d9a35b']),
      theme('office', 'Office', 'light', 210, ['#f2f5f9', '#ffffff', '#2f6fd6', '#9a7b3c']),
      theme('cozy', 'Cozy', 'dark', 20, ['#1a0f0b', '#241712', '#d4703a', '#e8b870']),
    ],
  };
}

export function register(api) {
  const { fallback, send, scenario, state } = api;

  // A fixed catalogue when the switch names one; otherwise companions.mjs lists the stores.
  if (!storeCatalogue(scenario)) {
    let catalogue = [];
    const file = scenario.get('catalogue');
    if (file === 'sample') catalogue = [sampleCompanion()];
    else if (file === 'pair') catalogue = [sampleCompanion(), sampleCompanion(SECOND_COMPANION_ID, 'Mira')];
    else if (typeof file === 'string' && file !== 'none') {
      try {
        catalogue = readJsonLimited(file).companions ?? [];
      } catch (error) {
        api.log(`catalogue file unreadable: ${error.message}`);
      }
    }
    state.catalogue = catalogue;
    fallback('GET', '/api/companions', (req, res) => send(req, res, 200, { companions: catalogue }));
  }
  fallback('GET', '/api/companion/state', (req, res) =>
    send(req, res, 200, {
      mood: typeof scenario.get('mood') === 'string' ? scenario.get('mood') : 'content',
      intensity: 0.6,
      note: '',
      companion_id: api.user.companion_id ?? null,
      persona_name: api.user.persona_name ?? null,
      return_greeting_eligible: scenario.has('return-greeting'),
    }),
  );

  // Entries of the system log (GET /api/history with a tag).
  state.taggedHistory = {
    SYSTEM: [{ id: 1, timestamp: '2026-12-01T08:00:00Z', content: 'Service started', context_tag: 'SYSTEM' }],
    SCHEDULE: [{ id: 2, timestamp: '2026-12-01T09:00:00Z', content: 'Morning routine ran', context_tag: 'SCHEDULE' }],
  };
}
