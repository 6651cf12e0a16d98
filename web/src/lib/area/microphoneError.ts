// The toast for a microphone that could not be opened, shared by every recorder of the page.
import { toast } from 'sonner';
import { hasNativeBridge, openWithSystem } from '../desktop';

/** The system's microphone privacy settings, as the main window's capability allows opening them. */
export const MICROPHONE_SETTINGS_URL = 'x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone';

type Translate = (key: string) => string;

/**
 * A refused permission offers the system's privacy settings inside the desktop shell; `onOther` sees
 * failures that are neither a refusal nor a missing device.
 */
export function showMicrophoneError(t: Translate, error: unknown, onOther?: (error: unknown) => void): void {
  const name = error instanceof DOMException ? error.name : '';
  if (name === 'NotAllowedError' || name === 'SecurityError') {
    toast.error(t('shell.presence.microphone.denied'), {
      action: hasNativeBridge()
        ? {
            label: t('shell.presence.microphone.openSettings'),
            onClick: () => {
              void openWithSystem(MICROPHONE_SETTINGS_URL).then((opened) => {
                if (!opened) toast.error(t('shell.presence.microphone.openSettingsError'));
              });
            },
          }
        : undefined,
    });
  } else if (name === 'NotFoundError' || name === 'OverconstrainedError') {
    toast.error(t('shell.presence.microphone.notFound'));
  } else {
    onOther?.(error);
    toast.error(t('shell.presence.microphone.error'));
  }
}
