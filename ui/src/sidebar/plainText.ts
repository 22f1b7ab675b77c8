// Markdown read back as the words a reader sees, on one line: for the short
// previews of the history list, which have no room for formatting.
import type { Nodes } from 'mdast';
import { fromMarkdown } from 'mdast-util-from-markdown';
import { gfmFromMarkdown } from 'mdast-util-gfm';
import { gfm } from 'micromark-extension-gfm';

/** Only this much of the text is read; a preview is one line of it. */
export const MARKDOWN_READ_LIMIT = 4000;

function collect(node: Nodes, out: string[]) {
  switch (node.type) {
    case 'text':
    case 'inlineCode':
    case 'code':
      out.push(node.value);
      return;
    case 'image':
    case 'imageReference':
      if (node.alt) out.push(node.alt);
      return;
    case 'html':
    case 'definition':
    case 'footnoteDefinition':
    case 'yaml':
      return;
    case 'break':
    case 'thematicBreak':
      out.push(' ');
      return;
    default:
      if ('children' in node) {
        for (const child of node.children) {
          collect(child, out);
          // Blocks and table cells would otherwise run into each other.
          if (child.type !== 'text' && child.type !== 'emphasis' && child.type !== 'strong' && child.type !== 'delete'
            && child.type !== 'link' && child.type !== 'inlineCode' && child.type !== 'linkReference') {
            out.push(' ');
          }
        }
      }
  }
}

/** The text of `markdown` without its markup, white space collapsed to single spaces. */
export function markdownToPlainText(markdown: string): string {
  const tree = fromMarkdown(markdown.slice(0, MARKDOWN_READ_LIMIT), {
    extensions: [gfm()],
    mdastExtensions: [gfmFromMarkdown()],
  });
  const out: string[] = [];
  collect(tree, out);
  return out.join('').replace(/\s+/g, ' ').trim();
}
