// The travel area: its frame and its list from the service.
import { Plane } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { AreaListView, itemText } from '../../lib/area/AreaListView';
import type { SettingsTarget } from '../../lib/shell/targets';

export type TravelViewProps = { onOpenModelSettings: () => void; onOpenSettings?: (target: SettingsTarget) => void };

export function TravelView(props: TravelViewProps) {
  const { t } = useTranslation();
  return (
    <AreaListView
      area="travel"
      Icon={Plane}
      title={t('shell.areas.travel')}
      path="/api/travel/trips"
      listKey="trips"
      idOf={(item) => itemText(item.id)}
      titleOf={(item) => itemText(item.title)}
      detailOf={(item) => itemText(item.dates)}
      onOpenSettings={props.onOpenSettings ? () => props.onOpenSettings?.({ section: 'profile' }) : undefined}
    />
  );
}
