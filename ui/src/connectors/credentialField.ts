// One field of a connector's credential form.

export type FieldKind = 'text' | 'password';

export interface CredentialField {
  key: string;
  label: string;
  kind: FieldKind;
  /** The "/connectors" dialog's placeholder. */
  placeholder?: string;
}
