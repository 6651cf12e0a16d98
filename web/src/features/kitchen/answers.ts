// The shape of the kitchen area's list items; an answer out of shape shows the area's own load error.
import { obj, opt, str, strOrNum } from '../../lib/service/answerShape';

export const recipe = obj({ id: strOrNum, title: opt(str), category: opt(str) });
