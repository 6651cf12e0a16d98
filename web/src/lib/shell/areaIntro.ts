// The shell's area introduction, offered to the area's header as its information button.
import { createContext, useContext } from 'react';

export interface AreaIntroHandle {
  show: () => void;
  title: string;
}

export const AreaIntroContext = createContext<AreaIntroHandle | null>(null);

export function useAreaIntroHandle(): AreaIntroHandle | null {
  return useContext(AreaIntroContext);
}
