// The inbox area: its frame and its list from the service.
import { Inbox } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { AreaListView, itemText } from '../../lib/area/AreaListView';

export type InboxViewProps = {
  onOpenSource: (source: { sessionId: string; messageId?: number }) => void;
  onNavigate: (id: string) => Promise<boolean>;
};

export function InboxView(_props: InboxViewProps) {
  const { t } = useTranslation();
  return (
    <AreaListView
      area="inbox"
      Icon={Inbox}
      title={t('shell.areas.inbox')}
      path="/api/runek/inbox"
      query={{'bucket': 'incoming', 'limit': '50'}}
      listKey="items"
      idOf={(item) => itemText(item.id)}
      titleOf={(item) => itemText(item.proposal_type)}
      detailOf={(item) => itemText(item.status)}
    />
  );
}
