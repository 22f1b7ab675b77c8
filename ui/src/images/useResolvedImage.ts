import { useEffect, useMemo, useState } from 'react';
import { useAppDispatch } from '../app/hooks';
import { resolveImageSource, storedImageReader } from './imageData';

export type ResolvedImage =
  | { status: 'loading'; src: null }
  | { status: 'ready'; src: string }
  | { status: 'none'; src: null }
  | { status: 'error'; src: null };

/** The address of one image of a message, resolved as `resolveImageSource` says. */
export function useResolvedImage(path: string | undefined, base64: string | undefined): ResolvedImage {
  const [resolved, setResolved] = useState<ResolvedImage>({ status: 'loading', src: null });
  const dispatch = useAppDispatch();
  const read = useMemo(() => storedImageReader(dispatch), [dispatch]);

  useEffect(() => {
    let current = true;
    setResolved({ status: 'loading', src: null });
    resolveImageSource(path, base64, read).then(
      (src) => {
        if (current) setResolved(src ? { status: 'ready', src } : { status: 'none', src: null });
      },
      (err) => {
        console.warn('Could not read image', path, err);
        if (current) setResolved({ status: 'error', src: null });
      },
    );
    return () => {
      current = false;
    };
  }, [path, base64, read]);

  return resolved;
}
