// The parts each test group of the debug page shares: the status of its last
// check, shown as an icon and as a word, and the last thing it got back.

export type ProbeStatus = 'idle' | 'testing' | 'success' | 'error';

/** What a group's last call came back with. */
export type ProbeOutcome = { ok: true; value: unknown } | { ok: false; error: string };

const ICONS: Record<ProbeStatus, string> = {
  idle: '○',
  testing: '◔',
  success: '✔',
  error: '✖',
};

/** Decorative: the status word is always shown beside it. */
export function StatusIcon({ status }: { status: ProbeStatus }) {
  return (
    <span className={`status-icon status-${status}${status === 'idle' ? ' muted' : ''}`} aria-hidden="true">
      {ICONS[status]}
    </span>
  );
}

export function StatusBadge({ status, testId }: { status: ProbeStatus; testId: string }) {
  return (
    <span className={`status status-${status}`} data-testid={testId}>
      {status}
    </span>
  );
}

/** The result as JSON with two-space indentation, or the error text. */
export function OutcomeView({ outcome, testId }: { outcome: ProbeOutcome | null; testId: string }) {
  if (!outcome) return null;
  if (outcome.ok) {
    return (
      <pre className="result" data-testid={`${testId}-result`}>
        {JSON.stringify(outcome.value, null, 2) ?? 'undefined'}
      </pre>
    );
  }
  return (
    <p className="error" role="alert" data-testid={`${testId}-error`}>
      {outcome.error}
    </p>
  );
}
