// The shape of the vault's list items; an answer out of shape shows the area's own load error.
import { obj, opt, str } from '../../lib/service/answerShape';

export const vaultDocument = obj({ path: str, name: opt(str) });
