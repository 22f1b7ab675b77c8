// The credential forms' fields and the small rules the connector pages share:
// when an entry counts as configured, how a secret is masked, and how a
// command's failure text is cleaned before it is shown.

import type { CredentialField } from './credentialField';
import { cardConnectorIds, credentialFields } from './generated/credentialFields';

export type { CredentialField, FieldKind } from './credentialField';

// The form fields of every configurable connector (in form order) and the
// connectors with a card, as the connector families' descriptors give them.
export { cardConnectorIds, credentialFields };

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
