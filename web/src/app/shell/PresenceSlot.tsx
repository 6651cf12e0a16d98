// The Presence view's place in the shell: the chat view with the shell's hand-offs and send targets.
import { useCallback, useMemo } from 'react';
import { useTranslation } from 'react-i18next';
import { PresentationContext } from '../../lib/companion/avatars';
import { PresenceChat } from '../../features/presence/PresenceChat';
import { isDesktopShell } from '../../lib/desktop';
import { useOptionalAppearance } from '../../lib/themes/appearanceContext';
import { useAuth, usePersonaIdentity } from '../../lib/auth/authContext';
import type { CommandTarget } from '../../lib/shell/targets';
import type { ChatSource } from '../../lib/shell/targets';
import { allowedAreas } from '../../lib/shell/areas';
import { buildSendTargets } from '../../features/presence/views/sendTo';
import type { KeepInPalluRequest } from '../../features/presence/views/keepInPallu';
import { presenceNotices } from './presenceNotices';
import { useShellCompanionSwitch, useSwitchableCompanions } from '../../features/presence/companionSwitch';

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
  /** Opens the memory timeline's capture with a saved message; absent when that area is not allowed. */
  keepInPallu?: (request: KeepInPalluRequest) => void;
}

export function PresenceSlot(props: PresenceSlotProps) {
  const { t } = useTranslation();
  const persona = usePersonaIdentity();
  const { token, user } = useAuth();
  const appearance = useOptionalAppearance();
  const allowed = useMemo(() => allowedAreas(user?.allowed_views), [user?.allowed_views]);
  const { navigateToView, forwardToArea, createDocument } = props;
  const sendTargets = useMemo(
    () => buildSendTargets({ allowed, t: (key) => t(key), navigateToView, forwardToArea, createDocument }),
    [allowed, t, navigateToView, forwardToArea, createDocument],
  );
  const companions = useSwitchableCompanions(true, user);
  const switchCompanion = useShellCompanionSwitch();
  const companionSwitch = useMemo(() => (companions.length ? { companions, onSwitch: switchCompanion } : undefined), [companions, switchCompanion]);
  const onNavigate = useCallback((area: string) => void navigateToView(area), [navigateToView]);
  return (
    <section className="flex min-h-0 flex-1 flex-col items-center gap-2 p-4" data-testid="presence-slot">
      {/* The area's heading for assistive technology; the views carry their own visible headers. */}
      <h1 className="sr-only">{t('app.shellPlaceholder.greeting', { userName: props.userName })}</h1>
      <p className="sr-only">{t('app.shellPlaceholder.ready', { productName: props.productName })}</p>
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
          homeRequestId={props.homeRequestId}
          onHomeRequestConsumed={props.onHomeRequestConsumed}
          mood={props.mood}
          intensity={props.intensity}
          returnGreetingEligible={props.returnGreetingEligible}
          companionId={user?.companion_id ?? null}
          userName={props.userName}
          allowed={allowed}
          sendTargets={sendTargets}
          onKeepInPallu={props.keepInPallu}
          openGlobalSettings={props.openGlobalSettings}
          openModelSettings={props.openModelSettings}
          overrides={presenceNotices}
          companionSwitch={companionSwitch}
          onNavigate={onNavigate}
        />
      </PresentationContext.Provider>
    </section>
  );
}
