// The calendar area: its frame and the events of the coming week from the service.
import { CalendarDays } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { AreaListView, itemText } from '../../lib/area/AreaListView';

export interface QuennarathProps {
  onNavigate: (id: string) => Promise<boolean>;
}

function isoDate(date: Date): string {
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

export function Quennarath(_props: QuennarathProps) {
  const { t } = useTranslation();
  const today = new Date();
  const end = new Date(today.getFullYear(), today.getMonth(), today.getDate() + 7);
  return (
    <AreaListView
      area="calendar"
      Icon={CalendarDays}
      title={t('shell.areas.calendar')}
      path="/calendars/events"
      query={{ date_from: isoDate(today), date_to: isoDate(end) }}
      listKey="events"
      idOf={(item) => itemText(item.uid)}
      titleOf={(item) => itemText(item.summary)}
      detailOf={(item) => [itemText(item.start), itemText(item.location)].filter(Boolean).join(' · ')}
    />
  );
}

export default Quennarath;
