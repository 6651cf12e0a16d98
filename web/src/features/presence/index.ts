// The Presence chat engine: what the chat views, the home view and the companion window build on.
export * from '../../lib/companion/presentation';
export * from '../../lib/companion/avatars';
export * from '../../lib/companion/useAmbientExpression';
export * from './companionSwitch';
export * from '../../lib/chat/socket';
export * from '../../lib/chat/history';
export * from '../../lib/chat/chatController';
export * from '../../lib/chat/useChat';
export { HistoryDrawer } from './HistoryDrawer';
export { ArchiveView, type ArchiveState } from './ArchiveView';
export { PresenceChat } from './PresenceChat';
export * from './streamingRender';
export * from './openSource';
