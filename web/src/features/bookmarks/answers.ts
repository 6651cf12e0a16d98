// The shape of the bookmarks area's list items; an answer out of shape shows the area's own load error.
import { obj, opt, str, strOrNum } from '../../lib/service/answerShape';

export const bookmark = obj({ id: strOrNum, title: opt(str), url: opt(str) });
