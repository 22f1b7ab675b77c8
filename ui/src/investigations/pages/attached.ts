// The resources attached to an investigation, read from its metadata.
import type { AttachedAlert, AttachedIssue, AttachedResource, AttachedRunbook, AttachedService } from './investigationContext';

const list = (value: unknown): unknown[] => (Array.isArray(value) ? value : []);
const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

export interface AttachedLists {
  attachedAlerts: AttachedAlert[];
  attachedServices: AttachedService[];
  attachedRunbooks: AttachedRunbook[];
  attachedIssues: AttachedIssue[];
  attachedResources: AttachedResource[];
}

export function attachedFromMetadata(metadata: unknown): AttachedLists {
  const meta = isObject(metadata) ? metadata : {};
  const resources = list(meta.resources)
    .filter((entry): entry is Record<string, unknown> => isObject(entry) && typeof entry.name === 'string' && entry.name !== '')
    .map((entry) => ({ doc_type: typeof entry.doc_type === 'string' && entry.doc_type ? entry.doc_type : 'resource', name: entry.name as string }));
  const types = list(meta.resource_types);
  const named = list(meta.resource_names).map((name, index) => ({
    doc_type: typeof types[index] === 'string' && types[index] ? (types[index] as string) : 'resource',
    name: String(name),
  }));
  return {
    attachedAlerts: list(meta.alert_ids).map((id) => ({ raw_alert_id: id, text: `Alert ${id}`, title: `Alert ${id}` })),
    attachedServices: list(meta.service_ids).map((id) => ({ id, name: String(id), service_name: String(id) })),
    attachedRunbooks: list(meta.runbook_ids).map((id) => ({ id, name: `Runbook ${id}` })),
    attachedIssues: list(meta.issue_ids).map((id) => ({ id, title: `Issue ${id}`, status: 'open' })),
    attachedResources: resources.length > 0 ? resources : named,
  };
}
