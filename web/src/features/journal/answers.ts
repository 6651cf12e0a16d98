// The shape of the journal's list items; an answer out of shape shows the area's own load error.
import { obj, opt, str, strOrNum } from '../../lib/service/answerShape';

export const journalEntry = obj({ id: strOrNum, title: opt(str), entry_date: opt(str) });
