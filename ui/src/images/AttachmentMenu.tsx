import { FileIcon, ImageIcon, PaperclipIcon } from 'lucide-react';
import { useEffect, useRef } from 'react';
import {
  Button,
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuTrigger,
  Tooltip,
  TooltipContent,
  TooltipTrigger,
} from '../kit';
import { PICKER_ACCEPT } from './validation';

/** The picker opens once the menu has closed and handed focus back. */
const PICKER_DELAY_MS = 100;

/** "Attach file" menu; picked image files go to `onFiles`. */
export function AttachmentMenu({ onFiles, disabled = false }: { onFiles: (files: File[]) => void; disabled?: boolean }) {
  const input = useRef<HTMLInputElement>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);

  return (
    <>
      <input
        ref={input}
        type="file"
        multiple
        accept={PICKER_ACCEPT}
        className="hidden"
        data-testid="image-file-input"
        onChange={(e) => {
          const files = Array.from(e.target.files ?? []);
          // Picking the same files again must fire again.
          e.target.value = '';
          if (files.length > 0) onFiles(files);
        }}
      />
      <DropdownMenu modal={false}>
        <DropdownMenuTrigger asChild disabled={disabled}>
          <Button variant="ghost" size="icon" aria-label="Attach file" title="Attach file" disabled={disabled}>
            <PaperclipIcon className="size-4" />
          </Button>
        </DropdownMenuTrigger>
        <DropdownMenuContent align="start" side="top">
          <DropdownMenuItem
            onSelect={() => {
              clearTimeout(timer.current);
              timer.current = setTimeout(() => input.current?.click(), PICKER_DELAY_MS);
            }}
          >
            <ImageIcon className="size-4" />
            Images
          </DropdownMenuItem>
          <Tooltip>
            <TooltipTrigger asChild>
              {/* A disabled item takes no pointer events; its wrapper carries the tooltip. */}
              <div data-testid="attach-files-item">
                <DropdownMenuItem disabled>
                  <FileIcon className="size-4" />
                  Files
                </DropdownMenuItem>
              </div>
            </TooltipTrigger>
            <TooltipContent side="right">Coming soon</TooltipContent>
          </Tooltip>
        </DropdownMenuContent>
      </DropdownMenu>
    </>
  );
}
