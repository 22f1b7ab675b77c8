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
    <div className="space-y-2 rounded-lg border border-success/30 bg-success/5 p-3" data-testid="executions-panel">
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
              className="ml-auto inline-flex items-center gap-1 rounded bg-success px-2 py-1 text-xs font-medium text-success-foreground hover:bg-success/90"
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
