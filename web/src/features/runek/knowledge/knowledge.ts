// Rules of the knowledge tab: where an entry's source opens, and the seen marking.
import type { CommandTarget } from '../../../lib/shell/targets';

export interface SourceTarget {
  kind?: string;
  view?: string;
  entity_id?: string;
  relative_path?: string;
}

export interface KnowledgeEntry {
  id: string;
  area: string;
  title?: string | null;
  gist?: string;
  created_at?: string;
  surfaced_at?: string | null;
  importance?: string;
  availability?: string;
  source_ref?: string;
  projection_path?: string | null;
  provenance_id?: string | null;
  source_target?: SourceTarget | null;
}

/** The area and typed target an entry's source opens, or null when it has no link. */
export function sourceNavigation(target: SourceTarget | null | undefined): { area: string; target?: CommandTarget } | null {
  if (!target) return null;
  if (target.kind === 'vault') return { area: 'vault', target: { view: 'vault', kind: 'document', path: target.relative_path ?? '' } };
  switch (target.view) {
    case 'seskar':
      return { area: 'seskar', target: { view: 'seskar', kind: 'research', runId: target.entity_id ?? '' } };
    case 'harrowel':
      return { area: 'harrowel', target: { view: 'harrowel', kind: 'debate', debateId: target.entity_id ?? '' } };
    case 'ulko':
      return { area: 'ulko', target: { view: 'ulko', kind: 'meeting', path: target.entity_id ?? '' } };
    case 'yeltrane':
      return { area: 'travel' };
    case 'mail':
      return { area: 'mail' };
    default:
      return null;
  }
}

/** Sets the seen time on every copy of the entry. */
export function markSeenIn<T extends { id: string; surfaced_at?: string | null }>(list: T[], id: string, at: string): T[] {
  return list.map((item) => (item.id === id ? { ...item, surfaced_at: at } : item));
}
