// Text shown as it is, with nothing hidden: characters that draw nothing or
// reorder what follows are written as \uXXXX escapes, so that a name or an
// argument cannot look like something else on screen.

/** Characters that cannot be shown as themselves: controls (but line feed and
 * tab), format characters (bidirectional marks, embeddings, overrides and
 * isolates, zero-width characters), line and paragraph separators, spaces
 * other than the blank, lone surrogates, and the blank-looking letters and
 * marks that draw nothing. */
const UNSHOWABLE =
  /(?![\n\t ])(?:[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\p{Zs}\p{Cs}\u115F\u2800\u3164\uFFA0]|\u034F|\u1160|\u17B4|\u17B5)/gu;

/** `text` with every character that cannot be shown as itself written as
 * `\uXXXX` (a pair of them past U+FFFF, as JSON writes it), so that nothing
 * it holds is hidden or reordered on screen. Inside JSON text the escape
 * reads as JSON's own. */
export function visibleText(text: string): string {
  return text.replace(UNSHOWABLE, (character) =>
    Array.from({ length: character.length }, (_, index) => `\\u${character.charCodeAt(index).toString(16).toUpperCase().padStart(4, '0')}`).join(''),
  );
}

/** `text` cut to at most `max` characters, the cut marked with an ellipsis. */
export function ellipsized(text: string, max: number): string {
  const characters = Array.from(text);
  return characters.length <= max ? text : `${characters.slice(0, Math.max(0, max - 1)).join('')}…`;
}
