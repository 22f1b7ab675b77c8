// The toast list: any code raises a toast with `toast(...)`; the toast area
// (Toaster) shows the list.
import { useSyncExternalStore } from 'react';

export type ToastVariant = 'default' | 'success' | 'destructive' | 'warning';

export interface ToastInput {
  title?: string;
  description?: string;
  variant?: ToastVariant;
}

export interface ToastItem extends ToastInput {
  id: string;
  variant: ToastVariant;
}

/** A shown toast starts closing after this long. */
export const TOAST_CLOSE_AFTER_MS = 5000;
/** Length of the slide-out before a closing toast is removed. */
export const TOAST_SLIDE_OUT_MS = 300;
/** The list drops a toast after this long at the latest. */
export const TOAST_LIST_DROP_MS = 5000;
export const TOAST_LIST_DROP_DESTRUCTIVE_MS = 7000;

let counter = 0;
let toasts: ToastItem[] = [];
const listeners = new Set<() => void>();
const dropTimers = new Map<string, ReturnType<typeof setTimeout>>();

function publish(next: ToastItem[]) {
  toasts = next;
  for (const listener of listeners) listener();
}

/** Removes a toast at once. */
export function dismissToast(id: string) {
  const timer = dropTimers.get(id);
  if (timer !== undefined) clearTimeout(timer);
  dropTimers.delete(id);
  if (toasts.some((t) => t.id === id)) publish(toasts.filter((t) => t.id !== id));
}

/** Raises a toast and returns its id. */
export function toast(input: ToastInput): string {
  counter += 1;
  const id = String(counter);
  const item: ToastItem = { ...input, id, variant: input.variant ?? 'default' };
  publish([...toasts, item]);
  const dropAfter = item.variant === 'destructive' ? TOAST_LIST_DROP_DESTRUCTIVE_MS : TOAST_LIST_DROP_MS;
  dropTimers.set(
    id,
    setTimeout(() => dismissToast(id), dropAfter),
  );
  return id;
}

function subscribe(listener: () => void) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function useToasts(): ToastItem[] {
  return useSyncExternalStore(subscribe, () => toasts);
}

/** Clears every toast; for tests. */
export function resetToasts() {
  for (const timer of dropTimers.values()) clearTimeout(timer);
  dropTimers.clear();
  publish([]);
}
