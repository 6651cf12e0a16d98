// The shape of the calendar's list items; an answer out of shape shows the area's own load error.
import { obj, opt, str } from '../../lib/service/answerShape';

export const calendarEvent = obj({ uid: str, summary: opt(str), start: opt(str), location: opt(str) });
