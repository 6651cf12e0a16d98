// The shape of the travel area's list items; an answer out of shape shows the area's own load error.
import { obj, opt, str, strOrNum } from '../../lib/service/answerShape';

export const trip = obj({ id: strOrNum, title: opt(str), dates: opt(str) });
