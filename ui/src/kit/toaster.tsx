import { AlertTriangle, CheckCircle2, XCircle, XIcon } from 'lucide-react';
import { useEffect, useState } from 'react';
import { cn } from '../lib/cn';
import { TOAST_CLOSE_AFTER_MS, TOAST_SLIDE_OUT_MS, dismissToast, useToasts, type ToastItem } from './toast';

const variantClass: Record<ToastItem['variant'], string> = {
  default: 'border bg-background text-foreground',
  success: 'border-success/30 bg-success/10 text-success',
  destructive: 'border-destructive/40 bg-destructive/10 text-destructive',
  warning: 'border-warning/40 bg-warning/10 text-warning',
};

function ToastIcon({ variant }: { variant: ToastItem['variant'] }) {
  if (variant === 'success') return <CheckCircle2 className="size-5 text-success" aria-hidden="true" />;
  if (variant === 'destructive') return <XCircle className="size-5 text-destructive" aria-hidden="true" />;
  if (variant === 'warning') return <AlertTriangle className="size-5 text-warning" aria-hidden="true" />;
  return null;
}

function ToastCard({ item }: { item: ToastItem }) {
  const [closing, setClosing] = useState(false);

  useEffect(() => {
    const close = setTimeout(() => setClosing(true), TOAST_CLOSE_AFTER_MS);
    return () => clearTimeout(close);
  }, []);

  useEffect(() => {
    if (!closing) return;
    const remove = setTimeout(() => dismissToast(item.id), TOAST_SLIDE_OUT_MS);
    return () => clearTimeout(remove);
  }, [closing, item.id]);

  return (
    <div
      role="status"
      data-slot="toast"
      data-variant={item.variant}
      data-state={closing ? 'closing' : 'open'}
      className={cn(
        'pointer-events-auto flex w-full items-start gap-3 rounded-lg p-4 pr-10 shadow-lg relative',
        variantClass[item.variant],
        closing && 'animate-toast-out',
      )}
    >
      <ToastIcon variant={item.variant} />
      <div className="min-w-0 flex-1">
        {item.title && <div className="text-sm font-semibold">{item.title}</div>}
        {item.description && <div className="mt-1 text-sm break-words whitespace-pre-line opacity-90">{item.description}</div>}
      </div>
      <button
        type="button"
        onClick={() => dismissToast(item.id)}
        className="absolute top-3 right-3 rounded-sm opacity-60 hover:opacity-100"
      >
        <XIcon className="size-4" aria-hidden="true" />
        <span className="sr-only">Close</span>
      </button>
    </div>
  );
}

/** The toast area: fixed at the top right, above everything else. */
export function Toaster() {
  const toasts = useToasts();
  return (
    <div className="pointer-events-none fixed top-4 right-4 z-[100] flex w-full max-w-sm flex-col gap-2" aria-live="polite">
      {toasts.map((item) => (
        <ToastCard key={item.id} item={item} />
      ))}
    </div>
  );
}
