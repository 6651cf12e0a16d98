// What the administration area keeps in browser storage, and the window event that opens one of its tabs.

export const RUNEK_TABS = ['jetzt', 'gedaechtnis', 'wiki', 'freigaben', 'betrieb'] as const;
export type RunekTab = (typeof RUNEK_TABS)[number];

export const RUNEK_STORAGE = {
  activeTab: 'runek_active_tab',
  techDetails: 'runek_tech_details',
  introDismissed: 'runek_intro_dismissed',
} as const;

/** Dispatched with a section name (for example "reaction-learnings") when another part opens a tab. */
export const RUNEK_SECTION_EVENT = 'qel:runek-section';

const OLDER_TABS: Record<string, RunekTab> = { verlauf: 'wiki', aktivitaet: 'betrieb', automationen: 'betrieb' };

export function readStored(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Storage may be unavailable; the choice is then only kept while the page lives.
  }
}

export function mapStoredTab(value: string | null): RunekTab {
  if (value && (RUNEK_TABS as readonly string[]).includes(value)) return value as RunekTab;
  if (value && OLDER_TABS[value]) return OLDER_TABS[value];
  return 'jetzt';
}

/** The remembered tab; an older or unknown value is mapped and written back at once. */
export function readActiveTab(): RunekTab {
  const stored = readStored(RUNEK_STORAGE.activeTab);
  const tab = mapStoredTab(stored);
  if (stored !== null && stored !== tab) writeStored(RUNEK_STORAGE.activeTab, tab);
  return tab;
}

/** Opens the area at a tab from anywhere: store the tab, tell a mounted frame, then navigate. */
export function openRunekTab(tab: RunekTab, navigate: (area: string) => unknown, section?: string): void {
  writeStored(RUNEK_STORAGE.activeTab, tab);
  if (section) window.dispatchEvent(new CustomEvent(RUNEK_SECTION_EVENT, { detail: section }));
  void navigate('runek');
}
