import { Check } from 'lucide-react';

/** A list with a check mark before each item. */
export function FeatureList({ items, className }: { items: readonly string[]; className?: string }) {
  return (
    <ul className={className ?? 'space-y-2.5'}>
      {items.map((item) => (
        <li key={item} className="flex items-start gap-2 text-sm">
          <Check className="mt-0.5 size-4 shrink-0 text-success" aria-hidden="true" />
          <span>{item}</span>
        </li>
      ))}
    </ul>
  );
}
