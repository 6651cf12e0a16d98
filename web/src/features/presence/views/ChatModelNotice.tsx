// Above the composer: why the chat is locked or limited by the model setup.
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { ModelNotice } from '../../../lib/area/ModelNotice';
import { LIMITED_NOTICE_KEY, useModelStatus } from '../../../lib/area/modelStatus';

const LIMITED_LINES = ['memory', 'memories', 'longTexts', 'images', 'answers'] as const;

function readCollapsed(): boolean {
  try {
    return window.localStorage.getItem(LIMITED_NOTICE_KEY) === 'true';
  } catch {
    return false;
  }
}

export function ChatModelNotice({ companionName, openModelSettings }: { companionName: string; openModelSettings?: () => void }) {
  const { t } = useTranslation();
  const status = useModelStatus();
  const [collapsed, setCollapsed] = useState(readCollapsed);
  const chat = status.area('chat');
  const setStored = (value: boolean) => {
    setCollapsed(value);
    try {
      window.localStorage.setItem(LIMITED_NOTICE_KEY, value ? 'true' : 'false');
    } catch {
      // Kept for this visit.
    }
  };

  if (chat?.state === 'locked' && chat.reason === 'local_model_unavailable') {
    const onDevice = status.apple && typeof status.apple.status_text === 'string' ? status.apple.status_text : null;
    return (
      <ModelNotice
        variant="locked"
        description={onDevice ?? t('shell.desktopChat.localModelUnavailable')}
        actionLabel={openModelSettings ? t('presence.modelNotice.changeModel') : undefined}
        onAction={openModelSettings}
      />
    );
  }
  const context = Object.values(status.localContext).find(
    (entry): entry is { code?: string; needed?: number; window?: number; read?: number } => !!entry && typeof entry === 'object',
  );
  if (context) {
    const truncated = context.code === 'ollama_prompt_truncated';
    return (
      <ModelNotice
        variant="locked"
        title={t('presence.modelNotice.contextTitle')}
        description={t(truncated ? 'presence.modelNotice.contextTruncated' : 'presence.modelNotice.contextTooSmall', {
          needed: context.needed,
          window: context.window,
          read: context.read,
        })}
        details={t('presence.modelNotice.resolution')}
      />
    );
  }
  if (chat?.state === 'limited') {
    if (collapsed) {
      return (
        <button type="button" className="self-start rounded-full border border-sky-500/40 px-2 text-xs" onClick={() => setStored(false)}>
          {t('presence.modelNotice.limitedChip')}
        </button>
      );
    }
    return (
      <ModelNotice
        variant="limited"
        title={t('presence.modelNotice.limitedTitle')}
        description={t('presence.modelNotice.limitedText', { companionName })}
        details={[...LIMITED_LINES.map((line) => t(`presence.modelNotice.lines.${line}`)), t('presence.modelNotice.resolution')].join('\n')}
        onCollapse={() => setStored(true)}
      />
    );
  }
  return null;
}
