// The Presence view's place in the shell. The chat mounts here; until then it greets the user.
import { useTranslation } from 'react-i18next';
import { PresentationContext } from '../../features/presence/avatars';
import { PresenceChat } from '../../features/presence/PresenceChat';
import { isDesktopShell } from '../../lib/desktop';
import { useOptionalAppearance } from '../../lib/themes/appearanceContext';
import { useAuth, usePersonaIdentity } from '../auth/AuthProvider';
import type { CommandTarget } from '../../lib/shell/targets';
import type { ChatSource } from './areaViews';

export interface PresenceSlotProps {
  userName: string;
  productName: string;
  mood: string;
  intensity: number;
  note: string;
  moodCompanionId: string | null;
  moodPersonaName: string | null;
  returnGreetingEligible: boolean;
  sourceTarget: (ChatSource & { request: number }) | null;
  onSourceTargetConsumed: () => void;
  homeRequestId: number | null;
  onHomeRequestConsumed: () => void;
  openInbox?: () => void;
  openGlobalSettings?: () => void;
  openModelSettings: () => void;
  navigateToView: (id: string) => Promise<boolean>;
  openTarget: (target: CommandTarget) => void;
  /** Hands a message to the research or debate area as its first question or topic. */
  forwardToArea: (area: 'seskar' | 'harrowel', text: string) => void;
  /** Opens the documents area with a new document made from a message. */
  createDocument: (document: { name: string; content: string }) => void;
}

export function PresenceSlot(props: PresenceSlotProps) {
  const { t } = useTranslation();
  const persona = usePersonaIdentity();
  const { token, user } = useAuth();
  const appearance = useOptionalAppearance();
  return (
    <section className="flex flex-1 flex-col items-center justify-center gap-2 p-8" data-testid="presence-slot">
      <h1 className="text-2xl font-semibold">{t('app.shellPlaceholder.greeting', { userName: props.userName })}</h1>
      <p className="text-[hsl(var(--muted-foreground))]">{t('app.shellPlaceholder.ready', { productName: props.productName })}</p>
      <PresentationContext.Provider value={{ companionId: user?.companion_id ?? null, personaName: persona.personaName }}>
      <PresenceChat
        enabled
        nativeLeaseEnabled={isDesktopShell() && (user?.edition === 'tovik' || user?.edition === 'alpha')}
        personaName={persona.personaName}
        sessionToken={token}
        appearanceVariant={appearance?.visualTheme.appearanceVariant}
        scope={{ userId: user?.id, edition: user?.edition, companionId: user?.companion_id ?? null }}
        source={props.sourceTarget}
        onSourceConsumed={props.onSourceTargetConsumed}
      />
      </PresentationContext.Provider>
    </section>
  );
}
