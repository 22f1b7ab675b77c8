// One tool call of an AI message: its name and state, arguments, the approval
// decision where one is needed, and its output.
import { Check, ChevronDown, ChevronRight, ExternalLink, Loader2, X } from 'lucide-react';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { cn } from '../../lib/cn';
import { visibleText } from '../../lib/visibleText';
import { invoke } from '../../platform';
import {
  holdsChartOrTable,
  isCommandOutputResult,
  isDiagramResult,
  isLogsResult,
  isTextResult,
  isTimeSeriesResult,
  JsonView,
  SummaryView,
  TableView,
  type OutputMode,
} from '../outputs';
import type { ToolCall, ToolOutput } from '../types';
import { ArgumentsLine } from './ToolArguments';
import { openWebAddress } from './MarkdownText';
import { ToolOutputErrorBoundary } from './ToolOutputErrorBoundary';
import { cardState, outputFailed, toolLink } from './toolCallModel';

export type ApproveAction = (approvalId: string, resume?: boolean) => void | Promise<void>;
export type RejectAction = (approvalId: string) => void | Promise<void>;

export interface ToolCallDisplayProps {
  toolCall: ToolCall;
  toolOutput?: ToolOutput;
  onApprove?: ApproveAction;
  onReject?: RejectAction;
}

const MODE_LABELS: Record<OutputMode, string> = { summary: 'AUTO', json: 'JSON', table: 'TABLE' };

/** Whether a list result has no view of its own kind, so JSON shows it best. */
function plainList(result: unknown): boolean {
  return (
    Array.isArray(result) &&
    !isTimeSeriesResult(result) &&
    !isLogsResult(result) &&
    !isTextResult(result) &&
    !isCommandOutputResult(result) &&
    !isDiagramResult(result)
  );
}

/** The tool's name, with a link to the tool's own page when its result names
 * one. The model writes the name: it is shown with nothing hidden. */
export function ToolNameLine({ name: written, output }: { name: string; output?: ToolOutput }) {
  const link = toolLink(written, output);
  const name = visibleText(written);
  if (link) {
    return (
      <span className="flex max-w-full shrink-0 items-center gap-1.5 font-mono text-xs font-semibold">
        <a
          href={link}
          target="_blank"
          rel="noreferrer noopener"
          aria-label={`Open ${name}`}
          className="shrink-0 text-violet hover:opacity-80"
          onClick={(event) => openWebAddress(event, link)}
        >
          <ExternalLink className="size-3.5" />
        </a>
        <span className="truncate">{name}</span>
      </span>
    );
  }
  return <span className="max-w-full shrink-0 truncate font-mono text-xs font-semibold">{`🛠 ${name}`}</span>;
}

const CHIPS = {
  pending: { text: 'PENDING', className: 'bg-warning/10 text-warning border-warning/40' },
  approved: { text: 'APPROVED', className: 'bg-success/10 text-success border-success/30' },
  rejected: { text: 'REJECTED', className: 'bg-destructive/10 text-destructive border-destructive/30' },
  timeout: { text: 'TIMED OUT', className: 'bg-destructive/10 text-destructive border-destructive/30' },
} as const;

function Chip({ className, children, testId }: { className: string; children: ReactNode; testId: string }) {
  return (
    <span data-testid={testId} className={cn('rounded border px-1.5 py-0.5 text-[10px] font-semibold tracking-wide', className)}>
      {children}
    </span>
  );
}

function badgeClass(badge: string) {
  if (badge === 'approved') return 'bg-success/10 text-success border-success/30';
  if (badge === 'timeout') return 'bg-warning/10 text-warning border-warning/40';
  return 'bg-destructive/10 text-destructive border-destructive/30';
}

const failureText = (err: unknown) =>
  (err instanceof Error ? err.message : typeof err === 'string' ? err : '') || 'Unknown error';

interface WholeOutput {
  loading: boolean;
  /** When the load began, for the time shown while it runs. */
  since?: number;
  result?: unknown;
  error?: string;
}

/** The whole result of an output whose stream sent only its head: fetched
 * when the card is opened. A load that failed (a worker that stopped under
 * it, a time-out) is tried again when the card is opened again, or at once
 * with `retry`; a result once loaded is kept. */
function useWholeOutput(output: ToolOutput | undefined, opened: boolean): WholeOutput & { retry: () => void } {
  const [whole, setWhole] = useState<WholeOutput>({ loading: false });
  const [attempt, setAttempt] = useState(0);
  // The output and attempt last asked for; a newer ask wins over an older answer.
  const asked = useRef<string | null>(null);
  const cut = output?.cut;
  const outputId = output?.id;
  const toolCallId = output?.toolCallId;
  const investigationId = cut?.investigationId;
  const loaded = whole.result !== undefined;
  useEffect(() => {
    if (!opened || !outputId || !cut || loaded) return;
    const key = `${outputId}#${attempt}`;
    if (asked.current === key) return;
    asked.current = key;
    if (!investigationId) {
      setWhole({ loading: false, error: 'the investigation is not known yet' });
      return;
    }
    setWhole({ loading: true, since: Date.now() });
    const current = () => asked.current === key;
    invoke<unknown>('get_tool_output', { investigationId, toolCallId })
      .then((answer) => {
        if (!current()) return;
        const record = typeof answer === 'object' && answer !== null ? (answer as Record<string, unknown>) : {};
        if (typeof record.error === 'string') setWhole({ loading: false, error: record.error });
        else if (record.result === undefined) setWhole({ loading: false, error: 'the answer held no result' });
        else setWhole({ loading: false, result: record.result });
      })
      .catch((err: unknown) => {
        if (current()) setWhole({ loading: false, error: failureText(err) });
      });
  }, [opened, outputId, cut, loaded, attempt, investigationId, toolCallId]);
  // Closing a card whose load failed lets the next opening try again.
  const failed = whole.error !== undefined;
  useEffect(() => {
    if (!opened && failed) setAttempt((value) => value + 1);
  }, [opened, failed]);
  const retry = () => setAttempt((value) => value + 1);
  return { ...whole, retry };
}

/** Seconds since `since`, counted while `running`. */
function useElapsedSeconds(since: number | undefined, running: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!running) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [running, since]);
  return since === undefined ? 0 : Math.max(0, Math.floor((now - since) / 1000));
}

/** A size as the load note writes it: 21.0 MB, 16 KB or 900 bytes. */
export function formatSize(bytes: number): string {
  if (bytes >= 1_000_000) return `${(bytes / 1_000_000).toFixed(1)} MB`;
  if (bytes >= 1_000) return `${Math.round(bytes / 1_000)} KB`;
  return `${bytes} bytes`;
}

export function ToolCallDisplay({ toolCall, toolOutput, onApprove, onReject }: ToolCallDisplayProps) {
  const [expanded, setExpanded] = useState(false);
  const [mode, setMode] = useState<OutputMode>('summary');
  const [busy, setBusy] = useState<'approve' | 'reject' | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const running = useRef(false);
  const whole = useWholeOutput(toolOutput, expanded);
  const loadSeconds = useElapsedSeconds(whole.since, whole.loading);
  const shown = whole.result !== undefined && toolOutput ? { ...toolOutput, result: whole.result, cut: undefined } : toolOutput;
  const state = cardState(toolCall, toolOutput);

  // A plain list shows best as JSON; decided once, when the output arrives.
  const seenOutput = useRef<string | null>(null);
  useEffect(() => {
    if (!toolOutput || toolOutput.result === undefined || seenOutput.current === toolOutput.id) return;
    seenOutput.current = toolOutput.id;
    if (plainList(toolOutput.result)) setMode('json');
    // A chart or a table is what the user came for: its card stays open,
    // also when the investigation is opened again.
    if (!toolOutput.cut && !outputFailed(toolOutput) && holdsChartOrTable(toolOutput.result)) setExpanded(true);
  }, [toolOutput]);

  const decide = async (kind: 'approve' | 'reject') => {
    const approvalId = toolCall.approvalId;
    if (running.current || !approvalId) return;
    running.current = true;
    setBusy(kind);
    setActionError(null);
    try {
      if (kind === 'approve') await onApprove?.(approvalId, true);
      else await onReject?.(approvalId);
    } catch (err) {
      setActionError(`Failed to ${kind}: ${failureText(err)}`);
    } finally {
      running.current = false;
      setBusy(null);
    }
  };

  const showButtons = state.approval === 'pending' && !toolOutput && Boolean(toolCall.approvalId) && Boolean(onApprove && onReject);
  const showBody = !state.collapsible || expanded;
  const { succeeded } = state;
  const crossed = state.failed || state.approval === 'rejected' || state.approval === 'timeout';
  const isList = Array.isArray(toolOutput?.result);

  const selector = expanded ? (
    <div className="mb-1.5 flex gap-1" role="group" aria-label="Output view">
      {(isList ? (['summary', 'json', 'table'] as const) : (['summary', 'json'] as const)).map((value) => (
        <button
          key={value}
          type="button"
          aria-pressed={mode === value}
          className={cn(
            'rounded px-2 py-0.5 text-[10px] font-semibold',
            mode === value ? 'bg-violet text-primary-foreground' : 'bg-muted text-muted-foreground hover:text-foreground',
          )}
          onClick={() => setMode(value)}
        >
          {MODE_LABELS[value]}
        </button>
      ))}
    </div>
  ) : null;

  let outputView: ReactNode = null;
  if (shown && state.approval !== 'pending') {
    if (shown.isError) {
      const text = typeof shown.result === 'string' ? shown.result : JSON.stringify(shown.result, null, 2);
      outputView = (
        <pre className="overflow-x-auto whitespace-pre-wrap rounded-md border border-destructive/30 bg-destructive/10 p-2 text-xs text-destructive">{text}</pre>
      );
    } else {
      outputView =
        mode === 'summary' ? (
          <>
            {selector}
            <ToolOutputErrorBoundary>
              <SummaryView output={shown} call={toolCall} />
            </ToolOutputErrorBoundary>
          </>
        ) : (
          <ToolOutputErrorBoundary
            key={mode}
            title={`Error rendering ${mode} view`}
            actionLabel="Switch to AUTO view"
            onAction={() => setMode('summary')}
          >
            {mode === 'json' ? <JsonView output={shown} header={selector} /> : <TableView output={shown} header={selector} />}
          </ToolOutputErrorBoundary>
        );
    }
    if (shown.cut) {
      outputView = (
        <>
          <p data-testid="output-note" className="text-muted-foreground">
            {whole.error ? `${shown.cut.note} Loading it failed: ${whole.error}` : shown.cut.note}
            {whole.error && (
              <button type="button" className="ml-1 text-violet hover:underline" onClick={whole.retry}>
                Try again
              </button>
            )}
          </p>
          {whole.loading && (
            <p data-testid="output-loading" role="status" className="flex items-center gap-2 text-muted-foreground">
              <Loader2 className="size-3.5 animate-spin" />
              {`Loading the whole result${shown.cut.size > 0 ? ` (${formatSize(shown.cut.size)})` : ''}... ${loadSeconds} s`}
            </p>
          )}
          <pre className="max-h-96 overflow-auto whitespace-pre-wrap rounded-md bg-muted p-2 font-mono text-xs">
            {typeof shown.result === 'string' ? shown.result : ''}
          </pre>
        </>
      );
    }
  }

  return (
    <div
      data-testid="tool-call"
      data-edge={state.edgeColour}
      className="min-w-0 rounded-md border border-l-4 bg-card text-card-foreground shadow-xs"
      style={{ borderLeftColor: state.edgeColour }}
    >
      <div
        className={cn('flex flex-wrap items-center gap-x-2 gap-y-1.5 px-3 py-2', state.collapsible && 'cursor-pointer')}
        onClick={state.collapsible ? () => setExpanded((value) => !value) : undefined}
      >
        <ToolNameLine name={toolCall.name} output={toolOutput} />
        {state.waiting && <Loader2 aria-label="Running" className="size-3.5 shrink-0 animate-spin text-info" />}
        {succeeded && <Check aria-label="Succeeded" className="size-3.5 shrink-0 text-success" />}
        {crossed && <X aria-label="Failed" className="size-3.5 shrink-0 text-destructive" />}
        <div className="ml-auto flex shrink-0 items-center gap-1.5" onClick={(event) => event.stopPropagation()}>
          {state.approval && (
            <Chip testId="approval-chip" className={CHIPS[state.approval].className}>
              {CHIPS[state.approval].text}
            </Chip>
          )}
          {state.badge !== undefined && (
            <Chip testId="badge" className={badgeClass(state.badge)}>
              {state.badge.toUpperCase()}
            </Chip>
          )}
          {state.held !== undefined && (
            <Chip testId="held-chip" className={CHIPS.pending.className}>
              WAITING
            </Chip>
          )}
          {state.stopped !== undefined && (
            <Chip testId="stopped-chip" className={badgeClass('timeout')}>
              STOPPED
            </Chip>
          )}
          {state.unknown !== undefined && (
            <Chip testId="unknown-chip" className={badgeClass('timeout')}>
              OUTCOME UNKNOWN
            </Chip>
          )}
          {state.failed && state.unknown === undefined && state.approval === 'approved' && (
            <Chip testId="failed-chip" className={badgeClass('failed')}>
              FAILED
            </Chip>
          )}
          {showButtons && (
            <>
              <button
                type="button"
                disabled={busy !== null}
                className="inline-flex items-center gap-1 rounded bg-success px-2 py-1 text-xs font-medium text-success-foreground hover:bg-success/90 disabled:opacity-60"
                onClick={() => void decide('approve')}
              >
                {busy === 'approve' ? (
                  <>
                    <Loader2 className="size-3 animate-spin" />
                    ...
                  </>
                ) : (
                  'Approve and Execute'
                )}
              </button>
              <button
                type="button"
                disabled={busy !== null}
                className="inline-flex items-center gap-1 rounded border border-destructive/30 px-2 py-1 text-xs font-medium text-destructive hover:bg-destructive/10 disabled:opacity-60"
                onClick={() => void decide('reject')}
              >
                {busy === 'reject' ? (
                  <>
                    <Loader2 className="size-3 animate-spin" />
                    ...
                  </>
                ) : (
                  'Reject'
                )}
              </button>
            </>
          )}
          {state.collapsible && (
            <button
              type="button"
              aria-label={expanded ? 'Collapse tool' : 'Expand tool'}
              title={expanded ? 'Collapse tool' : 'Expand tool'}
              className="rounded p-0.5 text-muted-foreground hover:bg-accent"
              onClick={() => setExpanded((value) => !value)}
            >
              {expanded ? <ChevronDown className="size-4" /> : <ChevronRight className="size-4" />}
            </button>
          )}
        </div>
      </div>
      {actionError && (
        <p role="alert" className="px-3 pb-1 text-xs text-destructive">
          {actionError}
        </p>
      )}
      {(toolCall.arguments || toolCall.status === 'pending') && (
        <div className="px-3 pb-2">
          <ArgumentsLine args={toolCall.arguments} />
        </div>
      )}
      {showBody && (
        <div className="space-y-2 border-t px-3 py-2 text-xs empty:hidden">
          {state.approval === 'pending' && toolCall.requiresApproval && !toolOutput && (
            <p className="text-warning">This tool call requires approval before execution.</p>
          )}
          {state.approval === 'pending' && toolCall.approvalReason && !toolOutput && (
            <p data-testid="approval-reason" className="text-muted-foreground">
              {`Why it asks: ${toolCall.approvalReason}`}
            </p>
          )}
          {state.waiting && (
            <p className="flex items-center gap-2 text-muted-foreground">
              <Loader2 className="size-3.5 animate-spin" />
              Waiting for tool to complete...
            </p>
          )}
          {state.held !== undefined && (
            <p data-testid="held-note" className="text-warning">
              {state.held}
            </p>
          )}
          {state.unknown !== undefined && (
            <p data-testid="unknown-note" className="text-warning">
              {state.unknown}
            </p>
          )}
          {state.stopped !== undefined && (
            <p data-testid="stopped-note" className="text-warning">
              {`Stopped before it was done; what it found is partial: ${state.stopped}`}
            </p>
          )}
          {outputView}
          {!toolOutput && toolCall.status === 'pending' && !state.waiting && state.held === undefined && (
            <p className="text-muted-foreground">Waiting for tool execution...</p>
          )}
        </div>
      )}
    </div>
  );
}
