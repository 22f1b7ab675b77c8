import { FitAddon } from '@xterm/addon-fit';
import { WebLinksAddon } from '@xterm/addon-web-links';
import { Terminal, type ITerminalOptions } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';
import { useEffect, useRef } from 'react';
import { useAppDispatch } from '../app/hooks';
import { openExternal } from '../app/openExternal';
import type { AppDispatch } from '../app/store';
import { binaryInputBytes, createOutputDecoder, inputBytes } from './encoding';
import { createInputQueue } from './inputQueue';
import type { PtyEventHub } from './ptyEvents';
import { resizePty, writeToPty } from './terminalApi';

export const TERMINAL_BACKGROUND = '#1e1e1e';

export const TERMINAL_OPTIONS: ITerminalOptions = {
  cursorBlink: true,
  fontSize: 14,
  fontFamily: 'Menlo, Monaco, "Courier New", monospace',
  theme: {
    background: TERMINAL_BACKGROUND,
    foreground: '#d4d4d4',
    cursor: '#d4d4d4',
    cursorAccent: '#1e1e1e',
    selectionBackground: '#264f78',
    black: '#000000',
    red: '#cd3131',
    green: '#0dbc79',
    yellow: '#e5e510',
    blue: '#2472c8',
    magenta: '#bc3fbc',
    cyan: '#11a8cd',
    white: '#e5e5e5',
    brightBlack: '#666666',
    brightRed: '#f14c4c',
    brightGreen: '#23d18b',
    brightYellow: '#f5f543',
    brightBlue: '#3b8eea',
    brightMagenta: '#d670d6',
    brightCyan: '#29b8db',
    brightWhite: '#e5e5e5',
  },
};

/** The line written when the session's shell has ended. */
export function exitLine(code: number | null): string {
  return `\r\n\x1b[90m[Process exited with code ${code ?? 'unknown'}]\x1b[0m\r\n`;
}

/** Opens an address clicked in the output, when it is a web address. */
export function openTerminalLink(uri: string) {
  let url: URL;
  try {
    url = new URL(uri);
  } catch {
    return;
  }
  if (url.protocol === 'http:' || url.protocol === 'https:') openExternal(url.href);
}

function sendSize(dispatch: AppDispatch, sessionId: number, cols: number, rows: number) {
  resizePty(dispatch, sessionId, cols, rows).catch((err: unknown) => console.error('Failed to resize PTY:', err));
}

function fitQuietly(fit: FitAddon) {
  try {
    fit.fit();
  } catch (err) {
    console.error('Failed to fit terminal:', err);
  }
}

interface TerminalViewProps {
  sessionId: number;
  isActive: boolean;
  events: PtyEventHub;
}

/** One session's terminal widget: its output, its input and its size. */
export function TerminalView({ sessionId, isActive, events }: TerminalViewProps) {
  const dispatch = useAppDispatch();
  const containerRef = useRef<HTMLDivElement>(null);
  const widgetRef = useRef<{ term: Terminal; fit: FitAddon } | null>(null);

  useEffect(() => {
    const container = containerRef.current;
    if (!container) return;
    const term = new Terminal(TERMINAL_OPTIONS);
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.loadAddon(new WebLinksAddon((_event, uri) => openTerminalLink(uri)));
    term.open(container);
    fitQuietly(fit);
    sendSize(dispatch, sessionId, term.cols, term.rows);

    const decode = createOutputDecoder();
    const sendInput = createInputQueue((data) => writeToPty(dispatch, sessionId, data));
    const disposables = [
      term.onData((text) => sendInput(inputBytes(text))),
      term.onBinary((text) => sendInput(binaryInputBytes(text))),
      term.onResize(({ cols, rows }) => sendSize(dispatch, sessionId, cols, rows)),
    ];
    const detach = events.attach(sessionId, (event) => {
      if (event.kind === 'output') term.write(decode(event.bytes));
      else term.write(decode(new Uint8Array(), true) + exitLine(event.code));
    });
    widgetRef.current = { term, fit };

    return () => {
      detach();
      for (const d of disposables) d.dispose();
      widgetRef.current = null;
      term.dispose();
    };
  }, [dispatch, sessionId, events]);

  useEffect(() => {
    if (!isActive) return;
    const refit = () => {
      if (widgetRef.current) fitQuietly(widgetRef.current.fit);
    };
    const timer = setTimeout(() => {
      refit();
      widgetRef.current?.term.focus();
    }, 0);
    // The area follows the window (and the panels around it); a new size
    // reaches the shell through the widget's resize event.
    const observer = new ResizeObserver(refit);
    if (containerRef.current) observer.observe(containerRef.current);
    window.addEventListener('resize', refit);
    return () => {
      clearTimeout(timer);
      observer.disconnect();
      window.removeEventListener('resize', refit);
    };
  }, [isActive]);

  return (
    <div
      data-testid="terminal-view"
      data-session-id={sessionId}
      className={isActive ? 'absolute inset-0' : 'absolute inset-0 hidden'}
      style={{ padding: '8px', background: TERMINAL_BACKGROUND }}
    >
      {/* The widget measures its parent; padding stays outside it. */}
      <div ref={containerRef} className="h-full w-full" />
    </div>
  );
}
