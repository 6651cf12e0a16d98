// The seskar area: its frame and its list from the service.
import { Telescope } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { AreaListView, itemText } from '../../lib/area/AreaListView';
import type { CommandTarget, SettingsTarget } from '../../lib/shell/targets';
import type { NavigationGuard } from '../../lib/shell/navigation';

export type SeskarViewProps = {
  initialQuery: string | null;
  onInitialQueryConsumed: () => void;
  onOpenModelSettings: () => void;
  onNavigationGuardChange: (guard: NavigationGuard | null) => void;
  onOpenSettings?: (target: SettingsTarget) => void;
  target: CommandTarget | null;
  onTargetConsumed: (found: boolean) => void;
};


export function SeskarView(props: SeskarViewProps) {
  const { t } = useTranslation();
  const targetId = props.target?.view === 'seskar' ? (props.target['runId'] ?? null) : null;
  return (
    <AreaListView
      area="seskar"
      Icon={Telescope}
      title={t('shell.areas.seskar')}
      path="/api/seskar/runs"
      listKey="runs"
      idOf={(item) => itemText(item.id)}
      titleOf={(item) => itemText(item.title)}
      detailOf={(item) => itemText(item.status)}
      targetId={targetId}
      onTargetConsumed={props.target ? props.onTargetConsumed : undefined}
      onOpenSettings={props.onOpenSettings ? () => props.onOpenSettings?.({ section: 'profile' }) : undefined}
    />
  );
}
