// The frame both investigation routes share: the page's messages above, the
// image previews and the input bar below, and on the id route the details
// panel to the right. Pages reach the shared state through the context.
import { useCallback, useMemo, useRef, useState, type ReactNode } from 'react';
import { useLocalImageUpload, UploadPreviewRow } from '../../images';
import { toast } from '../../kit';
import { errorText } from '../../platform';
import { DetailsPanel } from './DetailsPanel';
import { InputBar } from './InputBar';
import {
  InvestigationContext,
  type InputHandlers,
  type InvestigationContextValue,
  type InvestigationData,
} from './investigationContext';

export const MAX_IMAGES = 5;
export const MAX_IMAGE_BYTES = 10 * 1024 * 1024;

function showUploadFailure(error: string) {
  toast({
    title: 'Image Upload Failed',
    description: error || 'Failed to upload images. Only image files are allowed.',
    variant: 'destructive',
  });
}

const EMPTY_DATA: InvestigationData = {
  investigation: null,
  isLoading: false,
  error: null,
  attachedAlerts: [],
  attachedServices: [],
  attachedRunbooks: [],
  attachedIssues: [],
  attachedResources: [],
};

export function InvestigationLayout({ showDetails, children }: { showDetails: boolean; children: ReactNode }) {
  const [data, setData] = useState<InvestigationData>(EMPTY_DATA);
  const [inputValue, setInputValue] = useState('');
  // The page's handlers change every render; the bar calls the latest ones,
  // and only the flags it shows cause a redraw.
  const handlersRef = useRef<InputHandlers>({ isLoading: false, isStopping: false });
  const [flags, setFlags] = useState({ isLoading: false, isStopping: false });

  const onUploadError = useCallback((_file: File, error: string) => showUploadFailure(error), []);
  const upload = useLocalImageUpload({ maxFiles: MAX_IMAGES, maxFileSize: MAX_IMAGE_BYTES, onUploadError });

  const setInputHandlers = useCallback((handlers: InputHandlers) => {
    handlersRef.current = handlers;
    setFlags((current) =>
      current.isLoading === handlers.isLoading && current.isStopping === handlers.isStopping
        ? current
        : { isLoading: handlers.isLoading, isStopping: handlers.isStopping },
    );
  }, []);

  const setInvestigationData = useCallback((fields: Partial<InvestigationData>) => {
    setData((current) => {
      const changed = (Object.keys(fields) as Array<keyof InvestigationData>).some((key) => !Object.is(current[key], fields[key]));
      return changed ? { ...current, ...fields } : current;
    });
  }, []);

  const { items, removeImage, retryUpload, clearAll, uploadImages } = upload;
  const value = useMemo<InvestigationContextValue>(
    () => ({
      ...data,
      inputValue,
      setInputValue,
      inputHandlers: { ...handlersRef.current, ...flags },
      setInputHandlers,
      imageItems: items,
      removeImage,
      retryUpload: (id: string) => void retryUpload(id),
      clearImages: clearAll,
      setInvestigationData,
    }),
    [data, inputValue, flags, setInputHandlers, items, removeImage, retryUpload, clearAll, setInvestigationData],
  );

  const imageBusy = items.some((item) => item.uploadStatus === 'pending' || item.uploadStatus === 'uploading');
  const imageReady = items.some((item) => item.uploadStatus === 'success');

  return (
    <InvestigationContext.Provider value={value}>
      <div className="flex h-full min-h-0">
        <div className="flex min-w-0 flex-1 flex-col items-center">
          <div className="flex min-h-0 w-full max-w-[75vw] flex-1 flex-col px-4 xl:max-w-[50vw]" data-testid="message-column">
            <div className="min-h-0 flex-1">{children}</div>
            <div className="shrink-0 pb-4">
              <UploadPreviewRow items={items} onRemove={removeImage} onRetry={(id) => void retryUpload(id)} />
              <InputBar
                value={inputValue}
                onChange={setInputValue}
                isLoading={flags.isLoading}
                isStopping={flags.isStopping}
                disabled={imageBusy}
                canSendImagesOnly={imageReady}
                onKeyDown={(event) => handlersRef.current.onKeyDown?.(event)}
                onSend={() => handlersRef.current.onSend?.()}
                onStop={() => handlersRef.current.onStop?.()}
                onImages={(files) => {
                  if (handlersRef.current.onImageSelect) handlersRef.current.onImageSelect(files);
                  // A refusal (too many, wrong kind, too large) adds nothing and says why.
                  else uploadImages(files).catch((err: unknown) => showUploadFailure(errorText(err)));
                }}
              />
            </div>
          </div>
        </div>
        {showDetails && <DetailsPanel />}
      </div>
    </InvestigationContext.Provider>
  );
}
