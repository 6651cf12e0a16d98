// The shapes of the notes area's answers; an answer out of shape shows the area's own load error.
import { bool, type Check, nullable, obj, opt, optList, str } from '../../lib/service/answerShape';

export interface Task {
  id: string;
  content: string;
  done?: boolean;
  due_date?: string | null;
  list?: string;
}

export const note = obj({ id: str, title: opt(str), updated_at: opt(str) });

const task: Check<Task> = obj({ id: str, content: str, done: opt(bool), due_date: opt(nullable(str)), list: opt(str) });
export const tasksAnswer = obj({ tasks: optList(task) });
