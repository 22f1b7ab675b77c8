// The right-hand panel of a stored investigation: title, time, summary and
// the resources attached to it.
import { PanelRightClose, PanelRightOpen } from 'lucide-react';
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { visibleText } from '../../lib/visibleText';
import { parseStoredTime } from '../conversation';
import { useInvestigationContext, type InvestigationData } from './investigationContext';

const CHIP_TEXT_MAX = 15;
const CHIPS_SHOWN = 6;

/** An alert's chip names it whole, up to this many characters. */
export const ALERT_CHIP_MAX = 48;

const cutChip = (text: string) => (text.length > CHIP_TEXT_MAX ? `${text.slice(0, CHIP_TEXT_MAX)}...` : text);

/** `text` whole when it fits in `max` characters, else its start and its
 * end around "…": two long ids that differ at either end still differ. */
export function cutInMiddle(text: string, max: number): string {
  const characters = Array.from(text);
  if (characters.length <= max) return text;
  const kept = max - 1;
  const head = Math.ceil(kept / 2);
  return `${characters.slice(0, head).join('')}…${characters.slice(characters.length - (kept - head)).join('')}`;
}

interface Chip {
  text: string;
  title?: string;
  /** Shown whole, cut in the middle only past ALERT_CHIP_MAX. */
  whole?: boolean;
}

/** Text clamped to `lines` lines, with "Show more" when it is longer than `lines` lines or `chars` characters. */
export function ClampedText({ text, lines, chars, className }: { text: string; lines: number; chars: number; className?: string }) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLParagraphElement>(null);
  const [overflowing, setOverflowing] = useState(false);
  useLayoutEffect(() => {
    const element = box.current;
    setOverflowing(Boolean(element && element.scrollHeight > element.clientHeight + 1));
  }, [text]);
  const long = text.split('\n').length > lines || text.length > chars || overflowing;
  return (
    <div className={className}>
      <p
        ref={box}
        className="whitespace-pre-wrap break-words"
        style={open ? undefined : { display: '-webkit-box', WebkitLineClamp: lines, WebkitBoxOrient: 'vertical', overflow: 'hidden' }}
      >
        {text}
      </p>
      {long && (
        <button type="button" className="mt-1 text-xs text-violet hover:underline" onClick={() => setOpen((value) => !value)}>
          {open ? 'Show less' : 'Show more'}
        </button>
      )}
    </div>
  );
}

function ChipGroup({ label, chips }: { label: string; chips: Chip[] }) {
  const [all, setAll] = useState(false);
  if (chips.length === 0) return null;
  const shown = all ? chips : chips.slice(0, CHIPS_SHOWN);
  return (
    <div className="space-y-1.5" data-testid={`attached-${label.toLowerCase()}`}>
      <p className="text-xs font-medium text-muted-foreground">{`${label} (${chips.length})`}</p>
      <div className="flex flex-wrap gap-1.5">
        {shown.map((chip, index) => (
          <span key={index} title={chip.title === undefined ? undefined : visibleText(chip.title)} className="rounded-full border bg-muted px-2 py-0.5 text-xs">
            {chip.whole ? cutInMiddle(visibleText(chip.text), ALERT_CHIP_MAX) : cutChip(visibleText(chip.text))}
          </span>
        ))}
        {!all && chips.length > CHIPS_SHOWN && (
          <button type="button" className="rounded-full border px-2 py-0.5 text-xs text-violet" onClick={() => setAll(true)}>
            {`+${chips.length - CHIPS_SHOWN} more`}
          </button>
        )}
        {all && chips.length > CHIPS_SHOWN && (
          <button type="button" className="rounded-full border px-2 py-0.5 text-xs text-violet" onClick={() => setAll(false)}>
            Show less
          </button>
        )}
      </div>
    </div>
  );
}

const text = (value: unknown) => (typeof value === 'string' ? value : value === undefined || value === null ? '' : String(value));

function attachedGroups(data: InvestigationData): Array<{ label: string; chips: Chip[] }> {
  return [
    {
      label: 'Alerts',
      // An alert is named by its source when one is known, else by its own
      // text ("Alert" and its id), whole, so that two alerts never look
      // alike; the tooltip always names it whole.
      chips: data.attachedAlerts.map((alert) => {
        const source = alert.source || alert.definition?.source || alert.definition?.name;
        const named = alert.text || (alert.raw_alert_id === undefined || alert.raw_alert_id === null ? '' : `Alert ${text(alert.raw_alert_id)}`);
        return {
          text: `🔔 ${source || named || 'alert'}`,
          title: [named, source].filter(Boolean).join(' · ') || undefined,
          whole: true,
        };
      }),
    },
    { label: 'Services', chips: data.attachedServices.map((service) => ({ text: `🔧 @${service.name}` })) },
    {
      label: 'Runbooks',
      chips: data.attachedRunbooks.map((runbook) => ({ text: `📖 ${runbook.name || runbook.path || `Runbook ${text(runbook.id)}`}` })),
    },
    { label: 'Issues', chips: data.attachedIssues.map((issue) => ({ text: `🎯 ${issue.title}` })) },
    {
      label: 'Resources',
      chips: data.attachedResources.map((resource) => ({ text: `🔗 @${resource.name}`, title: `@${resource.name} (${resource.doc_type})` })),
    },
  ];
}

export function formatCreatedAt(value: unknown): string | null {
  if (typeof value !== 'string' || value.trim() === '') return null;
  return parseStoredTime(value).toLocaleString('en-US', {
    month: 'long',
    day: 'numeric',
    year: 'numeric',
    hour: 'numeric',
    minute: '2-digit',
  });
}

/** Below this window width the panel starts closed (and closes when the
 * window shrinks past it), leaving the conversation its room. */
export const DETAILS_PANEL_MIN_WINDOW = 1280;
const NARROW_QUERY = `(max-width: ${DETAILS_PANEL_MIN_WINDOW - 1}px)`;

function narrowWindow(): boolean {
  return typeof window !== 'undefined' && typeof window.matchMedia === 'function' && window.matchMedia(NARROW_QUERY).matches;
}

export function DetailsPanel() {
  const context = useInvestigationContext();
  const [open, setOpen] = useState(() => !narrowWindow());
  useEffect(() => {
    if (typeof window.matchMedia !== 'function') return;
    const query = window.matchMedia(NARROW_QUERY);
    const follow = (event: MediaQueryListEvent) => setOpen(!event.matches);
    query.addEventListener('change', follow);
    return () => query.removeEventListener('change', follow);
  }, []);
  if (!open) {
    return (
      <aside className="flex w-10 shrink-0 justify-center border-l pt-3">
        <button
          type="button"
          title="Open investigation details"
          aria-label="Open investigation details"
          className="rounded p-1 hover:bg-accent"
          onClick={() => setOpen(true)}
        >
          <PanelRightOpen className="size-4" />
        </button>
      </aside>
    );
  }
  const { investigation, isLoading } = context;
  const metadata = investigation?.metadata ?? null;
  // Chosen by the user or the model: shown with nothing hidden or reordered.
  const title = visibleText(text(metadata?.title) || text(investigation?.user_message) || 'Investigation');
  const created = formatCreatedAt(investigation?.created_at);
  const summary = visibleText(text(metadata?.slack_summary));
  const groups = attachedGroups(context).filter((group) => group.chips.length > 0);

  return (
    <aside className="flex w-72 shrink-0 flex-col gap-4 overflow-y-auto border-l p-4" data-testid="details-panel">
      <div className="flex items-center justify-between">
        <h2 className="text-sm font-semibold">Investigation Details</h2>
        <button type="button" title="Toggle sidebar" aria-label="Toggle sidebar" className="rounded p-1 hover:bg-accent" onClick={() => setOpen(false)}>
          <PanelRightClose className="size-4" />
        </button>
      </div>
      {isLoading ? (
        <div className="space-y-2" data-testid="details-loading">
          {[80, 60, 70].map((width) => (
            <div key={width} className="h-3 animate-pulse rounded bg-muted" style={{ width: `${width}%` }} />
          ))}
        </div>
      ) : (
        <>
          <ClampedText text={title} lines={2} chars={100} className="text-sm font-medium" />
          {created && <p className="text-xs text-muted-foreground">{created}</p>}
          {summary && (
            <div>
              <p className="mb-1 text-xs font-semibold">Summary</p>
              <ClampedText text={summary} lines={3} chars={200} className="text-xs text-muted-foreground" />
            </div>
          )}
          {groups.length > 0 && (
            <div className="space-y-3">
              <p className="text-xs font-semibold">Attached Resources</p>
              {groups.map((group) => (
                <ChipGroup key={group.label} label={group.label} chips={group.chips} />
              ))}
            </div>
          )}
        </>
      )}
    </aside>
  );
}
