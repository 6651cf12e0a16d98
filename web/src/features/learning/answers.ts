// The shape of the learning area's list items; an answer out of shape shows the area's own load error.
import { obj, opt, str, strOrNum } from '../../lib/service/answerShape';

export const course = obj({ id: strOrNum, title: opt(str), progress: opt(strOrNum) });
