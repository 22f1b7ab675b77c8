// Text shown as it is, with nothing hidden: characters that draw nothing or
// reorder what follows (controls, bidirectional marks and overrides,
// zero-width and other format characters) are written as \uXXXX escapes, so
// a name or an argument cannot look like something else.

// C0 controls but tab and line feed, DEL and C1 controls, the Arabic letter
// mark, zero-width space/joiners and the left-to-right and right-to-left
// marks, the line and paragraph separators, the embeddings and overrides,
// the invisible operators, the isolates, the deprecated format controls and
// the byte order mark.
const HIDDEN =
  // eslint-disable-next-line no-control-regex -- the controls are what it finds
  /[\u0000-\u0008\u000B-\u001F\u007F-\u009F\u00AD\u061C\u180E\u200B-\u200F\u2028-\u202E\u2060-\u2064\u2066-\u206F\uFEFF\uFFF9-\uFFFB]/g;

/** `text` with every hidden or reordering character written as `\uXXXX`. */
export function visibleText(text: string): string {
  return text.replace(HIDDEN, (c) => `\\u${c.charCodeAt(0).toString(16).toUpperCase().padStart(4, '0')}`);
}

/** Whether `text` holds a character that visibleText would escape. */
export function hasHiddenCharacters(text: string): boolean {
  HIDDEN.lastIndex = 0;
  const found = HIDDEN.test(text);
  HIDDEN.lastIndex = 0;
  return found;
}

/** `text` cut to at most `max` characters, the cut marked with an ellipsis. */
export function ellipsized(text: string, max: number): string {
  const characters = Array.from(text);
  return characters.length <= max ? text : `${characters.slice(0, Math.max(0, max - 1)).join('')}…`;
}
