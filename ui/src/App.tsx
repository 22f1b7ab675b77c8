import { DebugPage } from './debug';

export function App() {
  return <DebugPage />;
}
