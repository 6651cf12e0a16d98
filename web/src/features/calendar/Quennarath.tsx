// The calendar area: its frame and the events of the coming week from the service.
import { CalendarDays } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { AreaIntro } from '../../lib/shell/AreaIntroDialog';
import { calendarEvent } from './answers';
import { AreaListView, itemText } from '../../lib/area/AreaListView';
import { timeText } from '../../lib/i18n/timeText';
import { useShellContext } from '../../lib/shell/context';

export interface QuennarathProps {
  onNavigate: (id: string) => Promise<boolean>;
}

function isoDate(date: Date): string {
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

export function Quennarath(_props: QuennarathProps) {
  const { t } = useTranslation();
  const { language } = useShellContext();
  const today = new Date();
  const end = new Date(today.getFullYear(), today.getMonth(), today.getDate() + 7);
  // This area brings its own introduction, with the header's information button.
  return (
    <AreaIntro areaKey="quennarath" areaLabel={t('shell.areas.calendar')}>
      <AreaListView
        area="calendar"
        Icon={CalendarDays}
        title={t('shell.areas.calendar')}
        path="/calendars/events"
        query={{ date_from: isoDate(today), date_to: isoDate(end) }}
        listKey="events"
        item={calendarEvent}
        idOf={(item) => itemText(item.uid)}
        titleOf={(item) => itemText(item.summary)}
        detailOf={(item) => [timeText(itemText(item.start), language), itemText(item.location)].filter(Boolean).join(' · ')}
      />
    </AreaIntro>
  );
}

export default Quennarath;
