import { cn } from '../lib/cn';

/** A centred violet spinner with a line of text under it. */
export function CenteredSpinner({ text, className }: { text: string; className?: string }) {
  return (
    <div className={cn('flex h-full min-h-40 w-full flex-col items-center justify-center gap-3', className)}>
      <div
        className="size-8 animate-spin rounded-full border-4 border-violet-pale border-t-violet"
        aria-hidden="true"
      />
      <p className="text-sm text-muted-foreground">{text}</p>
    </div>
  );
}
