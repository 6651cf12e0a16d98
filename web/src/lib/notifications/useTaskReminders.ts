// Task reminders from the event socket: one toast (and, behind other windows, one system
// notification) per task and time.
import { useEffect } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { subscribeEvents } from '../service/events';
import { notifyTaskReminder, openTaskHandoff } from './notifications';

export function useTaskReminders(open: () => Promise<unknown> | void): void {
  const { t } = useTranslation();
  useEffect(() => {
    const seen = new Set<string>();
    return subscribeEvents((message) => {
      if (message.type !== 'task_reminder') return;
      const key = `${String(message.task_id)}:${String(message.fire_at)}`;
      if (seen.has(key)) return;
      seen.add(key);
      const task = { id: String(message.task_id), list: String(message.list ?? '') };
      const content = typeof message.content === 'string' ? message.content : '';
      const description = message.due_date
        ? t('shell.fenwrix.tasks.reminder.toastDue', { date: String(message.due_date ?? ''), time: String(message.due_time ?? '') }).trim()
        : t('shell.fenwrix.tasks.reminder.toastPlain');
      toast(content, {
        description,
        action: {
          label: t('shell.fenwrix.tasks.reminder.open'),
          onClick: () => void Promise.resolve(open()).then(() => openTaskHandoff(task)),
        },
      });
      void notifyTaskReminder(t('shell.fenwrix.tasks.reminder.title'), content, task);
    });
  }, [open, t]);
}
