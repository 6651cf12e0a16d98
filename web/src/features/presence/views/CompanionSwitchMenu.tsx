// The home view's companion switch: the current companion's avatar opens a menu of the others.
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { ChibiAvatar } from '../../../lib/companion/avatars';
import { useCompanionSwitchInProgress, type SwitchableCompanion, type SwitchBlockReason } from '../companionSwitch';

export interface CompanionSwitchProps {
  companions: SwitchableCompanion[];
  /** Runs the switch; refusals and failures are told by the switch itself. */
  onSwitch: (companion: SwitchableCompanion) => Promise<void>;
}

export function CompanionSwitchMenu({
  companions,
  onSwitch,
  companionId,
  blockReason,
}: CompanionSwitchProps & { companionId?: string | null; blockReason: SwitchBlockReason | null }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const arriving = useCompanionSwitchInProgress();
  if (!companions.length) return null;
  const label = blockReason
    ? t('presence.home.companion.blocked', { reason: t(`shell.presence.companionSwitch.reasons.${blockReason}`) })
    : t('presence.home.companion.switch');
  return (
    <div className="relative" data-testid="companion-switch">
      <button
        type="button"
        className={`flex size-9 items-center justify-center overflow-hidden rounded-full border border-[hsl(var(--border))] ${arriving ? 'animate-pulse' : ''}`}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-label={label}
        title={label}
        onClick={() => setOpen((o) => !o)}
      >
        <ChibiAvatar companionId={companionId ?? undefined} size={28} />
      </button>
      {open ? (
        <div
          role="menu"
          aria-label={label}
          className="absolute right-0 z-20 mt-1 flex w-56 flex-col rounded border border-[hsl(var(--border))] bg-[hsl(var(--popover))] p-1 shadow-lg"
        >
          {companions.map((companion) => (
            <button
              key={companion.id}
              type="button"
              role="menuitem"
              className="flex items-center gap-2 px-2 py-1 text-left"
              onClick={() => {
                setOpen(false);
                // A refused or failed switch has shown its toast already.
                onSwitch(companion).catch(() => {});
              }}
            >
              <ChibiAvatar companionId={companion.id} size={20} />
              <span>{companion.name}</span>
            </button>
          ))}
        </div>
      ) : null}
    </div>
  );
}
