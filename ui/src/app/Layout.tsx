import { Outlet } from 'react-router';
import { selectLLMSettings } from '../settings';
import { Sidebar } from '../sidebar';
import { useAppSelector } from './hooks';

/** The debug log panel's place under the page while debug mode is on. */
function DebugLogSlot() {
  return (
    <div className="h-48 shrink-0 border-t bg-muted p-3 text-xs text-muted-foreground" data-testid="debug-log-panel">
      Debug log
    </div>
  );
}

export function Layout() {
  const { debugMode } = useAppSelector(selectLLMSettings);
  return (
    <div className="flex h-full">
      <Sidebar />
      <main className="flex min-w-0 flex-1 flex-col">
        <div className="min-h-0 flex-1 overflow-y-auto">
          <Outlet />
        </div>
        {debugMode && <DebugLogSlot />}
      </main>
    </div>
  );
}
