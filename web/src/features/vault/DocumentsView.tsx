// The vault area: its frame and its list from the service.
import { FileText } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { AreaListView, itemText } from '../../lib/area/AreaListView';
import type { CommandTarget } from '../../lib/shell/targets';

export type DocumentsViewProps = {
  initialCreate: { name: string; content: string } | null;
  onInitialCreateConsumed: () => void;
  target: CommandTarget | null;
  onTargetConsumed: (found: boolean) => void;
};

export function DocumentsView(props: DocumentsViewProps) {
  const { t } = useTranslation();
  const targetId = props.target?.view === 'vault' ? (props.target['path'] ?? null) : null;
  return (
    <AreaListView
      area="vault"
      Icon={FileText}
      title={t('shell.areas.vault')}
      path="/api/vault/documents"
      listKey="documents"
      idOf={(item) => itemText(item.path)}
      titleOf={(item) => itemText(item.name)}
      detailOf={(item) => itemText(item.path)}
      targetId={targetId}
      onTargetConsumed={props.target ? props.onTargetConsumed : undefined}
    />
  );
}
