// What the frame hands each tab. Tabs that are not built yet receive the same and may ignore most of it.
import type { CommandTarget } from '../../../lib/shell/targets';
import type { Language } from '../../../lib/format/format';
import type { RunekTab } from '../shared/storage';

export interface RunekTabProps {
  /** Raised by the header's reload button while this tab is active. */
  reloadSignal: number;
  active: boolean;
  techDetails: boolean;
  language: Language;
  personaName: string;
  selectTab: (tab: RunekTab) => void;
  /** Selects the knowledge tab focused on an entry. */
  openKnowledge: (entryId?: string) => void;
  /** Selects the memory tab focused on an entry. */
  openMemory: (entryId?: string) => void;
  /** Selects the approvals tab, limited to the given memory candidates when any. */
  openApprovals: (candidateIds?: string[]) => void;
  /** Tells the frame the number of open decisions (the approvals badge). */
  reportApprovals: (total: number) => void;
  /** Asks the frame to fetch the number of open decisions again. */
  refreshBadge: () => void;
  /** Opens another area, or a typed target in it when given. */
  navigate: (area: string, target?: CommandTarget) => void;
  onOpenSettings?: () => void;
  /** Focus requests from other tabs; each carries a signal that changes with every request. */
  focus: {
    knowledgeId: string | null;
    knowledgeSignal: number;
    memoryId: string | null;
    memorySignal: number;
    approvalIds: string[] | null;
    approvalsSignal: number;
  };
}
