// The Presence chat engine: what the chat views, the home view and the companion window build on.
export * from '../../lib/companion/presentation';
export * from '../../lib/companion/avatars';
export * from '../../lib/companion/useAmbientExpression';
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
