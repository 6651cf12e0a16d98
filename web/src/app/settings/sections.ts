// The sections of the settings page in their order. A section's content lives in its own component,
// brought by the part of the application it belongs to.
import { AppearanceSection } from '../../features/settings/sections/AppearanceSection';
import { BehaviorSection } from '../../features/settings/sections/BehaviorSection';
import { ConnectionSection } from '../../features/settings/sections/ConnectionSection';
import { LanguageSection } from '../../features/settings/sections/LanguageSection';
import { LogsSection } from '../../lib/settings/LogsSection';
import { ModelsSection } from '../../features/settings/sections/ModelsSection';
import { NotificationsSection } from '../../features/settings/sections/NotificationsSection';
import { ProfileSection } from '../../features/settings/sections/ProfileSection';
import { AppLockSection } from '../../features/app-lock/AppLockSection';
import { SettingsAutomationsSection } from '../../features/runek/automations/SettingsAutomationsSection';
import { DataSection, SettingsCompanionSection } from './SlotSections';
import type { SettingsSectionContext, SettingsSectionEntry } from '../../lib/settings/sections';
import { DesktopCompanionSetting } from '../../features/desktop-companion/DesktopCompanionSetting';
import { supportsDesktopCompanionEdition } from '../../features/desktop-companion/module';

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
