import { RefreshCwIcon } from 'lucide-react';
import { useCallback, useEffect, useState } from 'react';
import { commandResult, FRESH } from '../../app/commandApi';
import { useAppDispatch } from '../../app/hooks';
import { Button } from '../../kit';
import { cn } from '../../lib/cn';
import { connectorApi } from '../connectorApi';
import { failureText } from '../credentials';
import { RequiredMark } from './shared';

type Loaded = { contexts: string[]; current: string | null } | { error: string };

/** Lists the contexts of the local kubeconfig; the choice is switched to when the form is saved. */
export function KubernetesContextSelector({ selected, onSelect }: { selected: string; onSelect: (context: string) => void }) {
  const dispatch = useAppDispatch();
  const [loaded, setLoaded] = useState<Loaded | null>(null);

  const load = useCallback(async () => {
    setLoaded(null);
    try {
      const answer = await commandResult(dispatch(connectorApi.endpoints.kubernetesContexts.initiate(undefined, FRESH)));
      const contexts = Array.isArray(answer?.contexts) ? answer.contexts.filter((c): c is string => typeof c === 'string') : [];
      if (answer?.success === true && contexts.length > 0) {
        const current = typeof answer.current_context === 'string' ? answer.current_context : null;
        setLoaded({ contexts, current });
      } else {
        setLoaded({ error: answer?.error || 'No Kubernetes contexts found. Is kubectl configured?' });
      }
    } catch (err) {
      setLoaded({ error: failureText(err, 'No Kubernetes contexts found. Is kubectl configured?') });
    }
  }, [dispatch]);

  useEffect(() => {
    void load();
  }, [load]);

  useEffect(() => {
    if (loaded && 'contexts' in loaded && selected === '' && loaded.current) onSelect(loaded.current);
  }, [loaded, selected, onSelect]);

  if (loaded === null) return <p className="text-sm text-muted-foreground">Loading available contexts...</p>;

  if ('error' in loaded) {
    return (
      <div className="flex flex-col gap-2 rounded-md border border-destructive/40 bg-destructive/5 p-3 text-sm" role="alert">
        <p>{loaded.error}</p>
        <p className="text-muted-foreground">Make sure kubectl is installed and configured with a valid kubeconfig.</p>
        <div>
          <Button size="sm" variant="outline" onClick={() => void load()}>
            Retry
          </Button>
        </div>
      </div>
    );
  }

  return (
    <fieldset className="flex flex-col gap-2">
      <div className="flex items-center justify-between">
        <legend className="text-sm font-medium">
          Select Kubernetes Context
          <RequiredMark />
        </legend>
        <Button size="sm" variant="ghost" onClick={() => void load()}>
          <RefreshCwIcon className="size-4" />
          Refresh
        </Button>
      </div>
      <div className="flex flex-col gap-1" role="radiogroup" aria-label="Kubernetes contexts">
        {loaded.contexts.map((context) => (
          <label
            key={context}
            className={cn(
              'flex cursor-pointer items-center gap-2 rounded-md border px-3 py-2 text-sm',
              context === selected && 'border-primary bg-primary/5',
            )}
          >
            <input type="radio" name="kubernetes-context" value={context} checked={context === selected} onChange={() => onSelect(context)} />
            <span className="font-mono">{context}</span>
            {context === loaded.current && (
              <span className="ml-auto rounded-full bg-success/15 px-2 py-0.5 text-xs font-medium text-success">Current</span>
            )}
          </label>
        ))}
      </div>
      <p className="text-xs text-muted-foreground">
        Select the context to use from your <code>~/.kube/config</code> file.
      </p>
    </fieldset>
  );
}
