import { Outlet } from 'react-router';
import { DebugLogPanel } from '../debug';
import { selectLLMSettings } from '../settings';
import { Sidebar } from '../sidebar';
import { useAppSelector } from './hooks';
import { WorkerStoppedBanner } from './WorkerStoppedBanner';

export function Layout() {
  const { debugMode } = useAppSelector(selectLLMSettings);
  return (
    <div className="flex h-full">
      <Sidebar />
      <main className="flex min-w-0 flex-1 flex-col">
        <WorkerStoppedBanner />
        <div className="min-h-0 flex-1 overflow-y-auto">
          <Outlet />
        </div>
        {debugMode && <DebugLogPanel />}
      </main>
    </div>
  );
}
