// The notes and tasks area: its frame, the notes and the open tasks from the service. It takes over
// the task-open handoff (a reminder or a task target) and the notes search handoff from the chat.
import { useQuery } from '@tanstack/react-query';
import { NotebookPen, Search } from 'lucide-react';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { AreaListView, itemText, retryLoad } from '../../lib/area/AreaListView';
import { AreaLoadError } from '../../lib/area/AreaLoadError';
import { apiGet } from '../../lib/service';
import { shaped } from '../../lib/service/answerShape';
import { SHELL_EVENTS, type CommandTarget } from '../../lib/shell/targets';
import { cn } from '../../lib/ui/cn';
import { note, tasksAnswer } from './answers';

export type NotesViewProps = { target: CommandTarget | null; onTargetConsumed: (found: boolean) => void };

const TASK_OPEN_KEY = 'qel-task-open';
const SEARCH_KEY = 'qel-fenwrix-search';

function takeStored<T>(key: string, read: (raw: string) => T | null): T | null {
  try {
    const raw = window.sessionStorage.getItem(key);
    if (raw === null) return null;
    window.sessionStorage.removeItem(key);
    return read(raw);
  } catch {
    return null;
  }
}

function peekStored<T>(key: string, read: (raw: string) => T | null): T | null {
  try {
    const raw = window.sessionStorage.getItem(key);
    return raw === null ? null : read(raw);
  } catch {
    return null;
  }
}

function readTask(raw: string): { id: string; list: string } | null {
  try {
    const value = JSON.parse(raw) as { id?: unknown; list?: unknown };
    return typeof value?.id === 'string' ? { id: value.id, list: typeof value.list === 'string' ? value.list : '' } : null;
  } catch {
    return null;
  }
}

export function NotesView(props: NotesViewProps) {
  const { t } = useTranslation();
  // A render may be thrown away, so it only looks; the effect below takes the handoff.
  const [openTask, setOpenTask] = useState<string | null>(() => peekStored(TASK_OPEN_KEY, readTask)?.id ?? null);
  const [search, setSearch] = useState(() => peekStored(SEARCH_KEY, (raw) => raw) ?? '');
  const tasks = useQuery({
    queryKey: ['notes', 'tasks'],
    queryFn: () => apiGet('/tasks', { list: 'all' }).then(shaped(tasksAnswer, 'GET /tasks')),
    retry: retryLoad,
  });

  useEffect(() => {
    const onTask = (event: Event) => {
      const task = (event as CustomEvent).detail as { id?: unknown } | null;
      if (typeof task?.id === 'string') setOpenTask(task.id);
      takeStored(TASK_OPEN_KEY, readTask);
    };
    const onSearch = (event: Event) => {
      const query = (event as CustomEvent).detail;
      if (typeof query === 'string') setSearch(query);
      takeStored(SEARCH_KEY, (raw) => raw);
    };
    window.addEventListener(SHELL_EVENTS.taskOpen, onTask);
    window.addEventListener(SHELL_EVENTS.notesSearch, onSearch);
    // A handoff made before this area was on screen waits in the session storage.
    const task = takeStored(TASK_OPEN_KEY, readTask);
    if (task) setOpenTask(task.id);
    const query = takeStored(SEARCH_KEY, (raw) => raw);
    if (query !== null) setSearch(query);
    return () => {
      window.removeEventListener(SHELL_EVENTS.taskOpen, onTask);
      window.removeEventListener(SHELL_EVENTS.notesSearch, onSearch);
    };
  }, []);

  const targetId = props.target?.view === 'notes' && props.target.kind === 'note' ? (props.target.noteId ?? null) : null;
  const open = (tasks.data?.tasks ?? []).filter((task) => !task.done || task.id === openTask);
  return (
    <AreaListView
      area="notes"
      Icon={NotebookPen}
      title={t('shell.areas.notes')}
      path="/api/notes"
      listKey="notes"
      item={note}
      idOf={(item) => itemText(item.id)}
      titleOf={(item) => itemText(item.title)}
      detailOf={(item) => itemText(item.updated_at)}
      targetId={targetId}
      onTargetConsumed={props.target ? props.onTargetConsumed : undefined}
      filter={search}
    >
      <label className="mb-3 flex items-center gap-2 rounded-md border border-[hsl(var(--input))] px-2 py-1 text-sm">
        <Search className="h-4 w-4 text-[hsl(var(--muted-foreground))]" aria-hidden />
        <input
          className="flex-1 bg-transparent outline-none"
          aria-label={t('shell.notes.search')}
          placeholder={t('shell.notes.search')}
          value={search}
          onChange={(event) => setSearch(event.target.value)}
        />
      </label>
      <h2 className="mb-2 text-sm font-semibold">{t('shell.notes.tasks')}</h2>
      {tasks.isError ? <AreaLoadError error={tasks.error} onRetry={() => void tasks.refetch()} /> : null}
      <ul className="mb-4 flex flex-col gap-1" data-testid="notes-tasks">
        {open.map((task) => (
          <li
            key={task.id}
            aria-current={task.id === openTask || undefined}
            className={cn('rounded-md border border-[hsl(var(--border))] px-3 py-1.5 text-sm', task.id === openTask && 'ring-2 ring-[hsl(var(--ring))]')}
          >
            {task.content}
            {task.due_date ? <span className="ml-2 text-xs text-[hsl(var(--muted-foreground))]">{task.due_date}</span> : null}
          </li>
        ))}
      </ul>
      <h2 className="mb-2 text-sm font-semibold">{t('shell.notes.notes')}</h2>
    </AreaListView>
  );
}
