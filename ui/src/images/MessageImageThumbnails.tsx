import { useState } from 'react';
import { ImageLightbox, imageCount } from './ImageLightbox';
import { useResolvedImage } from './useResolvedImage';

function Thumbnail({
  path,
  base64,
  position,
  onOpen,
}: {
  path?: string;
  base64?: string;
  position: number;
  onOpen: () => void;
}) {
  const resolved = useResolvedImage(path, base64);
  const [broken, setBroken] = useState(false);

  let body: React.ReactNode;
  if (resolved.status === 'loading') {
    body = (
      <span
        role="status"
        aria-label="Loading image"
        className="size-5 animate-spin rounded-full border-2 border-violet-pale border-t-violet"
      />
    );
  } else if (resolved.status === 'error' || broken) {
    body = <span className="text-xs text-destructive">Error</span>;
  } else if (resolved.status === 'none') {
    body = <span className="text-xs text-muted-foreground">No image</span>;
  } else {
    body = (
      <>
        <img src={resolved.src} alt={`Image ${position}`} className="size-full object-cover" onError={() => setBroken(true)} />
        <span className="absolute inset-0 flex items-center justify-center bg-overlay/40 text-xs font-medium text-overlay-foreground opacity-0 transition-opacity group-hover:opacity-100">
          View
        </span>
      </>
    );
  }

  return (
    <button
      type="button"
      aria-label={`View image ${position}`}
      onClick={onOpen}
      className="group relative flex size-16 shrink-0 items-center justify-center overflow-hidden rounded-md border bg-muted"
    >
      {body}
    </button>
  );
}

/** Thumbnails of a sent message's images; a click opens the viewer at that image. */
export function MessageImageThumbnails({
  paths,
  base64Data,
  maxThumbnails = 5,
}: {
  paths: string[];
  base64Data?: string[];
  maxThumbnails?: number;
}) {
  const [viewing, setViewing] = useState<number | null>(null);
  const count = imageCount(paths, base64Data);
  if (count === 0) return null;
  const shown = Math.min(count, maxThumbnails);
  const hidden = count - shown;

  return (
    <div className="flex flex-wrap gap-2" data-testid="message-images">
      {Array.from({ length: shown }, (_, i) => (
        <Thumbnail key={i} path={paths[i]} base64={base64Data?.[i]} position={i + 1} onOpen={() => setViewing(i)} />
      ))}
      {hidden > 0 && (
        <button
          type="button"
          aria-label={`View ${hidden} more images`}
          onClick={() => setViewing(shown)}
          className="flex size-16 shrink-0 items-center justify-center rounded-md border bg-muted text-sm font-medium text-muted-foreground hover:bg-accent"
        >
          +{hidden}
        </button>
      )}
      <ImageLightbox
        paths={paths}
        base64Data={base64Data}
        initialIndex={viewing ?? 0}
        open={viewing !== null}
        onClose={() => setViewing(null)}
      />
    </div>
  );
}
