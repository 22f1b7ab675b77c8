import { ArrowUp, Square } from 'lucide-react';
import { useLayoutEffect, useRef, useState, type KeyboardEvent } from 'react';
import { AttachmentMenu } from '../../images';
import { Tooltip, TooltipContent, TooltipTrigger } from '../../kit';
import { cn } from '../../lib/cn';

export const INPUT_PLACEHOLDER =
  'Ask Agent Tavrisel to investigate alerts, explore services, or execute runbooks... Type @resource_name to attach resources';
const MAX_INPUT_HEIGHT_PX = 100;

export interface InputBarProps {
  value: string;
  onChange: (value: string) => void;
  isLoading: boolean;
  isStopping: boolean;
  /** An image is still being read: nothing can be typed or sent. */
  disabled: boolean;
  /** An image is ready, so a send without text is possible. */
  canSendImagesOnly: boolean;
  onKeyDown: (event: KeyboardEvent<HTMLTextAreaElement>) => void;
  onSend: () => void;
  onStop: () => void;
  onImages: (files: File[]) => void;
}

/** Whether the caret sits right after an "@" word (the resource panel's trigger). */
function atResourceWord(text: string, caret: number): boolean {
  return /(^|\s)@\S*$/.test(text.slice(0, caret));
}

export function InputBar(props: InputBarProps) {
  const { value, onChange, isLoading, isStopping, disabled, canSendImagesOnly, onKeyDown, onSend, onStop, onImages } = props;
  const area = useRef<HTMLTextAreaElement>(null);
  const [resourcesOpen, setResourcesOpen] = useState(false);

  useLayoutEffect(() => {
    const element = area.current;
    if (!element) return;
    element.style.height = 'auto';
    element.style.height = `${Math.min(element.scrollHeight, MAX_INPUT_HEIGHT_PX)}px`;
  }, [value]);

  const keyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (resourcesOpen) {
      if (event.key === 'Escape') {
        event.preventDefault();
        setResourcesOpen(false);
        return;
      }
      if (event.key.startsWith('Arrow')) {
        event.preventDefault();
        return;
      }
    }
    onKeyDown(event);
  };

  const canSend = (value.trim() !== '' || canSendImagesOnly) && !disabled;

  return (
    <div className="relative rounded-xl border bg-card shadow-sm" data-testid="input-bar">
      {resourcesOpen && (
        <div
          role="listbox"
          aria-label="Resources"
          className="absolute bottom-full left-3 mb-1 w-64 rounded-md border bg-popover p-2 text-xs shadow-md"
        >
          <p className="font-semibold">Resources</p>
          <p className="mt-1 text-muted-foreground">Type @resource_name to attach resources</p>
        </div>
      )}
      <textarea
        ref={area}
        rows={1}
        value={value}
        disabled={disabled}
        placeholder={INPUT_PLACEHOLDER}
        aria-label="Message"
        className="block w-full resize-none bg-transparent px-4 pt-3 pb-1 text-sm outline-none placeholder:text-muted-foreground disabled:opacity-60"
        style={{ maxHeight: MAX_INPUT_HEIGHT_PX }}
        onChange={(event) => {
          onChange(event.target.value);
          setResourcesOpen(atResourceWord(event.target.value, event.target.selectionStart ?? event.target.value.length));
        }}
        onKeyDown={keyDown}
        onBlur={() => setResourcesOpen(false)}
      />
      <div className="flex items-center justify-between px-2 pb-2">
        <AttachmentMenu onFiles={onImages} disabled={disabled || isLoading} />
        <div className="ml-auto flex items-center gap-2">
          {isLoading ? (
            <>
              <span className="flex gap-1" aria-label="Working" data-testid="loading-dots">
                {[0, 150, 300].map((delay) => (
                  <span key={delay} className="size-1.5 animate-pulse rounded-full bg-violet" style={{ animationDelay: `${delay}ms` }} />
                ))}
              </span>
              <Tooltip>
                <TooltipTrigger asChild>
                  <button
                    type="button"
                    title="Stop investigation"
                    aria-label="Stop investigation"
                    disabled={isStopping}
                    className="flex size-8 items-center justify-center rounded-full bg-foreground text-background hover:opacity-90 disabled:opacity-50"
                    onClick={onStop}
                  >
                    <Square className="size-3 fill-current" />
                  </button>
                </TooltipTrigger>
                <TooltipContent>Stop the current investigation</TooltipContent>
              </Tooltip>
            </>
          ) : (
            <button
              type="button"
              aria-label="Send"
              title="Send"
              disabled={!canSend}
              className={cn(
                'flex size-8 items-center justify-center rounded-full bg-violet text-primary-foreground hover:opacity-90',
                'disabled:cursor-not-allowed disabled:opacity-40',
              )}
              onClick={onSend}
            >
              <ArrowUp className="size-4" />
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
