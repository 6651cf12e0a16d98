// The travel area: its frame and the trips from the service. Its address names the trip (and page)
// that is open; choosing a trip changes the address.
import { Plane } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { matchPath, useLocation, useNavigate } from 'react-router';
import { trip } from './answers';
import { AreaListView, itemText } from '../../lib/area/AreaListView';
import { travelPaths } from '../../lib/shell/paths';
import type { SettingsTarget } from '../../lib/shell/targets';

export type TravelViewProps = { onOpenModelSettings: () => void; onOpenSettings?: (target: SettingsTarget) => void };

function openTrip(pathname: string): string | null {
  for (const path of ['/app/travel/:tripId', '/app/travel/:tripId/new', '/app/travel/:tripId/pages/:pageId']) {
    const match = matchPath({ path, end: true }, pathname);
    if (match?.params.tripId) return match.params.tripId;
  }
  return null;
}

export function TravelView(props: TravelViewProps) {
  const { t } = useTranslation();
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const tripId = openTrip(pathname);
  return (
    <AreaListView
      area="travel"
      Icon={Plane}
      title={t('shell.areas.travel')}
      path="/api/travel/trips"
      listKey="trips"
      item={trip}
      idOf={(item) => itemText(item.id)}
      titleOf={(item) => itemText(item.title)}
      detailOf={(item) => itemText(item.dates)}
      targetId={tripId}
      onSelect={(id) => navigate(travelPaths.trip(id))}
      onOpenSettings={props.onOpenSettings ? () => props.onOpenSettings?.({ section: 'models', modelsTab: 'roles' }) : undefined}
    />
  );
}
