import { Play } from 'lucide-react';
import { ToolNameLine } from '../messages/ToolCallDisplay';
import { ArgumentsLine } from '../messages/ToolArguments';

export interface PendingExecution {
  approval_id: string;
  tool_name: string;
  tool_args: string;
}

/** Approved calls of a paused investigation, waiting for the run that executes them. */
export function ExecutionsPanel({ executions, onExecute }: { executions: PendingExecution[]; onExecute: () => void }) {
  if (executions.length === 0) return null;
  return (
    <div className="space-y-2 rounded-lg border border-green-300 bg-green-50/60 p-3" data-testid="executions-panel">
      {executions.length > 1 && (
        <p className="text-xs text-muted-foreground">
          These tools have been approved and are ready to execute. Click "Execute" to continue the investigation.
        </p>
      )}
      {executions.map((execution) => (
        <div key={execution.approval_id} className="space-y-1 rounded-md border bg-card px-3 py-2">
          <div className="flex items-center gap-2">
            <ToolNameLine name={execution.tool_name} />
            <button
              type="button"
              className="ml-auto inline-flex items-center gap-1 rounded bg-green-600 px-2 py-1 text-xs font-medium text-white hover:bg-green-700"
              onClick={onExecute}
            >
              <Play className="size-3" />
              Execute
            </button>
          </div>
          <ArgumentsLine args={execution.tool_args} label="Args:" hint="(click to view arguments)" />
        </div>
      ))}
    </div>
  );
}
