// The notes area: its frame and its list from the service.
import { NotebookPen } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { AreaListView, itemText } from '../../lib/area/AreaListView';
import type { CommandTarget } from '../../lib/shell/targets';

export type NotesViewProps = { target: CommandTarget | null; onTargetConsumed: (found: boolean) => void };

export function NotesView(props: NotesViewProps) {
  const { t } = useTranslation();
  const targetId = props.target?.view === 'notes' ? (props.target['noteId'] ?? null) : null;
  return (
    <AreaListView
      area="notes"
      Icon={NotebookPen}
      title={t('shell.areas.notes')}
      path="/api/notes"
      listKey="notes"
      idOf={(item) => itemText(item.id)}
      titleOf={(item) => itemText(item.title)}
      detailOf={(item) => itemText(item.updated_at)}
      targetId={targetId}
      onTargetConsumed={props.target ? props.onTargetConsumed : undefined}
    />
  );
}
