// The credential forms' fields and the small rules the connector pages share:
// when an entry counts as configured, how a secret is masked, and how a
// command's failure text is cleaned before it is shown.

export type FieldKind = 'text' | 'password';

export interface CredentialField {
  key: string;
  label: string;
  kind: FieldKind;
  /** The "/connectors" dialog's placeholder. */
  placeholder?: string;
}

const text = (key: string, label: string, placeholder?: string): CredentialField => ({ key, label, kind: 'text', placeholder });
const secret = (key: string, label: string, placeholder?: string): CredentialField => ({
  key,
  label,
  kind: 'password',
  placeholder,
});

/** The form fields of every configurable connector, in form order. */
export const credentialFields: Readonly<Record<string, readonly CredentialField[]>> = {
  grafana: [text('host', 'Grafana Host', 'https://your-instance.grafana.net'), secret('apiKey', 'API Key', 'Your Grafana API Key')],
  sentry: [secret('authToken', 'Auth Token', 'Your Sentry Auth Token'), text('orgSlug', 'Organization Slug', 'your-org-slug')],
  postgres: [
    text('host', 'Host', 'localhost'),
    text('port', 'Port', '5432'),
    text('database', 'Database', 'mydb'),
    text('username', 'Username', 'postgres'),
    secret('password', 'Password', 'Your database password'),
  ],
  datadog: [
    secret('apiKey', 'API Key', 'Your Datadog API Key'),
    secret('appKey', 'Application Key', 'Your Datadog Application Key'),
    text('site', 'API Domain', 'datadoghq.com'),
  ],
  signoz: [text('host', 'SigNoz API URL', 'https://your-signoz-instance.com'), secret('apiKey', 'API Token', 'Your SigNoz API Token')],
  kubernetes: [],
  github: [secret('token', 'Personal Access Token', 'ghp_xxxxxxxxxxxxxxxxxxxx'), text('org', 'Organization', 'your-github-org')],
  elasticsearch: [
    text('protocol', 'Protocol', 'https'),
    text('host', 'Host', 'your-elasticsearch-host.com'),
    text('port', 'Port', '9200'),
    text('apiKeyId', 'API Key ID', 'Your Elasticsearch API Key ID'),
    secret('apiKey', 'API Key', 'Your Elasticsearch API Key'),
    text('kibanaHost', 'Kibana Host (Optional)', 'https://your-kibana-host.com'),
  ],
  aws: [text('accessKey', 'AWS Access Key ID'), secret('secretKey', 'AWS Secret Access Key'), text('region', 'Default Region')],
  azure: [
    text('subscriptionId', 'Subscription ID'),
    text('tenantId', 'Tenant ID'),
    text('clientId', 'Client ID'),
    secret('clientSecret', 'Client Secret'),
  ],
  gcp: [text('projectId', 'Project ID'), secret('serviceAccountJson', 'Service Account JSON')],
};

/** The connectors that the "/connectors" page and the key-info dialog know. */
export const cardConnectorIds: readonly string[] = [
  'grafana',
  'sentry',
  'postgres',
  'datadog',
  'signoz',
  'kubernetes',
  'github',
  'elasticsearch',
];

export function fieldsOf(connectorId: string): readonly CredentialField[] {
  return Object.hasOwn(credentialFields, connectorId) ? credentialFields[connectorId] : [];
}

/** The keys that every entry may carry besides the connector's own. */
export const COMMON_KEYS = ['display_name', 'tags', 'notes', 'created_at', 'created_by', 'updated_at'] as const;

export type CredentialEntry = Record<string, unknown>;

/** The entry that `get_connector_credentials` answered; anything but a JSON object reads as empty. */
export function parseEntry(answer: unknown): CredentialEntry {
  let value = answer;
  if (typeof answer === 'string') {
    try {
      value = JSON.parse(answer);
    } catch {
      return {};
    }
  }
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as CredentialEntry) : {};
}

const hasText = (value: unknown) => typeof value === 'string' && value.trim() !== '';

/**
 * Whether an entry counts as configured on the catalogue page: Kubernetes by
 * its type, any other connector by one non-blank text among its own keys.
 */
export function isConfiguredInCatalog(connectorId: string, entry: CredentialEntry): boolean {
  if (connectorId === 'kubernetes') return entry.type === 'KUBERNETES';
  return Object.entries(entry).some(([key, value]) => key !== 'display_name' && key !== 'tags' && hasText(value));
}

/** Whether an entry counts as configured on the connector pages, where the common keys count too. */
export function isConfigured(connectorId: string, entry: CredentialEntry): boolean {
  if (connectorId === 'kubernetes') return entry.type === 'KUBERNETES';
  return Object.values(entry).some(hasText);
}

/** Secrets shorter than this show no character of their own. */
export const MASK_MIN_LENGTH = 12;

/** A secret as the pages show it: its last four characters only when it is long enough to spare them. */
export function maskSecret(value: string): string {
  return value.length >= MASK_MIN_LENGTH ? `*****${value.slice(-4)}` : '*****';
}

/** A command's failure text without a leading "Error: " and a leading "❌ " (either case). */
export function cleanedErrorText(message: string): string {
  return message.replace(/^error:\s*/i, '').replace(/^❌\s*/u, '').replace(/^error:\s*/i, '');
}

/** A failure of any form as text. */
export function failureText(error: unknown, fallback: string): string {
  if (typeof error === 'string') return error || fallback;
  if (error instanceof Error) return error.message || fallback;
  return fallback;
}

/** The values of the given fields in an entry, each a text (absent ones empty). */
export function fieldValues(connectorId: string, entry: CredentialEntry): Record<string, string> {
  return Object.fromEntries(
    fieldsOf(connectorId).map((field) => [field.key, typeof entry[field.key] === 'string' ? (entry[field.key] as string) : '']),
  );
}
