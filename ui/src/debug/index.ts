export { DebugPage } from './DebugPage';
export { DebugLogPanel } from './DebugLogPanel';
