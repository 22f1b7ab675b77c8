// Small pieces shared by the output views: chips, boxes, the error guard and
// time formatting.
import { Component, type ComponentProps, type ErrorInfo, type ReactNode } from 'react';
import { cn } from '../../lib/cn';

const CHIP_TONES = {
  grey: 'border-border bg-muted text-foreground',
  blue: 'border-info/30 bg-info/10 text-info',
  green: 'border-success/30 bg-success/10 text-success',
  yellow: 'border-warning/40 bg-warning/10 text-warning',
  red: 'border-destructive/30 bg-destructive/10 text-destructive',
  purple: 'border-violet/30 bg-violet-pale text-violet-deep',
} as const;

export type ChipTone = keyof typeof CHIP_TONES;

export function Chip({ tone = 'grey', className, ...props }: ComponentProps<'span'> & { tone?: ChipTone }) {
  return (
    <span
      data-slot="chip"
      className={cn(
        'inline-flex items-center whitespace-nowrap rounded border px-1.5 py-0.5 text-[11px] font-medium leading-none',
        CHIP_TONES[tone],
        className,
      )}
      {...props}
    />
  );
}

/** A result's status: green when finished, yellow otherwise. */
export const StatusChip = ({ status }: { status: string }) => (
  <Chip tone={status === 'FINISHED' ? 'green' : 'yellow'}>{status}</Chip>
);

export function Box({ className, ...props }: ComponentProps<'div'>) {
  return <div className={cn('rounded-md border border-border bg-muted p-2 text-xs', className)} {...props} />;
}

export const Heading = ({ className, ...props }: ComponentProps<'h4'>) => (
  <h4 className={cn('text-sm font-semibold text-foreground', className)} {...props} />
);

export function InlineSpinner({ text }: { text: string }) {
  return (
    <div className="flex items-center gap-2 py-2 text-xs text-muted-foreground" role="status">
      <span className="size-3.5 animate-spin rounded-full border-2 border-border border-t-blue-500" aria-hidden="true" />
      {text}
    </div>
  );
}

export function ErrorNote({ title, message }: { title: string; message: string }) {
  return (
    <div className="rounded-md border border-destructive/30 bg-destructive/10 p-2 text-xs text-destructive" role="alert">
      <p className="font-semibold">{title}</p>
      <p className="mt-1 whitespace-pre-wrap break-words">{message}</p>
    </div>
  );
}

export const errorMessage = (error: unknown) => (error instanceof Error ? error.message : String(error));

/** A mode's place while its call has no output yet; `header` holds the mode selector. */
export function WaitingForOutput({ header }: { header?: ReactNode }) {
  return (
    <div className="space-y-2 text-xs">
      {header}
      <p className="text-muted-foreground">Waiting for output...</p>
    </div>
  );
}

/** Shows `title` and the error's message when its children fail to render. */
export class ViewGuard extends Component<{ title: string; children: ReactNode }, { error?: unknown }> {
  state: { error?: unknown } = {};

  static getDerivedStateFromError(error: unknown) {
    return { error };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error(`${this.props.title}:`, error, info.componentStack);
  }

  render() {
    if (this.state.error !== undefined) return <ErrorNote title={this.props.title} message={errorMessage(this.state.error)} />;
    return this.props.children;
  }
}

/** Local time of day. */
export const timeOfDay = (time: number) => new Date(time).toLocaleTimeString();

/** Local date and time. */
export const dateTime = (time: number | undefined) => (time === undefined ? 'N/A' : new Date(time).toLocaleString());

export const fixed4 = (value: number) => value.toFixed(4);

/**
 * Line colours by source (or series) position, repeating: the stylesheet's
 * chart tokens, so that a theme changes them.
 */
export const LINE_COLOURS = [1, 2, 3, 4, 5, 6].map((n) => `var(--chart-line-${n})`);

export const colourAt = (position: number) => LINE_COLOURS[position % LINE_COLOURS.length];
