// The shapes of the news area's answers; an answer out of shape shows the area's own load error.
import { bool, obj, opt, optList, str } from '../../lib/service/answerShape';

export const newsCard = obj({ id: str, title: opt(str), source: opt(str) });
export const newsDays = obj({ days: optList(str) });
// Of the settings record this area reads one switch.
export const readAlongSetting = obj({ quarridel_read_along: opt(bool) });
