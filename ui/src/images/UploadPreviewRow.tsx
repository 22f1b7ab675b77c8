import { AlertCircleIcon, CheckCircle2Icon, RotateCwIcon, XIcon } from 'lucide-react';
import type { ImageUploadItem } from './useLocalImageUpload';

function ItemStatus({ item, onRetry }: { item: ImageUploadItem; onRetry: (id: string) => void }) {
  switch (item.uploadStatus) {
    case 'pending':
      return <span className="text-xs text-muted-foreground">Preparing...</span>;
    case 'uploading':
      return (
        <span className="flex items-center gap-2">
          <span
            role="progressbar"
            aria-label={`Uploading ${item.file.name}`}
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={item.uploadProgress}
            className="h-1.5 w-16 overflow-hidden rounded-full bg-muted"
          >
            <span className="block h-full bg-primary transition-[width]" style={{ width: `${item.uploadProgress}%` }} />
          </span>
          <span className="text-xs tabular-nums text-muted-foreground">{Math.round(item.uploadProgress)}%</span>
        </span>
      );
    case 'success':
      return <CheckCircle2Icon className="size-4 text-success" role="img" aria-label="Attached" />;
    case 'error':
      return (
        <span className="flex items-center gap-1">
          <AlertCircleIcon className="size-4 text-destructive" role="img" aria-label={item.error ?? 'Upload failed'} />
          <button
            type="button"
            aria-label="Retry upload"
            title={item.error}
            className="flex items-center gap-1 rounded px-1 text-xs text-destructive hover:bg-destructive/10"
            onClick={() => onRetry(item.id)}
          >
            <RotateCwIcon className="size-3" aria-hidden="true" />
            Retry
          </button>
        </span>
      );
  }
}

/** The row of previews of the images attached to the next message. */
export function UploadPreviewRow({
  items,
  onRemove,
  onRetry,
}: {
  items: ImageUploadItem[];
  onRemove: (id: string) => void;
  onRetry: (id: string) => void;
}) {
  if (items.length === 0) return null;
  return (
    <ul className="flex max-h-[120px] flex-wrap gap-2 overflow-y-auto p-1" aria-label="Attached images">
      {items.map((item) => (
        <li
          key={item.id}
          data-status={item.uploadStatus}
          className="relative flex w-56 items-center gap-2 rounded-md border bg-card p-1.5 pr-7 text-sm"
        >
          <img src={item.previewUrl} alt="" className="size-10 shrink-0 rounded object-cover" />
          <span className="flex min-w-0 flex-col gap-1">
            <span className="truncate text-xs font-medium" title={item.file.name}>
              {item.file.name}
            </span>
            <ItemStatus item={item} onRetry={onRetry} />
          </span>
          <button
            type="button"
            aria-label="Remove image"
            className="absolute top-1 right-1 rounded-full p-0.5 text-muted-foreground hover:bg-accent hover:text-foreground"
            onClick={() => onRemove(item.id)}
          >
            <XIcon className="size-3.5" />
          </button>
        </li>
      ))}
    </ul>
  );
}
