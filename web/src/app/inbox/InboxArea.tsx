// The inbox with its routines tab, which the administration area's routines bring.
import { InboxView } from '../../features/inbox/InboxView';
import { RoutinesTab } from '../../features/runek/routines/RoutinesTab';

export interface InboxAreaProps {
  onOpenSource: (source: { sessionId: string; messageId?: number }) => void;
  onNavigate: (id: string) => Promise<boolean>;
}

export function InboxArea({ onOpenSource, onNavigate }: InboxAreaProps) {
  return <InboxView onOpenSource={onOpenSource} renderRoutines={(slot) => <RoutinesTab {...slot} onNavigate={onNavigate} focusOnOpen />} />;
}
