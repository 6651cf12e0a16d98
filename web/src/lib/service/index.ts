export * from './client';
export * from './events';
export * from './links';
export type * from './types';
