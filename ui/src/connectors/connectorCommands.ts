// The credential and connection commands as the connector pages run them,
// through the command query layer, and the save that the setup page, its
// update button and its update dialog share.
import { commandApi, commandResult, FRESH, UNTRACKED } from '../app/commandApi';
import type { AppDispatch } from '../app/store';
import { connectorApi, type ConnectionTestArgs, type ContextSwitch } from './connectorApi';
import { cleanedErrorText, failureText, parseEntry, type CredentialEntry } from './credentials';

/** The stored entry of one connector, in the form's keys; a failed read rejects. */
export async function readEntry(dispatch: AppDispatch, connectorId: string): Promise<CredentialEntry> {
  return parseEntry(await commandResult(dispatch(commandApi.endpoints.connectorCredentials.initiate(connectorId, FRESH))));
}

export function saveEntry(dispatch: AppDispatch, connectorType: string, credentials: Record<string, unknown>) {
  return commandResult(dispatch(commandApi.endpoints.saveConnectorCredentials.initiate({ connectorType, credentials }, UNTRACKED)));
}

export function deleteEntry(dispatch: AppDispatch, connectorType: string) {
  return commandResult(dispatch(commandApi.endpoints.deleteConnectorCredentials.initiate(connectorType, UNTRACKED)));
}

/** The shell's success text of a connection test; a failed test rejects with its text. */
export async function testConnection(dispatch: AppDispatch, args: ConnectionTestArgs): Promise<string> {
  const answer = await commandResult(dispatch(connectorApi.endpoints.testConnectorConnection.initiate(args, UNTRACKED)));
  return typeof answer === 'string' ? answer : JSON.stringify(answer);
}

export function switchContext(dispatch: AppDispatch, context: string): Promise<ContextSwitch> {
  return commandResult(dispatch(connectorApi.endpoints.switchKubernetesContext.initiate(context, UNTRACKED)));
}

/** The kubeconfig's current context, or null when there is none or it cannot be read. */
async function currentContext(dispatch: AppDispatch): Promise<string | null> {
  try {
    const answer = await commandResult(dispatch(connectorApi.endpoints.currentKubernetesContext.initiate(undefined, FRESH)));
    return answer?.success === true && typeof answer.context === 'string' && answer.context !== '' ? answer.context : null;
  } catch {
    return null;
  }
}

export interface SaveRequest {
  connectorId: string;
  /** The connector's name as the test reports it: the display name, else the enum. */
  connectorName: string;
  /** The credential values to test and store. */
  values: Record<string, string>;
  /** From the update dialog: the old entry overlaid with `values`; from the form: `values` with the common keys below. */
  fromDialog: boolean;
  displayName?: string;
  tags?: string[];
  notes?: string;
  /** Kubernetes: the context chosen in the selector, switched to before the test. */
  context?: string;
  author: string;
  now?: () => Date;
}

/**
 * Switches the Kubernetes context when one is chosen, tests the values, and
 * only then writes the entry; a failure rejects with the cleaned text and
 * nothing is written.
 */
export async function saveConnector(dispatch: AppDispatch, request: SaveRequest): Promise<string> {
  const { connectorId } = request;
  const chosen = connectorId === 'kubernetes' && request.context ? request.context : null;
  // A Kubernetes entry records its chosen context, which the shell makes current again on save.
  const values: Record<string, string> = chosen === null ? request.values : { ...request.values, context: chosen };
  let switchedFrom: string | null = null;
  try {
    if (chosen !== null) {
      const previous = await currentContext(dispatch);
      const switched = await switchContext(dispatch, chosen);
      if (switched?.success !== true) throw switched?.error || 'Failed to switch Kubernetes context';
      if (previous !== null && previous !== chosen) switchedFrom = previous;
    }

    let current: CredentialEntry = {};
    try {
      current = await readEntry(dispatch, connectorId);
    } catch (err) {
      console.warn(`Could not read the saved credentials of ${connectorId}:`, failureText(err, ''));
    }
    const exists = typeof current.created_at === 'string' && current.created_at !== '';
    const now = (request.now ?? (() => new Date()))().toISOString();

    await testConnection(dispatch, { connectorType: connectorId, connectorName: request.connectorName, credentials: values });

    const stamps = {
      created_at: exists ? current.created_at : now,
      created_by: exists && current.created_by !== undefined ? current.created_by : request.author,
      updated_at: now,
    };
    const credentials = request.fromDialog
      ? { ...current, ...values, ...stamps }
      : { ...values, display_name: request.displayName ?? '', tags: request.tags ?? [], notes: request.notes ?? '', ...stamps };
    return await saveEntry(dispatch, connectorId, credentials);
  } catch (err) {
    // Nothing was saved: the kubeconfig goes back to the context it had.
    if (switchedFrom !== null) {
      await switchContext(dispatch, switchedFrom).catch((back) =>
        console.warn(`Could not switch back to Kubernetes context ${switchedFrom}:`, failureText(back, '')),
      );
    }
    throw new Error(cleanedErrorText(failureText(err, '')), { cause: err });
  }
}

/** The author of a save: the signed-in user's e-mail address, else "unknown". */
export function authorOf(user: { email: string | null } | null | undefined): string {
  return user?.email || 'unknown';
}
