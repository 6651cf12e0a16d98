// The vault area: its frame and its list from the service.
import { FileText } from 'lucide-react';
import { useQueryClient } from '@tanstack/react-query';
import { useEffect, useRef } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { errorMessage } from '../../lib/errors/errorCodes';
import { apiPost } from '../../lib/service';
import { AreaListView, itemText } from '../../lib/area/AreaListView';
import { vaultDocument } from './answers';
import type { CommandTarget } from '../../lib/shell/targets';

export type DocumentsViewProps = {
  initialCreate: { name: string; content: string } | null;
  onInitialCreateConsumed: () => void;
  target: CommandTarget | null;
  onTargetConsumed: (found: boolean) => void;
};

export function DocumentsView(props: DocumentsViewProps) {
  const { t } = useTranslation();
  const queryClient = useQueryClient();
  const { initialCreate, onInitialCreateConsumed } = props;
  const creating = useRef<object | null>(null);
  // A document handed over from a chat message is created once.
  useEffect(() => {
    if (!initialCreate || creating.current === initialCreate) return;
    creating.current = initialCreate;
    onInitialCreateConsumed();
    apiPost('/api/vault/documents', { name: initialCreate.name, content: initialCreate.content })
      .then(() => queryClient.invalidateQueries({ queryKey: ['area-list', 'vault'] }))
      .catch((failure) => toast.error(errorMessage(failure, t('errors.generic'))));
  }, [initialCreate, onInitialCreateConsumed, queryClient, t]);
  const targetId = props.target?.view === 'vault' ? (props.target['path'] ?? null) : null;
  return (
    <AreaListView
      area="vault"
      Icon={FileText}
      title={t('shell.areas.vault')}
      path="/api/vault/documents"
      listKey="documents"
      item={vaultDocument}
      idOf={(item) => itemText(item.path)}
      titleOf={(item) => itemText(item.name)}
      detailOf={(item) => itemText(item.path)}
      targetId={targetId}
      onTargetConsumed={props.target ? props.onTargetConsumed : undefined}
    />
  );
}
