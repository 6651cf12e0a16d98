// The Presence chat engine: what the chat views, the home view and the companion window build on.
export * from './presentation';
export * from './avatars';
export * from './useAmbientExpression';
export * from './companionSwitch';
export * from './socket';
export * from './history';
export * from './chatController';
export * from './useChat';
export { HistoryDrawer } from './HistoryDrawer';
export { ArchiveView, type ArchiveState } from './ArchiveView';
export { PresenceChat } from './PresenceChat';
export * from './streamingRender';
export * from './openSource';
