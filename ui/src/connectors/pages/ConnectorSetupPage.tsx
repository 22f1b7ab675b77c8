import { RefreshCwIcon } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useNavigate, useParams } from 'react-router';
import { useAppDispatch } from '../../app/hooks';
import { BackButton, Button } from '../../kit';
import { cn } from '../../lib/cn';
import { isSupportedConnector, supportedConnectors } from '../catalog';
import { useConnectorAssetsQuery, useUninstallConnectorMutation } from '../connectorApi';
import { readEntry } from '../connectorCommands';
import { isConfigured, type CredentialEntry } from '../credentials';
import { AssetsTab } from './AssetsTab';
import { CredentialsForm, type ConnectorRecord } from './CredentialsForm';
import { refreshButtonLabel, useAssetRefresh } from './useAssetRefresh';
import { capitalisedWords, connectorIdOf } from './shared';
import { ellipsized, visibleText } from '../../lib/visibleText';

function recordOf(routeEnum: string, routeId: string | undefined, entry: CredentialEntry | null): ConnectorRecord {
  const id = connectorIdOf(routeEnum);
  const name = isSupportedConnector(id) ? supportedConnectors[id].name : undefined;
  const stored = entry ?? {};
  return {
    id: routeId ?? id,
    enum: routeEnum.toUpperCase(),
    title: name ?? routeEnum,
    display_name: typeof stored.display_name === 'string' && stored.display_name !== '' ? stored.display_name : (name ?? routeEnum),
    tags: Array.isArray(stored.tags) ? stored.tags.map(String) : [],
    notes: typeof stored.notes === 'string' ? stored.notes : '',
    credentials: stored,
    is_active: entry !== null && isConfigured(id, entry),
  };
}

/** Routes "/integrations/:connectorEnum" and "/integrations/:connectorEnum/:id". */
export function ConnectorSetupPage() {
  const { connectorEnum = '', id } = useParams();
  if (connectorIdOf(connectorEnum) === 'slack' && id !== undefined) return <SlackPage id={id} />;
  return <ConnectorSetup key={`${connectorEnum}/${id ?? ''}`} connectorEnum={connectorEnum} routeId={id} />;
}

function ConnectorSetup({ connectorEnum, routeId }: { connectorEnum: string; routeId: string | undefined }) {
  const dispatch = useAppDispatch();
  const [record, setRecord] = useState<ConnectorRecord | null>(null);
  const [tab, setTab] = useState<'credentials' | 'assets'>('credentials');
  const [assetsShown, setAssetsShown] = useState(0);
  const reloadAssets = useCallback(() => setAssetsShown((count) => count + 1), []);
  const assets = useAssetRefresh(connectorEnum, reloadAssets);
  const { refresh } = assets;
  const refreshQuietly = useCallback(() => refresh(true), [refresh]);

  useEffect(() => {
    let live = true;
    readEntry(dispatch, connectorIdOf(connectorEnum)).then(
      (entry) => live && setRecord(recordOf(connectorEnum, routeId, entry)),
      () => live && setRecord(recordOf(connectorEnum, routeId, null)),
    );
    return () => {
      live = false;
    };
  }, [dispatch, connectorEnum, routeId]);

  const heading = ellipsized(visibleText(record?.display_name || capitalisedWords(connectorEnum)), 120) + ' Integration Setup';
  // A configured connector shows its masked form however it was reached.
  const form = record && (
    <CredentialsForm record={record} existing={routeId !== undefined || record.is_active} refreshAssets={refreshQuietly} />
  );

  return (
    <div className="flex w-full flex-col gap-6 p-8">
      <div>
        <BackButton />
      </div>
      <header className="flex flex-wrap items-start justify-between gap-3">
        <div className="flex flex-col gap-1">
          <h1 className="text-2xl font-semibold">{heading}</h1>
          <p className="text-sm text-muted-foreground">Manage Credentials and Assets for this integration.</p>
        </div>
        {record?.is_active && (
          <Button variant="outline" disabled={assets.busy} onClick={() => void refresh().catch(() => {})}>
            <RefreshCwIcon className={cn('size-4', assets.busy && 'animate-spin')} />
            {refreshButtonLabel(assets.busy, assets.stage)}
          </Button>
        )}
      </header>
      {assets.banner && (
        <div
          role={assets.banner.ok ? 'status' : 'alert'}
          className={cn(
            'rounded-md border p-3 text-sm',
            assets.banner.ok ? 'border-success/40 bg-success/10' : 'border-destructive/40 bg-destructive/10',
          )}
        >
          <p>{assets.banner.text}</p>
          {assets.banner.detail && <p className="mt-1 break-words text-muted-foreground">{`⚠️ ${assets.banner.detail}`}</p>}
        </div>
      )}
      {record === null ? null : record.is_active ? (
        <>
          <div role="tablist" className="flex gap-1 border-b">
            {(['credentials', 'assets'] as const).map((name) => (
              <button
                key={name}
                role="tab"
                type="button"
                aria-selected={tab === name}
                className={cn(
                  '-mb-px border-b-2 px-4 py-2 text-sm font-medium',
                  tab === name ? 'border-primary text-foreground' : 'border-transparent text-muted-foreground',
                )}
                onClick={() => setTab(name)}
              >
                {name === 'credentials' ? 'Credentials' : 'Assets'}
              </button>
            ))}
          </div>
          <div role="tabpanel">
            {tab === 'credentials' ? (
              form
            ) : (
              <AssetsTab key={assetsShown} connectorId={connectorIdOf(connectorEnum)} enumName={record.enum} />
            )}
          </div>
        </>
      ) : (
        form
      )}
    </div>
  );
}

interface SlackChannel {
  channel_name?: string;
  is_dm?: boolean;
}

function slackChannels(assets: unknown[] | undefined): SlackChannel[] {
  return (assets ?? []).flatMap((asset) => {
    const channels = (asset as { slack?: { channels?: unknown } }).slack?.channels;
    return Array.isArray(channels) ? (channels as SlackChannel[]).filter((channel) => !channel.is_dm) : [];
  });
}

const RETURN_AFTER_UNINSTALL_MS = 3000;

/** The Slack app's page, route "/integrations/slack/:id". */
function SlackPage({ id }: { id: string }) {
  const navigate = useNavigate();
  const { data, isLoading, isError } = useConnectorAssetsQuery({ connector_type: 'SLACK', connector_id: id });
  const [uninstall, { isLoading: uninstalling }] = useUninstallConnectorMutation();
  const channels = slackChannels(data);
  const leaving = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(leaving.current), []);

  const remove = async () => {
    try {
      const answer = await uninstall(id).unwrap();
      if (answer.success) {
        window.alert(answer.message?.title || 'Slack app uninstalled successfully');
        leaving.current = setTimeout(() => navigate('/integrations'), RETURN_AFTER_UNINSTALL_MS);
      } else {
        window.alert(answer.message?.title || 'Failed to uninstall Slack app');
      }
    } catch (err) {
      window.alert((err as { message?: string })?.message || 'An error occurred while uninstalling the Slack app');
    }
  };

  if (isError) return <p className="p-8 text-sm">There was an error</p>;

  return (
    <div className="flex w-full max-w-3xl flex-col gap-6 p-8">
      <div>
        <BackButton />
      </div>
      <header className="flex flex-col gap-1">
        <h1 className="text-2xl font-semibold">Slack Integration Setup</h1>
        <p className="text-sm text-muted-foreground">Manage channels in your slack workspace.</p>
      </header>
      <section className="rounded-md border p-4">
        <h2 className="font-medium">Active Channels with Slack app installed</h2>
        {isLoading ? (
          <p className="mt-2 text-sm text-muted-foreground">Fetching channels</p>
        ) : channels.length > 0 ? (
          <ul className="mt-2 flex flex-col gap-1 text-sm">
            {channels.map((channel) => (
              <li key={channel.channel_name}>#{channel.channel_name}</li>
            ))}
          </ul>
        ) : (
          <p className="mt-2 text-sm text-muted-foreground">Mention the app inside a channel to add it there.</p>
        )}
        <p className="mt-3 text-xs text-muted-foreground">
          To remove the app from a channel, run <code>/remove @Morvane</code> in that channel.
        </p>
      </section>
      <section className="flex flex-col gap-3 rounded-md border p-4">
        <h2 className="font-medium">Actions</h2>
        <div className="flex flex-wrap gap-2">
          <Button variant="outline" onClick={() => window.alert('Redirecting to Slack installation...')}>
            Reinstall App to workspace
          </Button>
          <Button variant="outline" disabled={uninstalling} onClick={remove}>
            {uninstalling ? 'Uninstalling...' : 'Uninstall App from workspace'}
          </Button>
        </div>
      </section>
    </div>
  );
}
