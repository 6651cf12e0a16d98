// The pallu area: its frame and its list from the service.
import { History } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { AreaListView, itemText } from '../../lib/area/AreaListView';

export type PalluProps = {
  onOpenSource: (source: { sessionId: string; messageId?: number }) => void;
  onOpenPresence: () => void;
};

export function Pallu(_props: PalluProps) {
  const { t } = useTranslation();
  return (
    <AreaListView
      area="pallu"
      Icon={History}
      title={t('shell.areas.pallu')}
      path="/api/pallu/timeline"
      query={{'limit': '30'}}
      listKey="entries"
      idOf={(item) => itemText(item.id)}
      titleOf={(item) => itemText(item.title)}
      detailOf={(item) => itemText(item.created_at)}
    />
  );
}
