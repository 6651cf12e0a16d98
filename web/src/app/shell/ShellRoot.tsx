// Placeholder of the application shell: it takes the shell's place after a successful user check and
// keeps the page's event socket connected while it is mounted.
import { useEffect } from 'react';
import { useTranslation } from 'react-i18next';
import { PresenceChat } from '../../features/presence/PresenceChat';
import { isDesktopShell } from '../../lib/desktop';
import { connectEventSocket, disconnectEventSocket } from '../../lib/service';
import { useAuth, usePersonaIdentity } from '../auth/AuthProvider';

export default function ShellRoot() {
  const { t } = useTranslation();
  const persona = usePersonaIdentity();
  const { token, user } = useAuth();
  useEffect(() => {
    connectEventSocket();
    return () => disconnectEventSocket();
  }, []);
  return (
    <main className="flex min-h-screen flex-col items-center justify-center gap-2 bg-bg p-8 text-fg" data-testid="shell-root">
      <h1 className="text-2xl font-semibold">{t('app.shellPlaceholder.greeting', { userName: persona.userName })}</h1>
      <p className="text-muted">{t('app.shellPlaceholder.ready', { productName: persona.productName })}</p>
      {/* The chat stands here until the Presence view takes its place in the shell. */}
      <PresenceChat
        enabled
        nativeLeaseEnabled={isDesktopShell() && (user?.edition === 'tovik' || user?.edition === 'alpha')}
        personaName={persona.personaName}
        sessionToken={token}
        scope={{ userId: user?.id, edition: user?.edition, companionId: user?.companion_id ?? null }}
      />
    </main>
  );
}
