// Keeping a saved chat message as a moment: checks that the timeline is on, then opens the editor with
// a seed made from the message and writes the new entry.
import * as Dialog from '@radix-ui/react-dialog';
import { Loader2 } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { createEntry, createTopic, scanStatus, topicList, type PalluEntry, type PalluTopic } from './api';
import { captureKind, captureSeed, type CaptureMessage, type EditorResult } from './editor';
import { MomentEditor } from './MomentEditor';

export interface PalluCaptureProps {
  message: CaptureMessage;
  sourceMessageIds: number[];
  personaName: string;
  onClose: () => void;
  onCaptured?: (entry: PalluEntry) => void;
}

export function PalluCapture({ message, sourceMessageIds, personaName, onClose, onCaptured }: PalluCaptureProps) {
  const { t } = useTranslation();
  const [topics, setTopics] = useState<PalluTopic[] | null>(null);
  const [saving, setSaving] = useState(false);
  const savingRef = useRef(false);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  // The seed is made once, when the dialog opens.
  const [seed] = useState(() => {
    const s = captureSeed(message);
    const fallback =
      s.titleFallback === 'image' ? t('shell.pallu.capture.seedImage') : s.titleFallback === 'moment' ? t('shell.pallu.capture.seedMoment') : null;
    return { title: fallback ?? s.title, meaning: s.meaning, perspective: s.perspective, recall: s.recall };
  });

  useEffect(() => {
    const controller = new AbortController();
    Promise.all([scanStatus({ signal: controller.signal }), topicList({ signal: controller.signal })]).then(
      ([status, list]) => {
        if (status.mode === 'off') {
          toast.error(t('shell.pallu.errors.captureOff'));
          closeRef.current();
          return;
        }
        setTopics(list);
      },
      () => {
        if (controller.signal.aborted) return;
        toast.error(t('shell.pallu.errors.captureCheck'));
        closeRef.current();
      },
    );
    return () => controller.abort();
  }, [t]);

  const save = async (result: EditorResult) => {
    if (message.savedId === null || savingRef.current) return;
    if (result.perspective === 'companion') {
      toast.error(t('shell.pallu.errors.manualCompanion'));
      return;
    }
    savingRef.current = true;
    setSaving(true);
    try {
      const topicIds = [...result.topicIds];
      if (result.newTopicLabel) {
        const topic = await createTopic(result.newTopicLabel);
        setTopics((list) => (list && !list.some((x) => x.id === topic.id) ? [...list, topic] : list));
        if (!topicIds.includes(topic.id)) topicIds.push(topic.id);
      }
      const entry = await createEntry({
        sourceMessageIds,
        title: result.title,
        sharedSummary: result.meaning,
        perspective: result.perspective,
        recallPolicy: result.recall,
        topicIds,
        kind: captureKind(message, sourceMessageIds),
      });
      toast.success(t('shell.pallu.toasts.captured'));
      onCaptured?.(entry);
      onClose();
    } catch {
      toast.error(t('shell.pallu.errors.captureSave'));
    } finally {
      savingRef.current = false;
      setSaving(false);
    }
  };

  if (!topics) {
    return (
      <Dialog.Root open onOpenChange={(open) => !open && onClose()}>
        <Dialog.Portal>
          <Dialog.Overlay className="fixed inset-0 z-40 bg-black/40" />
          <Dialog.Content
            className="fixed left-1/2 top-1/2 z-50 flex w-[min(20rem,90vw)] -translate-x-1/2 -translate-y-1/2 flex-col items-center gap-2 rounded-xl border border-[hsl(var(--border))] bg-[hsl(var(--popover))] p-5 text-[hsl(var(--popover-foreground))] shadow-xl"
            data-testid="pallu-capture-checking"
          >
            <Dialog.Title className="text-lg font-semibold">{t('shell.pallu.title')}</Dialog.Title>
            <Loader2 className="h-5 w-5 animate-spin" aria-hidden />
            <Dialog.Description role="status" className="text-sm">
              {t('shell.pallu.capture.checking')}
            </Dialog.Description>
          </Dialog.Content>
        </Dialog.Portal>
      </Dialog.Root>
    );
  }

  return (
    <MomentEditor
      open
      seed={seed}
      topics={topics}
      saving={saving}
      onSave={(result) => void save(result)}
      onClose={onClose}
      personaName={personaName}
      sourceLabel={t('shell.pallu.editor.sourceFallback')}
    />
  );
}
