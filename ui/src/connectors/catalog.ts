// The fixed tables through which the interface knows connectors: the eleven
// that can be configured here, the catalogue of the "Add Integration" page,
// its categories, and the logos served under /integrations/.
import { Source, SourceKeyType } from './generated/connectorTypes';

export type ConnectorCategory =
  | 'monitoring'
  | 'error-tracking'
  | 'database'
  | 'observability'
  | 'container'
  | 'vcs'
  | 'search'
  | 'incident'
  | 'cloud'
  | 'communication'
  | 'documentation'
  | 'cicd';

export interface SupportedConnector {
  type: Source;
  id: string;
  name: string;
  description: string;
  category: ConnectorCategory;
  color: string;
  credentialKeys: SourceKeyType[];
}

/** The configurable connectors, in display order. */
export const supportedConnectorTypes: readonly Source[] = [
  Source.GRAFANA,
  Source.SENTRY,
  Source.DATADOG,
  Source.SIGNOZ,
  Source.KUBERNETES,
  Source.GITHUB,
  Source.ELASTIC_SEARCH,
  Source.POSTGRES,
  Source.CLOUDWATCH,
  Source.AZURE,
  Source.GKE,
];

const K = SourceKeyType;

export const supportedConnectors: Readonly<Record<string, SupportedConnector>> = {
  grafana: {
    type: Source.GRAFANA,
    id: 'grafana',
    name: 'Grafana',
    description: 'Powerful observability and data visualization platform',
    category: 'monitoring',
    color: 'orange',
    credentialKeys: [K.GRAFANA_HOST, K.GRAFANA_API_KEY],
  },
  sentry: {
    type: Source.SENTRY,
    id: 'sentry',
    name: 'Sentry',
    description: 'Application error monitoring and performance tracking',
    category: 'error-tracking',
    color: 'purple',
    credentialKeys: [K.SENTRY_API_KEY, K.SENTRY_ORG_SLUG],
  },
  datadog: {
    type: Source.DATADOG,
    id: 'datadog',
    name: 'Datadog',
    description: 'Cloud-scale monitoring and analytics platform',
    category: 'monitoring',
    color: 'purple',
    credentialKeys: [K.DATADOG_API_KEY, K.DATADOG_APP_KEY, K.DATADOG_API_DOMAIN],
  },
  signoz: {
    type: Source.SIGNOZ,
    id: 'signoz',
    name: 'SigNoz',
    description: 'Open-source observability platform with APM and distributed tracing',
    category: 'observability',
    color: 'blue',
    credentialKeys: [K.SIGNOZ_API_URL, K.SIGNOZ_API_TOKEN],
  },
  kubernetes: {
    type: Source.KUBERNETES,
    id: 'kubernetes',
    name: 'Kubernetes',
    description: 'Uses local kubeconfig - no credentials needed. Just click Save then Test.',
    category: 'container',
    color: 'blue',
    credentialKeys: [K.KUBERNETES_CLUSTER_NAME, K.KUBERNETES_CLUSTER_API_SERVER, K.KUBERNETES_CLUSTER_TOKEN],
  },
  github: {
    type: Source.GITHUB,
    id: 'github',
    name: 'GitHub',
    description: 'GitHub repositories, PRs, issues, and workflows',
    category: 'vcs',
    color: 'gray',
    credentialKeys: [K.GITHUB_TOKEN, K.GITHUB_ORG],
  },
  elasticsearch: {
    type: Source.ELASTIC_SEARCH,
    id: 'elasticsearch',
    name: 'Elasticsearch',
    description: 'Distributed search and analytics engine for logs and metrics',
    category: 'search',
    color: 'yellow',
    credentialKeys: [
      K.ELASTIC_SEARCH_PROTOCOL,
      K.ELASTIC_SEARCH_HOST,
      K.ELASTIC_SEARCH_PORT,
      K.ELASTIC_SEARCH_API_KEY_ID,
      K.ELASTIC_SEARCH_API_KEY,
      K.KIBANA_HOST,
    ],
  },
  postgres: {
    type: Source.POSTGRES,
    id: 'postgres',
    name: 'PostgreSQL',
    description: 'PostgreSQL database monitoring and management',
    category: 'database',
    color: 'indigo',
    credentialKeys: [K.POSTGRES_HOST, K.POSTGRES_PORT, K.POSTGRES_DATABASE, K.POSTGRES_USER, K.POSTGRES_PASSWORD],
  },
  aws: {
    type: Source.CLOUDWATCH,
    id: 'aws',
    name: 'AWS CLI',
    description: 'Installs and configures AWS CLI with your credentials (CLI only, no SDK)',
    category: 'cloud',
    color: 'orange',
    credentialKeys: [K.AWS_ACCESS_KEY, K.AWS_SECRET_KEY, K.AWS_REGION],
  },
  azure: {
    type: Source.AZURE,
    id: 'azure',
    name: 'Azure CLI',
    description: 'Installs and configures Azure CLI with your credentials (CLI only, no SDK)',
    category: 'cloud',
    color: 'blue',
    credentialKeys: [K.AZURE_SUBSCRIPTION_ID, K.AZURE_TENANT_ID, K.AZURE_CLIENT_ID, K.AZURE_CLIENT_SECRET],
  },
  gcp: {
    type: Source.GKE,
    id: 'gcp',
    name: 'GCP CLI',
    description: 'Installs and configures Google Cloud CLI with your service account (CLI only, no SDK)',
    category: 'cloud',
    color: 'blue',
    credentialKeys: [K.GKE_PROJECT_ID, K.GKE_SERVICE_ACCOUNT_JSON],
  },
};

/** The configurable connector ids, in display order. */
export const supportedConnectorIds: readonly string[] = supportedConnectorTypes.map(
  (type) => Object.values(supportedConnectors).find((connector) => connector.type === type)!.id,
);

export function isSupportedConnector(id: string): boolean {
  return Object.hasOwn(supportedConnectors, id);
}

export interface CatalogRow {
  enum: string;
  connectorId: string;
  name: string;
  desc: string;
  type: string;
  logo: string;
}

const MONITORING = 'Monitoring & Observability';
const CLOUD = 'Cloud & Infrastructure';
const INCIDENT = 'Incident Management';
const DATABASES = 'Databases';
const COMMUNICATION = 'Communication';
const KNOWLEDGE = 'Knowledge Base';
const DEVELOPER = 'Developer Tools';
const PROJECT = 'Project Management';
const CODE = 'Code Repository';
const CICD = 'CI/CD';
const ANALYTICS = 'Analytics';

const row = (enumName: string, connectorId: string, name: string, type: string, logo: string, desc: string): CatalogRow => ({
  enum: enumName,
  connectorId,
  name,
  desc,
  type,
  logo: `/integrations/${logo}`,
});

/** The 55 connectors of the "Add Integration" page, in catalogue order. */
export const connectorCatalog: readonly CatalogRow[] = [
  row('SENTRY', 'sentry', 'Sentry', MONITORING, 'sentry.png', 'Connect errors and issues from Sentry'),
  row('NEW_RELIC', 'newrelic', 'New Relic', MONITORING, 'new-relic.png', 'Connect metrics from New Relic'),
  row('CORALOGIX', 'coralogix', 'Coralogix', MONITORING, 'coralogix_logo.png', 'Connect logs and metrics from Coralogix'),
  row('EKS', 'eks', 'EKS', CLOUD, 'amazon-eks-icon.png', 'Connect your Amazon EKS clusters'),
  row('SLACK', 'slack', 'Slack', COMMUNICATION, 'slack-logo.svg', 'Receive alerts and investigate from Slack channels'),
  row('PAGER_DUTY', 'pagerduty', 'PagerDuty', INCIDENT, 'pagerduty_logo.png', 'Authorise Morvane to read incidents from PagerDuty'),
  row('ZENDUTY', 'zenduty', 'Zenduty', INCIDENT, 'zenduty_logo.svg', 'Authorise Morvane to read incidents from Zenduty'),
  row('ROOTLY', 'rootly', 'Rootly', INCIDENT, 'rootly_logo.png', 'Authorise Morvane to read incidents from Rootly'),
  row('ELASTIC_SEARCH', 'elasticsearch', 'Elasticsearch', MONITORING, 'elastic_search.png', 'Connect logs from Elasticsearch'),
  row('CLOUDWATCH', 'aws', 'AWS CLI', CLOUD, 'aws_icon.png', 'Connect metrics and logs from AWS CloudWatch'),
  row('DATADOG', 'datadog', 'Datadog', MONITORING, 'datadoghq-icon.svg', 'Connect metrics, logs and monitors from Datadog'),
  row('GCM', 'gcm', 'Google Cloud Monitoring', CLOUD, 'google-cloud-logo.png', 'Connect metrics from Google Cloud Monitoring'),
  row('PROMETHEUS', 'prometheus', 'Prometheus', MONITORING, 'prometheus.webp', 'Connect metrics from Prometheus'),
  row('GRAFANA', 'grafana', 'Grafana', MONITORING, 'grafana_logo.png', 'Connect dashboards and data sources from Grafana'),
  row('CLICKHOUSE', 'clickhouse', 'ClickHouse', DATABASES, 'clickhouse_logo.png', 'Query your ClickHouse databases'),
  row('POSTGRES', 'postgres', 'PostgreSQL', DATABASES, 'postgresql_logo.png', 'Query your PostgreSQL databases'),
  row('OPS_GENIE', 'opsgenie', 'OpsGenie', INCIDENT, 'opsgenie-logo.png', 'Authorise Morvane to read alerts from OpsGenie'),
  row('GITHUB', 'github', 'GitHub', CODE, 'github.png', 'Connect repositories and workflows from GitHub'),
  row('SQL_DATABASE_CONNECTION', 'sql_database', 'SQL Database', DATABASES, 'sql-db-connection-logo.svg', 'Query any SQL database through a connection string'),
  row('API', 'api', 'API', DEVELOPER, 'code.png', 'Call your own HTTP APIs'),
  row('OPEN_AI', 'openai', 'OpenAI', 'AI & ML', 'open-ai-logo.png', 'Use OpenAI models in your investigations'),
  row('DOCUMENTATION', 'documentation', 'Documentation', KNOWLEDGE, 'markdown_logo.svg', 'Add runbooks and documentation as context'),
  row('BASH', 'bash', 'Bash/Remote Server', CLOUD, 'remote_server_logo.png', 'Run commands on a remote server over SSH'),
  row('GRAFANA_MIMIR', 'grafana_mimir', 'Grafana Mimir', MONITORING, 'mimir_logo.png', 'Connect metrics from Grafana Mimir'),
  row('AZURE', 'azure', 'Azure', CLOUD, 'azure_logo.png', 'Connect metrics and logs from Azure'),
  row('IFRAME', 'iframe', 'iFrame', DEVELOPER, 'iframe_logo.png', 'Embed a web page in your investigations'),
  row('GKE', 'gcp', 'GKE', CLOUD, 'gke_logo.svg', 'Connect your Google Kubernetes Engine clusters'),
  row('MS_TEAMS', 'ms_teams', 'MS Teams', COMMUNICATION, 'ms_teams_logo.png', 'Receive alerts in Microsoft Teams channels'),
  row('GRAFANA_LOKI', 'grafana_loki', 'Grafana Loki', MONITORING, 'grafana_loki_logo.svg', 'Connect logs from Grafana Loki'),
  row('KUBERNETES', 'kubernetes', 'Kubernetes', CLOUD, 'kubernetes_logo.png', 'Connect your Kubernetes clusters'),
  row('SMTP', 'smtp', 'SMTP', COMMUNICATION, 'email_logo.png', 'Send investigation summaries by e-mail'),
  row('BIG_QUERY', 'bigquery', 'BigQuery', DATABASES, 'bigquery_logo.webp', 'Query your BigQuery datasets'),
  row('GOOGLE_CHAT', 'google_chat', 'Google Chat', COMMUNICATION, 'google_chat_logo.png', 'Receive alerts in Google Chat spaces'),
  row('ELASTIC_APM', 'elastic_apm', 'Elastic APM', MONITORING, 'elastic_search.png', 'Connect traces from Elastic APM'),
  row('OPEN_SEARCH', 'opensearch', 'OpenSearch', MONITORING, 'OpenSearch_logo.png', 'Connect logs from OpenSearch'),
  row('VICTORIA_METRICS', 'victoria_metrics', 'VictoriaMetrics', MONITORING, 'victoriametrics_logo.png', 'Connect metrics from VictoriaMetrics'),
  row('JIRA_CLOUD', 'jira', 'Jira', PROJECT, 'jira_logo.svg', 'Read and create issues in Jira'),
  row('ASANA', 'asana', 'Asana', PROJECT, 'asana_logo.png', 'Read and create tasks in Asana'),
  row('CONFLUENCE_CLOUD', 'confluence', 'Confluence', KNOWLEDGE, 'confluence_logo.png', 'Add Confluence pages as context'),
  row('GOOGLE_DRIVE', 'google_drive', 'Google Drive', KNOWLEDGE, 'google_drive_logo.png', 'Add Google Drive documents as context'),
  row('NOTION', 'notion', 'Notion', KNOWLEDGE, 'notion_logo.png', 'Add Notion pages as context'),
  row('MONGODB', 'mongodb', 'MongoDB', DATABASES, 'mongodb_logo.png', 'Query your MongoDB databases'),
  row('LINEAR', 'linear', 'Linear', PROJECT, 'linear_logo.png', 'Read and create issues in Linear'),
  row('JENKINS', 'jenkins', 'Jenkins', CICD, 'jenkins_logo.png', 'Connect builds and deployments from Jenkins'),
  row('GITHUB_ACTIONS', 'github_actions', 'GitHub Actions', CICD, 'GitHub-Actions.svg', 'Connect workflow runs from GitHub Actions'),
  row('ARGOCD', 'argocd', 'ArgoCD', CICD, 'argocd.png', 'Connect applications and deployments from ArgoCD'),
  row('CUSTOM_STRATEGIES', 'custom_strategies', 'Custom Strategies', DEVELOPER, 'custom_strategy.png', 'Teach Morvane your own investigation strategies'),
  row('ROLLBAR', 'rollbar', 'Rollbar', MONITORING, 'rollbar.png', 'Connect errors from Rollbar'),
  row('POSTHOG', 'posthog', 'PostHog', ANALYTICS, 'posthog-logo.svg', 'Connect product analytics from PostHog'),
  row('MIXPANEL', 'mixpanel', 'Mixpanel', ANALYTICS, 'mixpanel-logo.png', 'Connect product analytics from Mixpanel'),
  row('SIGNOZ', 'signoz', 'SigNoz', MONITORING, 'signoz-logo.png', 'Connect metrics, traces and logs from SigNoz'),
  row('BITBUCKET', 'bitbucket', 'Bitbucket', CODE, 'bitbucket_logo.png', 'Connect repositories from Bitbucket'),
  row('RENDER', 'render', 'Render', CLOUD, 'render_logo.png', 'Connect services and deployments from Render'),
  row('MCP_SERVER', 'mcp_server', 'MCP Server', DEVELOPER, 'mcp-logo.png', 'Connect to MCP (Model Context Protocol) Server'),
  row('VICTORIA_LOGS', 'victoria_logs', 'VictoriaLogs', MONITORING, 'victoriametrics_logo.png', 'Connect logs from VictoriaLogs'),
];

const categoryOfType: Readonly<Record<string, ConnectorCategory>> = {
  'Monitoring & Observability': 'monitoring',
  'Error Tracking': 'error-tracking',
  Databases: 'database',
  Observability: 'observability',
  Container: 'container',
  'Code Repository': 'vcs',
  Search: 'search',
  'Incident Management': 'incident',
  'Cloud & Infrastructure': 'cloud',
  Communication: 'communication',
  'Knowledge Base': 'documentation',
  'CI/CD': 'cicd',
  'Project Management': 'incident',
  'Developer Tools': 'monitoring',
  'AI & ML': 'monitoring',
  Analytics: 'monitoring',
  'Data Visualisation': 'monitoring',
};

/** The category of a catalogue type; an unknown type counts as monitoring. */
export function categoryForType(type: string): ConnectorCategory {
  return Object.hasOwn(categoryOfType, type) ? categoryOfType[type] : 'monitoring';
}

export const categoryLabels: Readonly<Record<ConnectorCategory, string>> = {
  monitoring: 'Monitoring & Observability',
  'error-tracking': 'Error Tracking',
  database: 'Databases',
  observability: 'Observability',
  container: 'Container',
  vcs: 'Code Repository',
  search: 'Search',
  incident: 'Incident Management',
  cloud: 'Cloud & Infrastructure',
  communication: 'Communication',
  documentation: 'Knowledge Base',
  cicd: 'CI/CD',
};

export interface CatalogEntry {
  id: string;
  name: string;
  description: string;
  category: ConnectorCategory;
  color: string;
  imgUrl: string;
  isSupported: boolean;
}

/** The catalogue as the "Add Integration" page shows it, in catalogue order. */
export const catalogEntries: readonly CatalogEntry[] = connectorCatalog.map((entry) => {
  const supported = isSupportedConnector(entry.connectorId) ? supportedConnectors[entry.connectorId] : undefined;
  return {
    id: entry.connectorId,
    name: supported?.name ?? entry.name,
    description: supported?.description ?? entry.desc,
    category: supported?.category ?? categoryForType(entry.type),
    color: supported?.color ?? 'gray',
    imgUrl: entry.logo,
    isSupported: supported !== undefined,
  };
});

export const FALLBACK_LOGO = '/integrations/code.png';

/** Logo paths by connector id and by upper-case kind name. */
export const integrationLogos: Readonly<Record<string, string>> = (() => {
  const logos: Record<string, string> = {};
  for (const entry of connectorCatalog) {
    logos[entry.connectorId] = entry.logo;
    logos[entry.enum] = entry.logo;
  }
  logos.gcp = '/integrations/google-cloud-logo.png';
  logos.DATADOG_OAUTH = '/integrations/datadoghq-icon.svg';
  logos.CONFLUENCE_SELF_HOSTED = '/integrations/confluence_logo.png';
  logos.PAGERDUTY = '/integrations/pagerduty_logo.png';
  return logos;
})();

/** The logo of a connector id or kind name: lower-cased, upper-cased, as given, else the generic one. */
export function logoFor(name: string): string {
  for (const key of [name.toLowerCase(), name.toUpperCase(), name]) {
    if (Object.hasOwn(integrationLogos, key)) return integrationLogos[key];
  }
  return FALLBACK_LOGO;
}

export const IntegrationStatus = {
  ACTIVE: 'active',
  AVAILABLE: 'available',
  REQUEST: 'request',
} as const;
export type IntegrationStatus = (typeof IntegrationStatus)[keyof typeof IntegrationStatus];

export const ALL_TYPES = 'All Types';

/** The type filter's choices: "All Types", then the labels of the categories the catalogue uses, sorted. */
export const catalogFilterLabels: readonly string[] = [
  ALL_TYPES,
  ...[...new Set(catalogEntries.map((entry) => categoryLabels[entry.category]))].sort((a, b) => a.localeCompare(b)),
];

/** The filter that a `type` query parameter selects: one of the labels, else "All Types". */
export function filterFromParameter(type: string | null): string {
  return type !== null && type !== ALL_TYPES && catalogFilterLabels.includes(type) ? type : ALL_TYPES;
}

/** The entries of one filter, configurable ones first and then by name, narrowed by the search text. */
export function visibleCatalogEntries(filter: string, search: string): CatalogEntry[] {
  const needle = search.toLowerCase();
  return catalogEntries
    .filter((entry) => filter === ALL_TYPES || categoryLabels[entry.category] === filter)
    .sort((a, b) => Number(b.isSupported) - Number(a.isSupported) || a.name.localeCompare(b.name))
    .filter((entry) => needle === '' || entry.name.toLowerCase().includes(needle) || entry.description.toLowerCase().includes(needle));
}
