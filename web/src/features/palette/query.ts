// What the palette's text means: an optional scope prefix ("notes:") and the query proper.

export const SEARCH_GROUPS = [
  'notes',
  'tasks',
  'journal',
  'meetings',
  'research',
  'debates',
  'documents',
  'bookmarks',
  'recipes',
  'media',
  'travel',
  'chats',
] as const;
export type SearchGroup = (typeof SEARCH_GROUPS)[number];

/** The area each search group belongs to. */
export const GROUP_AREA: Record<SearchGroup, string> = {
  notes: 'notes',
  tasks: 'notes',
  journal: 'journal',
  meetings: 'ulko',
  research: 'seskar',
  debates: 'harrowel',
  documents: 'vault',
  bookmarks: 'bookmarks',
  recipes: 'kueche',
  media: 'merrowan',
  travel: 'travel',
  chats: 'chat',
};

const PREFIXES: Record<SearchGroup, readonly string[]> = {
  notes: ['notiz', 'notizen', 'note', 'notes'],
  tasks: ['aufgabe', 'aufgaben', 'task', 'tasks'],
  journal: ['journal', 'tagebuch', 'diary'],
  meetings: ['meeting', 'meetings', 'ulko'],
  research: ['seskar', 'research'],
  debates: ['harrowel', 'debatte', 'debate'],
  documents: ['dok', 'dokument', 'dokumente', 'doc', 'docs'],
  bookmarks: ['fund', 'olvane', 'bookmark', 'bookmarks'],
  recipes: ['rezept', 'rezepte', 'recipe', 'recipes'],
  media: ['medien', 'mediathek', 'media'],
  travel: ['reise', 'reisen', 'trip', 'travel'],
  chats: ['chat', 'chats'],
};

export const SCOPE_PREFIXES: ReadonlyMap<string, SearchGroup> = new Map(
  SEARCH_GROUPS.flatMap((group) => PREFIXES[group].map((word) => [word, group] as const)),
);

export const QUERY_MAX = 200;

export interface ParsedQuery {
  scope: SearchGroup | null;
  query: string;
  /** The text with the scope prefix removed (for the chip's clear button). */
  rest: string;
}

const PREFIX = /^\s*([^\s:]+):\s*/;

/** Splits the text into scope and query; a prefix whose area is not allowed scopes nothing. */
export function parseQuery(text: string, allowed: readonly string[]): ParsedQuery {
  const match = PREFIX.exec(text);
  if (match) {
    const group = SCOPE_PREFIXES.get(match[1].toLowerCase());
    if (group && allowed.includes(GROUP_AREA[group])) {
      const rest = text.slice(match[0].length);
      return { scope: group, query: rest.trim(), rest };
    }
  }
  return { scope: null, query: text.trim(), rest: text };
}

/** Keywords each area is ranked by (the chat row also gets the persona name). */
export const AREA_KEYWORDS: Record<string, readonly string[]> = {
  chat: ['presence', 'chat', 'gespräch', 'conversation', 'start'],
  inbox: ['postfach', 'eingang', 'inbox', 'entwürfe', 'freigaben', 'ergebnisse', 'runek'],
  pallu: ['pallu', 'chronik', 'momente', 'gemeinsam', 'beziehung', 'relationship', 'memories', 'unser faden'],
  presence: ['presence', 'status', 'stimmung'],
  notes: ['fenwrix', 'notizen', 'notes', 'aufgaben', 'tasks', 'checklist', 'board', 'kacheln'],
  vault: ['dusvell', 'dokumente', 'documents', 'dateien', 'files', 'vault', 'wissen', 'knowledge', 'archiv', 'ablage'],
  seskar: ['seskar', 'recherche', 'research', 'deep research', 'suche', 'search', 'fragen'],
  mail: ['drovane', 'mail', 'email', 'e-mail', 'posteingang'],
  ulko: ['ulko', 'meeting', 'meetings', 'aufnahme', 'recording', 'transkription', 'transcript', 'audio'],
  harrowel: ['harrowel', 'debatte', 'debate', 'agenten', 'agents', 'diskussion', 'rat'],
  calendar: ['quennarath', 'kalender', 'calendar', 'heute', 'today', 'termine', 'appointments', 'agenda', 'deadlines', 'woche', 'monat'],
  journal: [
    'vintrel',
    'journal',
    'tagebuch',
    'diary',
    'eintrag',
    'entry',
    'verlauf',
    'history',
    'timeline',
    'chronik',
    'chronicle',
    'stimmung',
    'mood',
    'dankbarkeit',
    'gratitude',
    'rückblick',
    'reflection',
  ],
  mental: ['suvarne', 'reflexion', 'reflection', 'ruhe', 'calm', 'achtsamkeit', 'mindfulness', 'mental', 'mental space'],
  kueche: ['tolvenna', 'küche', 'kueche', 'kitchen', 'rezepte', 'recipes', 'kochen', 'cooking', 'essen', 'food'],
  learning: ['pelmore', 'lernen', 'learning', 'spanisch', 'spanish', 'übungen', 'exercises', 'vokabeln'],
  travel: ['yeltrane', 'reisen', 'travel', 'reise', 'trip', 'urlaub', 'itinerary', 'reiseführer', 'japan'],
  runek: [
    'runek',
    'lagebild',
    'cockpit',
    'betrieb',
    'querverbindungen',
    'handoffs',
    'handoff',
    'übergaben',
    'freigaben',
    'kosten',
    'logs',
    'wiki',
    'quellen',
    'ereignisse',
    'aktivität',
    'gedächtnis',
    'automationen',
  ],
  vandry: ['vandry', 'tickets', 'issues', 'gitlab', 'projekt', 'project', 'ticket-haskel', 'projektstand', 'board', 'po'],
  merrowan: [
    'merrowan',
    'mediathek',
    'media library',
    'medien',
    'bilder',
    'photos',
    'videos',
    'filme',
    'musik',
    'bücher',
    'watchlist',
    'anime',
    'manga',
    'comics',
    'games',
    'spiele',
    'empfehlung',
    'favoriten',
  ],
  bookmarks: ['olvane deri', 'olvanederi', 'olvanet', 'lesezeichen', 'bookmarks', 'links', 'fundstücke', 'captures', 'sammlung', 'merker', 'ablage'],
  calvesh: ['calvésh', 'calvesh', 'präsentationen', 'presentations', 'slides', 'deck', 'folien', 'präsentation', 'slidedeck'],
  quarridel: ['quarridel', 'nachrichten', 'news', 'presse', 'digest', 'newsroom'],
  settings: ['settings', 'einstellungen', 'configuration', 'konfiguration', 'optionen', 'preferences', 'präferenzen'],
};
