import { Plus, X } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useAppDispatch, useAppSelector } from '../app/hooks';
import { Button } from '../kit';
import { cn } from '../lib/cn';
import { PtyEventHub, subscribePtyEvents } from './ptyEvents';
import { killPty, spawnShell } from './terminalApi';
import {
  addTerminalSession,
  removeTerminalSession,
  selectActiveTerminalSessionId,
  selectTerminalSessions,
  setActiveTerminalSession,
  terminalSessionFrom,
  type TerminalSession,
} from './terminalSlice';
import { TerminalView } from './TerminalView';

/** The size a shell starts at, before its view fits it to the page. */
export const INITIAL_COLS = 80;
export const INITIAL_ROWS = 24;

/** The page at /terminal: one tab per shell session. */
export function TerminalPage() {
  const dispatch = useAppDispatch();
  const sessions = useAppSelector(selectTerminalSessions);
  const activeSessionId = useAppSelector(selectActiveTerminalSessionId);
  const [spawning, setSpawning] = useState(false);
  // The state redraws the buttons; the ref stops a second click that lands
  // before that redraw.
  const spawningRef = useRef(false);
  const [events] = useState(() => new PtyEventHub());
  const listening = useRef<Promise<void>>(Promise.resolve());

  useEffect(() => {
    const subscription = subscribePtyEvents(events);
    listening.current = subscription.ready;
    return subscription.stop;
  }, [events]);

  const createSession = useCallback(async () => {
    if (spawningRef.current) return;
    spawningRef.current = true;
    setSpawning(true);
    try {
      // Listen first, so that the shell's first prompt is not missed.
      await listening.current;
      const response = await spawnShell(dispatch, { cols: INITIAL_COLS, rows: INITIAL_ROWS });
      dispatch(addTerminalSession(terminalSessionFrom(response, new Date())));
    } catch (err) {
      console.error('Failed to create terminal:', err);
    } finally {
      spawningRef.current = false;
      setSpawning(false);
    }
  }, [dispatch]);

  const closeSession = useCallback(
    async (id: number) => {
      try {
        await killPty(dispatch, id);
      } catch (err) {
        console.error('Failed to kill PTY:', err);
      }
      dispatch(removeTerminalSession(id));
      events.forget(id);
    },
    [dispatch, events],
  );

  // The first visit opens a terminal; a return to the page finds its tabs.
  const firstShown = useRef(true);
  useEffect(() => {
    if (!firstShown.current) return;
    firstShown.current = false;
    if (sessions.length === 0) void createSession();
  }, [sessions.length, createSession]);

  return (
    <div className="flex h-full min-h-0 flex-col bg-terminal">
      <div role="tablist" aria-label="Terminals" className="flex min-h-10 shrink-0 items-stretch bg-terminal-tab text-sm">
        <div className="flex min-w-0 flex-1 items-stretch overflow-x-auto">
          {sessions.map((session) => (
            <TerminalTab
              key={session.id}
              session={session}
              active={session.id === activeSessionId}
              onSelect={() => dispatch(setActiveTerminalSession(session.id))}
              onClose={() => void closeSession(session.id)}
            />
          ))}
        </div>
        <button
          type="button"
          title="New Terminal"
          aria-label="New Terminal"
          disabled={spawning}
          onClick={() => void createSession()}
          className="flex w-10 shrink-0 items-center justify-center text-terminal-foreground hover:bg-terminal-hover hover:text-terminal-active disabled:cursor-not-allowed disabled:opacity-50"
        >
          <Plus className="size-4" aria-hidden="true" />
        </button>
      </div>
      <div className="relative min-h-0 flex-1">
        {sessions.length === 0 ? (
          <div className="flex h-full flex-col items-center justify-center gap-4 text-terminal-foreground">
            <p>No terminal sessions</p>
            <Button variant="outline" disabled={spawning} onClick={() => void createSession()}>
              Create Terminal
            </Button>
          </div>
        ) : (
          sessions.map((session) => (
            <TerminalView key={session.id} sessionId={session.id} isActive={session.id === activeSessionId} events={events} />
          ))
        )}
      </div>
    </div>
  );
}

interface TerminalTabProps {
  session: TerminalSession;
  active: boolean;
  onSelect: () => void;
  onClose: () => void;
}

function TerminalTab({ session, active, onSelect, onClose }: TerminalTabProps) {
  return (
    <div
      role="tab"
      aria-selected={active}
      tabIndex={0}
      title={`${session.shell} in ${session.cwd}`}
      onClick={onSelect}
      onKeyDown={(e) => {
        if (e.target === e.currentTarget && (e.key === 'Enter' || e.key === ' ')) {
          e.preventDefault();
          onSelect();
        }
      }}
      className={cn(
        'group flex shrink-0 cursor-pointer items-center gap-2 border-r border-terminal pr-1.5 pl-3 outline-none select-none focus-visible:ring-1 focus-visible:ring-terminal-focus focus-visible:ring-inset',
        active ? 'bg-terminal text-terminal-active' : 'bg-terminal-tab text-terminal-muted hover:bg-terminal-hover hover:text-terminal-foreground',
      )}
    >
      <span className="max-w-[120px] truncate">{session.title}</span>
      <button
        type="button"
        aria-label={`Close ${session.title}`}
        onClick={(e) => {
          e.stopPropagation();
          onClose();
        }}
        className="flex size-5 items-center justify-center rounded text-inherit hover:bg-terminal-hover hover:text-terminal-active"
      >
        <X className="size-3.5" aria-hidden="true" />
      </button>
    </div>
  );
}
