// The journal area: its frame and its list from the service.
import { BookOpen } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { AreaIntro } from '../../lib/shell/AreaIntroDialog';
import { AreaListView, itemText } from '../../lib/area/AreaListView';
import { journalEntry } from './answers';
import type { CommandTarget } from '../../lib/shell/targets';

export type JournalViewProps = { target: CommandTarget | null; onTargetConsumed: (found: boolean) => void };

export function JournalView(props: JournalViewProps) {
  const { t } = useTranslation();
  const targetId = props.target?.view === 'journal' ? (props.target['entryId'] ?? null) : null;
  // This area brings its own introduction, with the header's information button.
  return (
    <AreaIntro areaKey="journal" areaLabel={t('shell.areas.journal')}>
      <AreaListView
        area="journal"
        Icon={BookOpen}
        title={t('shell.areas.journal')}
        path="/api/journal/entries"
        listKey="entries"
        item={journalEntry}
        idOf={(item) => itemText(item.id)}
        titleOf={(item) => itemText(item.title)}
        detailOf={(item) => itemText(item.entry_date)}
        targetId={targetId}
        onTargetConsumed={props.target ? props.onTargetConsumed : undefined}
      />
    </AreaIntro>
  );
}
