import { useCallback, useEffect, useRef, useState } from 'react';
import { useAppDispatch } from '../../app/hooks';
import { errorText } from '../../platform';
import { firstRefreshError, logStepErrors, refreshedAssets, refreshFailure, saveRefreshedAssets } from '../assetRefresh';
import { rebuildIndex, refreshIndividualConnectorIndex } from '../connectorCommands';
import { connectorTypeById } from '../generated/connectorTypes';

export type RefreshStage = 'fetching' | 'saving' | 'indexing';

export interface RefreshBanner {
  ok: boolean;
  text: string;
  /** A successful refresh whose result lists failed steps: the first of them. */
  detail?: string;
}

const BANNER_MS = 3000;
export const NO_ASSETS = 'Failed to refresh assets or no assets returned';

export function refreshButtonLabel(busy: boolean, stage: RefreshStage | null): string {
  if (stage === 'fetching') return 'Fetching...';
  if (stage === 'saving') return 'Saving...';
  if (stage === 'indexing') return 'Indexing...';
  return busy ? 'Refreshing...' : 'Refresh Assets';
}

/**
 * The detail page's asset refresh: fetch the connector's assets through the
 * worker, store them, rebuild the index. Quiet runs (after a credentials save)
 * show nothing; loud ones show their stage and a banner. Both reject on failure.
 */
export function useAssetRefresh(connectorEnum: string, onRefreshed: () => void) {
  const dispatch = useAppDispatch();
  const [stage, setStage] = useState<RefreshStage | null>(null);
  const [busy, setBusy] = useState(false);
  const [banner, setBanner] = useState<RefreshBanner | null>(null);
  const hideBanner = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(hideBanner.current), []);

  const show = useCallback((shown: RefreshBanner, hideAfter: boolean) => {
    clearTimeout(hideBanner.current);
    setBanner(shown);
    if (hideAfter) hideBanner.current = setTimeout(() => setBanner(null), BANNER_MS);
  }, []);

  const refresh = useCallback(
    async (quiet = false) => {
      const stageTo = (next: RefreshStage | null) => !quiet && setStage(next);
      if (!quiet) {
        setBusy(true);
        setBanner(null);
      }
      stageTo('fetching');
      try {
        const connectorId = connectorEnum.toLowerCase();
        const result = await refreshIndividualConnectorIndex(dispatch, connectorId);
        const assets = refreshedAssets(result);
        if (assets === null) throw new Error(refreshFailure(result, NO_ASSETS) ?? NO_ASSETS);
        const connectorType = connectorTypeById[connectorId];
        if (!connectorType) throw new Error(`Unknown connector type: ${connectorEnum}`);
        logStepErrors(connectorId, result);

        stageTo('saving');
        const saved = await saveRefreshedAssets(assets, connectorType);
        console.log(`✅ Saved ${saved} assets for ${connectorId}`);

        stageTo('indexing');
        try {
          const indexed = await rebuildIndex(dispatch);
          if (!indexed?.success) console.warn('⚠️ Index rebuild failed:', indexed?.error);
        } catch (err) {
          console.warn('⚠️ Index rebuild failed:', errorText(err));
        }

        if (!quiet) {
          const detail = firstRefreshError(result);
          // A refresh with failed steps keeps its banner until the next run, so that the failure can be read.
          show({ ok: true, text: '✅ Assets refreshed successfully!', ...(detail ? { detail } : {}) }, detail === null);
          onRefreshed();
        }
      } catch (err) {
        if (!quiet) {
          const message = err instanceof Error ? err.message : errorText(err);
          show({ ok: false, text: `❌ Error: ${message || 'Failed to refresh assets'}` }, false);
        }
        throw err;
      } finally {
        if (!quiet) {
          setStage(null);
          setBusy(false);
        }
      }
    },
    [dispatch, connectorEnum, onRefreshed, show],
  );

  return { refresh, stage, busy, banner };
}
