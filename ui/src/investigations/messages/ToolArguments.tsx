// The "Arguments:" line of a tool call and its floating "Tool Arguments" panel.
import { ChevronDown, ChevronRight, X } from 'lucide-react';
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { prettyArguments, shortArguments } from './toolCallModel';

const PANEL_GAP_PX = 4;
const OUTSIDE_WATCH_DELAY_MS = 100;

interface Position {
  top: number;
  left: number;
  width: number;
}

function ArgumentsPanel({
  args,
  anchor,
  onClose,
}: {
  args: string;
  anchor: HTMLElement;
  onClose: () => void;
}) {
  const panel = useRef<HTMLDivElement>(null);
  const [position, setPosition] = useState<Position | null>(null);

  const place = useCallback(() => {
    const rect = anchor.getBoundingClientRect();
    const width = Math.min(560, Math.max(280, window.innerWidth - rect.left - 16));
    setPosition({ top: rect.bottom + PANEL_GAP_PX, left: Math.max(8, Math.min(rect.left, window.innerWidth - width - 8)), width });
  }, [anchor]);

  useLayoutEffect(() => {
    place();
    window.addEventListener('scroll', place, true);
    window.addEventListener('resize', place);
    return () => {
      window.removeEventListener('scroll', place, true);
      window.removeEventListener('resize', place);
    };
  }, [place]);

  useEffect(() => {
    const onPress = (event: MouseEvent) => {
      const target = event.target as Node;
      if (panel.current?.contains(target) || anchor.contains(target)) return;
      onClose();
    };
    // Watching starts a little later, so the press that opened the panel does not close it.
    const timer = setTimeout(() => document.addEventListener('mousedown', onPress), OUTSIDE_WATCH_DELAY_MS);
    return () => {
      clearTimeout(timer);
      document.removeEventListener('mousedown', onPress);
    };
  }, [anchor, onClose]);

  return createPortal(
    <div
      ref={panel}
      role="dialog"
      aria-label="Tool Arguments"
      className="fixed z-50 flex max-h-[80vh] flex-col rounded-md border bg-popover text-popover-foreground shadow-lg"
      style={position ? { top: position.top, left: position.left, width: position.width } : { visibility: 'hidden' }}
    >
      <div className="flex items-center justify-between border-b px-3 py-2">
        <span className="text-sm font-semibold">Tool Arguments</span>
        <button type="button" aria-label="Close arguments" title="Close arguments" className="rounded p-1 hover:bg-accent" onClick={onClose}>
          <X className="size-4" />
        </button>
      </div>
      <pre className="min-h-0 flex-1 overflow-auto whitespace-pre-wrap break-all p-3 font-mono text-xs">{prettyArguments(args)}</pre>
    </div>,
    document.body,
  );
}

/** "Arguments:" with the short form; clicking it toggles the full arguments. */
export function ArgumentsLine({
  args,
  label = 'Arguments:',
  hint = '(click to view)',
}: {
  args: string;
  label?: string;
  hint?: string;
}) {
  const [open, setOpen] = useState(false);
  const line = useRef<HTMLButtonElement>(null);
  const close = useCallback(() => setOpen(false), []);
  return (
    <>
      <button
        ref={line}
        type="button"
        aria-expanded={open}
        className="flex max-w-full min-w-0 items-center gap-1 text-left text-xs text-muted-foreground hover:text-foreground"
        onClick={(event) => {
          event.stopPropagation();
          setOpen((value) => !value);
        }}
      >
        <span className="shrink-0 font-medium">{label}</span>
        <span className="truncate font-mono">{shortArguments(args)}</span>
        {open ? <ChevronDown className="size-3 shrink-0" /> : <ChevronRight className="size-3 shrink-0" />}
        {!open && <span className="shrink-0 italic">{hint}</span>}
      </button>
      {open && line.current && <ArgumentsPanel args={args} anchor={line.current} onClose={close} />}
    </>
  );
}
