// Pieces that several connector pages share.
import { cn } from '../../lib/cn';
import { logoFor } from '../catalog';

export function ConnectorLogo({ name, src, className }: { name: string; src?: string; className?: string }) {
  return <img src={src ?? logoFor(name)} alt="" className={cn('size-8 shrink-0 rounded-md object-contain', className)} />;
}

export function RequiredMark() {
  return (
    <span className="ml-0.5 text-destructive" aria-hidden="true">
      *
    </span>
  );
}

export const textAreaClass =
  'flex min-h-20 w-full rounded-md border border-input bg-muted px-3 py-2 text-sm outline-none focus-visible:border-primary focus-visible:ring-[3px] focus-visible:ring-primary/40';

export const selectClass =
  'flex h-10 rounded-md border border-input bg-muted px-3 py-2 text-sm outline-none focus-visible:border-primary focus-visible:ring-[3px] focus-visible:ring-primary/40';

/** The id of a route's connector: the path segment, lower-cased. */
export function connectorIdOf(segment: string | undefined): string {
  return (segment ?? '').toLowerCase();
}

/** A connector kind's words capitalised: "ELASTIC_SEARCH" → "Elastic Search". */
export function capitalisedWords(name: string): string {
  return name
    .split(/[_\s-]+/)
    .filter(Boolean)
    .map((word) => word.charAt(0).toUpperCase() + word.slice(1).toLowerCase())
    .join(' ');
}

/** Reloads the whole interface. A module of its own so that tests can stand in for it. */
export const pageReload = { reload: () => window.location.reload() };
