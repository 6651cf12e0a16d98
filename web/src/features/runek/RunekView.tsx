// The runek area: its frame and its list from the service.
import { Shield } from 'lucide-react';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { AreaListView, itemText } from '../../lib/area/AreaListView';
import type { CommandTarget, SettingsTarget } from '../../lib/shell/targets';
import { MemoryImportDialog } from '../memory-import/MemoryImportDialog';

export type RunekViewProps = {
  onNavigate: (id: string) => Promise<boolean>;
  onOpenTarget: (target: CommandTarget) => void;
  onOpenSettings?: (target: SettingsTarget) => void;
};

export function RunekView(props: RunekViewProps) {
  const { t } = useTranslation();
  const [importing, setImporting] = useState(false);
  return (
    <AreaListView
      area="runek"
      Icon={Shield}
      title={t('shell.areas.runek')}
      path="/api/runek/feed"
      query={{'kinds': 'handoff,activity', 'status': 'all', 'limit': '20'}}
      listKey="events"
      idOf={(item) => itemText(item.id)}
      titleOf={(item) => itemText(item.title)}
      detailOf={(item) => itemText(item.source_area)}
      onOpenSettings={props.onOpenSettings ? () => props.onOpenSettings?.({ section: 'profile' }) : undefined}
    >
      <button type="button" className="mb-3 rounded-md border border-[hsl(var(--border))] px-3 py-1 text-sm" onClick={() => setImporting(true)}>
        {t('memoryImport.title')}
      </button>
      {importing ? <MemoryImportDialog onClose={() => setImporting(false)} onOpenApprovals={() => setImporting(false)} /> : null}
    </AreaListView>
  );
}
