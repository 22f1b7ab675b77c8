import * as DialogPrimitive from '@radix-ui/react-dialog';
import { ChevronLeftIcon, ChevronRightIcon, ImageOffIcon, XIcon } from 'lucide-react';
import { useEffect, useState, type MouseEvent } from 'react';
import { cn } from '../lib/cn';
import { useResolvedImage } from './useResolvedImage';

/** Thumbnails under the image are shown for this many images at most. */
const STRIP_LIMIT = 10;

export interface ImageLightboxProps {
  /** The message's image entries (stored paths, or web or data addresses). */
  paths: string[];
  /** Inline base64 data of the same images, where the message has it. */
  base64Data?: string[];
  /** The image shown first. */
  initialIndex?: number;
  open: boolean;
  onClose: () => void;
}

export function imageCount(paths: readonly string[], base64Data?: readonly string[]) {
  return Math.max(paths.length, base64Data?.length ?? 0);
}

function CurrentImage({ path, base64, label }: { path?: string; base64?: string; label: string }) {
  const resolved = useResolvedImage(path, base64);
  const [loaded, setLoaded] = useState(false);
  const [broken, setBroken] = useState(false);
  useEffect(() => {
    setLoaded(false);
    setBroken(false);
  }, [resolved.src]);

  if (resolved.status === 'error' || resolved.status === 'none' || broken) {
    return (
      <div className="flex flex-col items-center gap-2 text-center text-overlay-foreground">
        <ImageOffIcon className="size-10 opacity-70" aria-hidden="true" />
        <p className="font-medium">Failed to load image</p>
        <p className="text-sm text-overlay-foreground/70">The image file may have been deleted or moved.</p>
      </div>
    );
  }
  return (
    <>
      {!loaded && <p className="absolute text-sm text-overlay-foreground/80">Loading image...</p>}
      {resolved.src && (
        <img
          src={resolved.src}
          alt={label}
          onLoad={() => setLoaded(true)}
          onError={() => setBroken(true)}
          className={cn('max-h-full max-w-full rounded object-contain shadow-2xl', !loaded && 'opacity-0')}
        />
      )}
    </>
  );
}

function StripThumbnail({
  path,
  base64,
  position,
  selected,
  onSelect,
}: {
  path?: string;
  base64?: string;
  position: number;
  selected: boolean;
  onSelect: () => void;
}) {
  const resolved = useResolvedImage(path, base64);
  const [broken, setBroken] = useState(false);
  const failed = resolved.status === 'error' || resolved.status === 'none' || broken;
  return (
    <button
      type="button"
      aria-label={`Show image ${position}`}
      aria-current={selected ? 'true' : undefined}
      onClick={onSelect}
      className={cn(
        'flex size-14 shrink-0 items-center justify-center overflow-hidden rounded border-2 bg-overlay-foreground/10 text-xs text-overlay-foreground/80',
        selected ? 'border-overlay-foreground' : 'border-transparent opacity-70 hover:opacity-100',
      )}
    >
      {failed ? 'Error' : resolved.src ? <img src={resolved.src} alt="" className="size-full object-cover" onError={() => setBroken(true)} /> : null}
    </button>
  );
}

/** Full-screen viewer of a message's images. */
export function ImageLightbox({ paths, base64Data, initialIndex = 0, open, onClose }: ImageLightboxProps) {
  const count = imageCount(paths, base64Data);
  const [index, setIndex] = useState(initialIndex);
  useEffect(() => {
    if (open) setIndex(Math.min(Math.max(initialIndex, 0), Math.max(count - 1, 0)));
  }, [open, initialIndex, count]);

  const step = (delta: number) => setIndex((i) => (count === 0 ? 0 : (i + delta + count) % count));
  const closeOnBackdrop = (e: MouseEvent) => {
    if (e.target === e.currentTarget) onClose();
  };

  return (
    <DialogPrimitive.Root open={open} onOpenChange={(next) => !next && onClose()}>
      <DialogPrimitive.Portal>
        <DialogPrimitive.Overlay className="fixed inset-0 z-[100] bg-overlay/90" />
        <DialogPrimitive.Content
          aria-describedby={undefined}
          className="fixed inset-0 z-[100] flex flex-col outline-none"
          onKeyDown={(e) => {
            if (e.key === 'ArrowLeft') {
              e.preventDefault();
              step(-1);
            } else if (e.key === 'ArrowRight') {
              e.preventDefault();
              step(1);
            }
          }}
          onClick={closeOnBackdrop}
        >
          <DialogPrimitive.Title className="sr-only">Image viewer</DialogPrimitive.Title>
          <div className="flex items-center justify-between p-4 text-overlay-foreground" onClick={closeOnBackdrop}>
            <span className="text-sm tabular-nums" data-testid="lightbox-counter">
              {count > 1 ? `${index + 1} / ${count}` : ''}
            </span>
            <DialogPrimitive.Close
              aria-label="Close"
              className="rounded-full p-2 text-overlay-foreground/80 hover:bg-overlay-foreground/10 hover:text-overlay-foreground"
            >
              <XIcon className="size-5" />
            </DialogPrimitive.Close>
          </div>

          <div className="relative flex min-h-0 flex-1 items-center justify-center px-16" onClick={closeOnBackdrop}>
            {count > 0 && (
              <CurrentImage
                key={index}
                path={paths[index]}
                base64={base64Data?.[index]}
                label={`Image ${index + 1} of ${count}`}
              />
            )}
            {count > 1 && (
              <>
                <button
                  type="button"
                  aria-label="Previous image"
                  onClick={() => step(-1)}
                  className="absolute left-3 rounded-full bg-overlay-foreground/10 p-2 text-overlay-foreground hover:bg-overlay-foreground/20"
                >
                  <ChevronLeftIcon className="size-6" />
                </button>
                <button
                  type="button"
                  aria-label="Next image"
                  onClick={() => step(1)}
                  className="absolute right-3 rounded-full bg-overlay-foreground/10 p-2 text-overlay-foreground hover:bg-overlay-foreground/20"
                >
                  <ChevronRightIcon className="size-6" />
                </button>
              </>
            )}
          </div>

          {count >= 2 && count <= STRIP_LIMIT ? (
            <div className="flex justify-center gap-2 overflow-x-auto p-4" onClick={closeOnBackdrop}>
              {Array.from({ length: count }, (_, i) => (
                <StripThumbnail
                  key={i}
                  path={paths[i]}
                  base64={base64Data?.[i]}
                  position={i + 1}
                  selected={i === index}
                  onSelect={() => setIndex(i)}
                />
              ))}
            </div>
          ) : (
            <div className="h-4" onClick={closeOnBackdrop} />
          )}
        </DialogPrimitive.Content>
      </DialogPrimitive.Portal>
    </DialogPrimitive.Root>
  );
}
