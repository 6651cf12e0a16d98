// The harrowel area: its frame and its list from the service.
import { Swords } from 'lucide-react';
import { useEffect } from 'react';
import { useTranslation } from 'react-i18next';
import { AreaListView, itemText } from '../../lib/area/AreaListView';
import type { CommandTarget } from '../../lib/shell/targets';

export type HarrowelViewProps = {
  initialTopic: string | null;
  onInitialTopicConsumed: () => void;
  onOpenModelSettings: () => void;
  target: CommandTarget | null;
  onTargetConsumed: (found: boolean) => void;
};

export function HarrowelView(props: HarrowelViewProps) {
  const { t } = useTranslation();
  const { initialTopic, onInitialTopicConsumed } = props;
  // A topic handed over from the chat is taken once.
  useEffect(() => {
    if (initialTopic !== null) onInitialTopicConsumed();
  }, [initialTopic, onInitialTopicConsumed]);
  const targetId = props.target?.view === 'harrowel' ? (props.target['debateId'] ?? null) : null;
  return (
    <AreaListView
      area="harrowel"
      Icon={Swords}
      title={t('shell.areas.harrowel')}
      path="/api/harrowel/debates"
      listKey="debates"
      idOf={(item) => itemText(item.id)}
      titleOf={(item) => itemText(item.title)}
      detailOf={(item) => itemText(item.status)}
      targetId={targetId}
      onTargetConsumed={props.target ? props.onTargetConsumed : undefined}
    />
  );
}
