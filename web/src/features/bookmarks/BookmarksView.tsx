// The bookmarks area: its frame and its list from the service.
import { Bookmark } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { AreaListView, itemText } from '../../lib/area/AreaListView';
import { bookmark } from './answers';
import type { CommandTarget } from '../../lib/shell/targets';

export type BookmarksViewProps = { target: CommandTarget | null; onTargetConsumed: (found: boolean) => void };

export function BookmarksView(props: BookmarksViewProps) {
  const { t } = useTranslation();
  const targetId = props.target?.view === 'bookmarks' ? (props.target['itemId'] ?? null) : null;
  return (
    <AreaListView
      area="bookmarks"
      Icon={Bookmark}
      title={t('shell.areas.bookmarks')}
      path="/api/bookmarks"
      listKey="items"
      item={bookmark}
      idOf={(item) => itemText(item.id)}
      titleOf={(item) => itemText(item.title)}
      detailOf={(item) => itemText(item.url)}
      targetId={targetId}
      onTargetConsumed={props.target ? props.onTargetConsumed : undefined}
    />
  );
}
