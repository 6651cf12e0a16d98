// The work areas in navigation order, their groups and introductions.
import type { LucideIcon } from 'lucide-react';
import {
  Bookmark,
  BookOpen,
  CalendarDays,
  ChefHat,
  FileText,
  GraduationCap,
  History,
  Inbox,
  Library,
  Mail,
  MessageCircle,
  Mic,
  Newspaper,
  NotebookPen,
  Plane,
  Presentation,
  Settings,
  Shield,
  Sparkles,
  Swords,
  Telescope,
  Ticket,
} from 'lucide-react';

export const AREA_IDS = [
  'chat',
  'inbox',
  'pallu',
  'notes',
  'vault',
  'ulko',
  'vandry',
  'calendar',
  'mail',
  'quarridel',
  'calvesh',
  'seskar',
  'harrowel',
  'journal',
  'kueche',
  'learning',
  'merrowan',
  'travel',
  'mental',
  'bookmarks',
  'runek',
  'settings',
] as const;

export type AreaId = (typeof AREA_IDS)[number];
export type AreaGroup = 'chat' | 'work' | 'life' | 'system';

export interface AreaEntry {
  id: AreaId;
  group: AreaGroup;
  secondary: boolean;
  icon: LucideIcon;
}

export const AREAS: readonly AreaEntry[] = [
  { id: 'chat', group: 'chat', secondary: false, icon: MessageCircle },
  { id: 'inbox', group: 'chat', secondary: false, icon: Inbox },
  { id: 'pallu', group: 'chat', secondary: false, icon: History },
  { id: 'notes', group: 'work', secondary: false, icon: NotebookPen },
  { id: 'vault', group: 'work', secondary: false, icon: FileText },
  { id: 'ulko', group: 'work', secondary: false, icon: Mic },
  { id: 'vandry', group: 'work', secondary: false, icon: Ticket },
  { id: 'calendar', group: 'work', secondary: false, icon: CalendarDays },
  { id: 'mail', group: 'work', secondary: true, icon: Mail },
  { id: 'quarridel', group: 'work', secondary: true, icon: Newspaper },
  { id: 'calvesh', group: 'work', secondary: true, icon: Presentation },
  { id: 'seskar', group: 'work', secondary: true, icon: Telescope },
  { id: 'harrowel', group: 'work', secondary: true, icon: Swords },
  { id: 'journal', group: 'life', secondary: false, icon: BookOpen },
  { id: 'kueche', group: 'life', secondary: false, icon: ChefHat },
  { id: 'learning', group: 'life', secondary: false, icon: GraduationCap },
  { id: 'merrowan', group: 'life', secondary: false, icon: Library },
  { id: 'travel', group: 'life', secondary: true, icon: Plane },
  { id: 'mental', group: 'life', secondary: true, icon: Sparkles },
  { id: 'bookmarks', group: 'system', secondary: false, icon: Bookmark },
  { id: 'runek', group: 'system', secondary: false, icon: Shield },
  { id: 'settings', group: 'system', secondary: false, icon: Settings },
];

const BY_ID = new Map<string, AreaEntry>(AREAS.map((entry) => [entry.id, entry]));

export function isAreaId(value: unknown): value is AreaId {
  return typeof value === 'string' && BY_ID.has(value);
}

export function areaEntry(id: AreaId): AreaEntry {
  return BY_ID.get(id)!;
}

export const MORE_HEADINGS: Record<AreaGroup, string> = {
  chat: 'shell.navigation.more',
  work: 'shell.navigation.moreWork',
  life: 'shell.navigation.moreLife',
  system: 'shell.navigation.more',
};

/** The user's areas in the service's order; a missing list means the Presence view alone. */
export function allowedAreas(allowedViews: unknown): AreaId[] {
  if (!Array.isArray(allowedViews)) return ['chat'];
  const out: AreaId[] = [];
  for (const id of allowedViews) if (isAreaId(id) && !out.includes(id)) out.push(id);
  return out;
}

export function defaultArea(allowed: readonly AreaId[]): AreaId {
  return allowed[0] ?? 'chat';
}

export type IntroKind = { kind: 'excluded' } | { kind: 'existing'; areaKey: string } | { kind: 'generated'; areaKey: string };

/** Which areas get the shell's one-time introduction dialog. */
export function areaIntro(id: string): IntroKind {
  if (id === 'chat' || id === 'settings' || id === 'presence') return { kind: 'excluded' };
  if (id === 'calendar') return { kind: 'existing', areaKey: 'quennarath' };
  if (id === 'journal' || id === 'merrowan') return { kind: 'existing', areaKey: id };
  return { kind: 'generated', areaKey: id };
}

export const INTRO_SEEN_PREFIX = 'qel_area_intro_seen:';
