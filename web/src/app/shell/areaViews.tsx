// Where each area's view is plugged into the shell: one entry per area, given exactly the properties
// that area takes. Views load when their area first opens.
import { lazy, type ComponentType, type ReactNode } from 'react';
import type { NavigationGuard } from '../../lib/shell/navigation';
import type { ChatSource, CommandTarget, SettingsTarget } from '../../lib/shell/targets';
import type { AreaId } from '../../lib/shell/areas';
import { PresenceSlot, type PresenceSlotProps } from './PresenceSlot';

function named<M, K extends keyof M>(load: () => Promise<M>, name: K) {
  type View = M[K] extends ComponentType<infer P> ? ComponentType<P> : never;
  return lazy(async () => ({ default: (await load())[name] as unknown as View }));
}

const InboxArea = named(() => import('../inbox/InboxArea'), 'InboxArea');
const Pallu = named(() => import('../../features/pallu/Pallu'), 'Pallu');
const NotesView = named(() => import('../../features/notes/NotesView'), 'NotesView');
const DocumentsView = named(() => import('../../features/vault/DocumentsView'), 'DocumentsView');
const UlkoView = named(() => import('../../features/ulko/UlkoView'), 'UlkoView');
const Quennarath = named(() => import('../../features/calendar/Quennarath'), 'Quennarath');
const Quarridel = named(() => import('../../features/news/Quarridel'), 'Quarridel');
const SeskarView = named(() => import('../../features/seskar/SeskarView'), 'SeskarView');
const HarrowelView = named(() => import('../../features/harrowel/HarrowelView'), 'HarrowelView');
const JournalView = named(() => import('../../features/journal/JournalView'), 'JournalView');
const KitchenView = named(() => import('../../features/kitchen/KitchenView'), 'KitchenView');
const Learning = named(() => import('../../features/learning/Learning'), 'Learning');
const MerrowanV2 = named(() => import('../../features/media/MerrowanV2'), 'MerrowanV2');
const TravelView = named(() => import('../../features/travel/TravelView'), 'TravelView');
const BookmarksView = named(() => import('../../features/bookmarks/BookmarksView'), 'BookmarksView');
const RunekArea = named(() => import('../../features/runek/RunekArea'), 'RunekArea');
const MemoryImportDialog = named(() => import('../../features/memory-import/MemoryImportDialog'), 'MemoryImportDialog');
const SettingsArea = named(() => import('../settings/SettingsArea'), 'SettingsArea');
/** The memory timeline's capture dialog, opened over any area from a chat message. */
export const PalluCapture = named(() => import('../../features/pallu/PalluCapture'), 'PalluCapture');

/** Everything the shell can hand to an area; each area takes its own part. */
export interface AreaViewInputs {
  navigateToView: (id: string) => Promise<boolean>;
  openTarget: (target: CommandTarget) => void;
  /** Absent when the settings area is not allowed. */
  openSettings?: (target: SettingsTarget) => void;
  openModelSettings: () => void;
  openSource: (source: ChatSource) => void;
  openPresence: () => void;
  target: CommandTarget | null;
  onTargetConsumed: (found: boolean) => void;
  onNavigationGuardChange: (guard: NavigationGuard | null) => void;
  settingsTarget: SettingsTarget | null;
  settingsKey: number;
  initialCreate: { name: string; content: string } | null;
  onInitialCreateConsumed: () => void;
  initialTopic: string | null;
  onInitialTopicConsumed: () => void;
  initialQuery: string | null;
  onInitialQueryConsumed: () => void;
  presence: PresenceSlotProps;
}

type Render = (inputs: AreaViewInputs) => ReactNode;

export const AREA_VIEWS: Record<AreaId, Render | null> = {
  chat: (v) => <PresenceSlot {...v.presence} />,
  inbox: (v) => <InboxArea onOpenSource={v.openSource} onNavigate={v.navigateToView} />,
  pallu: (v) => <Pallu onOpenSource={v.openSource} onOpenPresence={v.openPresence} />,
  notes: (v) => <NotesView target={v.target} onTargetConsumed={v.onTargetConsumed} />,
  vault: (v) => (
    <DocumentsView
      initialCreate={v.initialCreate}
      onInitialCreateConsumed={v.onInitialCreateConsumed}
      target={v.target}
      onTargetConsumed={v.onTargetConsumed}
    />
  ),
  ulko: (v) => <UlkoView target={v.target} onTargetConsumed={v.onTargetConsumed} onNavigationGuardChange={v.onNavigationGuardChange} />,
  vandry: null,
  calendar: (v) => <Quennarath onNavigate={v.navigateToView} />,
  mail: null,
  quarridel: (v) => <Quarridel onOpenSettings={v.openSettings} />,
  calvesh: null,
  seskar: (v) => (
    <SeskarView
      initialQuery={v.initialQuery}
      onInitialQueryConsumed={v.onInitialQueryConsumed}
      onOpenModelSettings={v.openModelSettings}
      onNavigationGuardChange={v.onNavigationGuardChange}
      onOpenSettings={v.openSettings}
      target={v.target}
      onTargetConsumed={v.onTargetConsumed}
    />
  ),
  harrowel: (v) => (
    <HarrowelView
      initialTopic={v.initialTopic}
      onInitialTopicConsumed={v.onInitialTopicConsumed}
      onOpenModelSettings={v.openModelSettings}
      target={v.target}
      onTargetConsumed={v.onTargetConsumed}
    />
  ),
  journal: (v) => <JournalView target={v.target} onTargetConsumed={v.onTargetConsumed} />,
  kueche: (v) => <KitchenView target={v.target} onTargetConsumed={v.onTargetConsumed} />,
  learning: () => <Learning />,
  merrowan: (v) => <MerrowanV2 target={v.target} onTargetConsumed={v.onTargetConsumed} />,
  travel: (v) => <TravelView onOpenModelSettings={v.openModelSettings} onOpenSettings={v.openSettings} />,
  mental: null,
  bookmarks: (v) => <BookmarksView target={v.target} onTargetConsumed={v.onTargetConsumed} />,
  runek: (v) => (
    <RunekArea
      onNavigate={v.navigateToView}
      onOpenTarget={v.openTarget}
      onOpenSettings={v.openSettings ? () => v.openSettings?.({ section: 'automations' }) : undefined}
      MemoryImportDialog={MemoryImportDialog}
    />
  ),
  settings: (v) => <SettingsArea key={v.settingsKey} target={v.settingsTarget} onNavigate={v.navigateToView} />,
};
