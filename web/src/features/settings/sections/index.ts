// The sections of the settings page in their order. A section's content lives in its own component;
// other parts of the application fill the slots by changing the component named here.
import { AppearanceSection } from './AppearanceSection';
import { BehaviorSection } from './BehaviorSection';
import { ConnectionSection } from './ConnectionSection';
import { LanguageSection } from './LanguageSection';
import { LogsSection } from './LogsSection';
import { ModelsSection } from './ModelsSection';
import { NotificationsSection } from './NotificationsSection';
import { ProfileSection } from './ProfileSection';
import { AppLockSection } from '../../appLock/AppLockSection';
import { SettingsAutomationsSection } from '../../runek/automations/SettingsAutomationsSection';
import { DataSection, SettingsCompanionSection } from './SlotSections';
import type { SettingsSectionContext, SettingsSectionEntry } from './types';
import { DesktopCompanionSetting } from '../../desktop-companion/DesktopCompanionSetting';
import { supportsDesktopCompanionEdition } from '../../desktop-companion/module';

const alpha = ({ user }: SettingsSectionContext) => user?.edition === 'alpha';

export const SETTINGS_SECTIONS: readonly SettingsSectionEntry[] = [
  { id: 'profile', labelKey: 'settings.sections.profile', Component: ProfileSection },
  { id: 'language', labelKey: 'settings.sections.language', Component: LanguageSection },
  { id: 'security', labelKey: 'settings.sections.security', visible: ({ native }) => native, Component: AppLockSection },
  { id: 'appearance', labelKey: 'settings.sections.appearance', Component: AppearanceSection },
  { id: 'companion', labelKey: 'settings.sections.companion', visible: alpha, Component: SettingsCompanionSection },
  { id: 'models', labelKey: 'settings.sections.models', Component: ModelsSection },
  {
    id: 'desktop-companion',
    labelKey: 'settings.personal.desktopCompanion.title',
    visible: ({ native, user }) => native && supportsDesktopCompanionEdition(user?.edition),
    Component: DesktopCompanionSetting,
  },
  { id: 'behavior', labelKey: 'settings.sections.behavior', Component: BehaviorSection },
  { id: 'notifications', labelKey: 'settings.sections.notifications', Component: NotificationsSection },
  { id: 'automations', labelKey: 'settings.sections.automations', Component: SettingsAutomationsSection },
  { id: 'connection', labelKey: 'settings.sections.connection', Component: ConnectionSection },
  { id: 'system', labelKey: 'settings.sections.system', Component: LogsSection },
  { id: 'data', labelKey: 'settings.sections.dataKey', visible: (c) => alpha(c) && c.native, Component: DataSection },
];

export { nativeBackupAvailable } from '../../backup/backupBridge';
