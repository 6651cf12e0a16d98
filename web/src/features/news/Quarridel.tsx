// The quarridel area: its frame and its list from the service.
import { Newspaper } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { AreaListView, itemText } from '../../lib/area/AreaListView';
import type { SettingsTarget } from '../../lib/shell/targets';

export type QuarridelProps = { onOpenSettings?: (target: SettingsTarget) => void };

export function Quarridel(props: QuarridelProps) {
  const { t } = useTranslation();
  return (
    <AreaListView
      area="quarridel"
      Icon={Newspaper}
      title={t('shell.areas.quarridel')}
      path="/api/quarridel/today"
      listKey="cards"
      idOf={(item) => itemText(item.id)}
      titleOf={(item) => itemText(item.title)}
      detailOf={(item) => itemText(item.source)}
      onOpenSettings={props.onOpenSettings ? () => props.onOpenSettings?.({ section: 'profile' }) : undefined}
    />
  );
}
