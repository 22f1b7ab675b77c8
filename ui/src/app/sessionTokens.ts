// The signed-in session's token source, set by the sign-in adapter and read by
// the backend query layer. Null while nobody is signed in.

export type TokenSource = (template?: string) => Promise<string | null>;

let source: TokenSource | null = null;

export function setTokenSource(next: TokenSource | null) {
  source = next;
}

/** A token of `template` (or the default one), or null when none is available. */
export async function sessionToken(template?: string): Promise<string | null> {
  if (!source) return null;
  try {
    return await source(template);
  } catch {
    return null;
  }
}
