import { ArrowUpCircle, CheckCircle2, RefreshCw } from 'lucide-react';
import { useEffect, useState } from 'react';
import { useCheckMacAppVersionQuery } from '../app/httpApi';
import { openExternal } from '../app/openExternal';
import { backendBaseUrl } from '../app/runtimeSettings';
import { Button, Tooltip, TooltipContent, TooltipTrigger } from '../kit';

export const DOWNLOAD_URL = 'https://morvane.dev/download';

/** The result of the version check; nothing at all when no backend is configured or it did not answer. */
export function VersionIndicator({ collapsed }: { collapsed: boolean }) {
  const [baseUrl] = useState(backendBaseUrl);
  const { data, isLoading, isFetching, isError, refetch } = useCheckMacAppVersionQuery(undefined, { skip: !baseUrl });
  // The check mark's tooltip is kept closed while a re-check runs.
  const [open, setOpen] = useState(false);
  useEffect(() => {
    if (isFetching) setOpen(false);
  }, [isFetching]);

  if (!baseUrl) return null;
  if (isLoading || isFetching) {
    return <RefreshCw className="size-4 animate-spin text-muted-foreground" aria-label="Checking for updates" data-testid="version-checking" />;
  }
  if (isError || !data) return null;

  if (data.needs_upgrade) {
    return (
      <Tooltip>
        <TooltipTrigger asChild>
          <Button
            variant="primary"
            size={collapsed ? 'icon' : 'sm'}
            className={collapsed ? 'size-7' : 'h-7 px-2'}
            onClick={() => openExternal(DOWNLOAD_URL)}
            aria-label={collapsed ? 'Upgrade' : undefined}
          >
            <ArrowUpCircle className="size-3.5" />
            {!collapsed && 'Upgrade'}
          </Button>
        </TooltipTrigger>
        <TooltipContent side="top">Upgrade available - Click to download v{data.latest_version}</TooltipContent>
      </Tooltip>
    );
  }
  return (
    <Tooltip open={open} onOpenChange={setOpen}>
      <TooltipTrigger asChild>
        <button
          type="button"
          aria-label="Check for updates"
          data-testid="version-up-to-date"
          onClick={() => void refetch()}
          className="rounded-full p-0.5 text-success hover:bg-accent"
        >
          <CheckCircle2 className="size-4" />
        </button>
      </TooltipTrigger>
      <TooltipContent side="top">
        You're up to date (v{data.latest_version})
        <br />
        Click to check for updates
      </TooltipContent>
    </Tooltip>
  );
}
