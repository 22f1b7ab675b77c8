// The fake GitHub and the PostgreSQL data of the GitHub and PostgreSQL
// browser scenario: GitHub's commits endpoint on its fixed host in GitHub's
// wire format (the toolkit's recorded commits), the table the scenario
// creates, and the provider turns that call the two families' tools.
import { readFileSync } from 'node:fs';

/** The secrets the scenario saves; none may show in any output. */
export const GITHUB_TOKEN = 'ghp_E2eTokenThatMustNotLeak7c41d9';
export const POSTGRES_PASSWORD = 'pg-E2e-Password-That-Must-Not-Leak-38f2';
export const SECRETS = [GITHUB_TOKEN, POSTGRES_PASSWORD];

export const GITHUB_ORG = 'acme';
export const GITHUB_REPO = 'payments-gateway';
export const DATABASE = 'incidents';

/** GitHub's recorded answer of a commits listing, as the toolkit's tests keep it. */
export const COMMITS = JSON.parse(readFileSync(new URL('../toolkit/fixtures/github/commits.json', import.meta.url), 'utf8'));

/** The GitHub API on api.github.com: the repository's commits on any branch and window. */
export function githubScript(tls) {
  return {
    tls,
    idle_timeout_ms: 300_000,
    routes: {
      [`GET /repos/${GITHUB_ORG}/${GITHUB_REPO}/commits`]: { json: COMMITS },
    },
  };
}

/**
 * The table the investigation reads: the gateway's recent deploys. No key
 * stops a second run of the same insert, so a write that ran twice shows.
 */
export const DEPLOYS_TABLE = `
  CREATE TABLE deploys (id integer NOT NULL, service text NOT NULL, version text NOT NULL, status text NOT NULL);
  INSERT INTO deploys VALUES
    (1, 'payments-gateway', 'v2.14.0', 'healthy'),
    (2, 'payments-gateway', 'v2.14.1', 'degraded'),
    (3, 'checkout', 'v5.2.0', 'healthy');`;

export const READ_QUERY = 'SELECT id, service, version, status FROM deploys ORDER BY id';
export const WRITE_QUERY =
  "INSERT INTO deploys (id, service, version, status) VALUES (4, 'payments-gateway', 'v2.14.0', 'rollback')";

const call = (id, name, args) => ({
  kind: 'openai_stream',
  tool_calls: [{ id, name, arguments: [JSON.stringify(args)] }],
});

export const ANSWER = 'Commit 9f1c2ab (retry card authorisation) shipped as v2.14.1, which is the degraded deploy; roll back to v2.14.0.';
export const WRITE_ANSWER = 'Recorded the rollback of payments-gateway to v2.14.0 as deploy 4.';

/** The model's turns: recent commits, the deploys table, the answer; then, on the second question, a write and its answer. */
export const TURNS = [
  call('call_commits', 'github_fetch_recent_commits', { repo: GITHUB_REPO, branch: 'main', duration: '7d' }),
  call('call_deploys', 'postgresql_sql_query', { query: READ_QUERY, database: DATABASE }),
  { kind: 'openai_stream', text: [ANSWER.slice(0, 50), ANSWER.slice(50)] },
  call('call_rollback', 'postgresql_sql_query', { query: WRITE_QUERY, database: DATABASE, read_only: false }),
  { kind: 'openai_stream', text: [WRITE_ANSWER] },
];

/** The model-side names of the two families' tools, offered once their entries are saved. */
export const TOOL_NAMES = ['github_fetch_recent_commits', 'github_fetch_recent_merges', 'postgresql_sql_query'];
