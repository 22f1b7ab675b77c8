// Model text rendered as Markdown with the GitHub extensions (tables,
// strikethrough, task lists, footnotes, bare links). Raw HTML in the text is
// dropped, images are shown as their description only (nothing is fetched),
// and links open in the user's browser only for http and https addresses.
import type { MouseEvent, ReactNode } from 'react';
import Markdown, { type Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import { isWebAddress, openExternal } from '../../app/openExternal';

export { isWebAddress };

/** Opens a web address through the opener; anything else is ignored. */
export function openWebAddress(event: MouseEvent, href: string | undefined | null) {
  event.preventDefault();
  event.stopPropagation();
  if (isWebAddress(href)) openExternal(href);
}

function Link({ href, children }: { href?: string; children?: ReactNode }) {
  return (
    <a
      href={isWebAddress(href) ? href : undefined}
      target="_blank"
      rel="noreferrer noopener"
      className="text-violet underline underline-offset-2 hover:opacity-80"
      onClick={(event) => openWebAddress(event, href)}
    >
      {children}
    </a>
  );
}

const components: Components = {
  a: ({ href, children }) => <Link href={href}>{children}</Link>,
  img: ({ alt }) => <span className="italic text-muted-foreground">{alt ? `[${alt}]` : '[image]'}</span>,
  p: ({ children }) => <p className="my-1.5 leading-relaxed">{children}</p>,
  h1: ({ children }) => <h1 className="mt-3 mb-1.5 text-base font-semibold">{children}</h1>,
  h2: ({ children }) => <h2 className="mt-3 mb-1.5 text-[0.95rem] font-semibold">{children}</h2>,
  h3: ({ children }) => <h3 className="mt-2 mb-1 text-sm font-semibold">{children}</h3>,
  ul: ({ children, className }) => (
    <ul className={className?.includes('contains-task-list') ? 'my-1.5 list-none pl-1' : 'my-1.5 list-disc pl-5'}>{children}</ul>
  ),
  ol: ({ children }) => <ol className="my-1.5 list-decimal pl-5">{children}</ol>,
  li: ({ children }) => <li className="my-0.5">{children}</li>,
  blockquote: ({ children }) => (
    <blockquote className="my-2 border-l-4 border-border pl-3 text-muted-foreground">{children}</blockquote>
  ),
  code: ({ className, children }) =>
    className?.startsWith('language-') ? (
      <code className={className}>{children}</code>
    ) : (
      <code className="rounded bg-muted px-1 py-0.5 font-mono text-[0.8rem]">{children}</code>
    ),
  pre: ({ children }) => (
    <pre className="my-2 overflow-x-auto rounded-md bg-muted p-3 font-mono text-xs leading-relaxed">{children}</pre>
  ),
  table: ({ children }) => (
    <div className="my-2 overflow-x-auto">
      <table className="w-full border-collapse text-xs">{children}</table>
    </div>
  ),
  th: ({ children }) => <th className="border border-border bg-muted px-2 py-1 text-left font-semibold">{children}</th>,
  td: ({ children }) => <td className="border border-border px-2 py-1">{children}</td>,
};

export function MarkdownText({ text }: { text: string }) {
  return (
    <div className="min-w-0 break-words text-sm" data-testid="markdown">
      <Markdown remarkPlugins={[remarkGfm]} skipHtml components={components}>
        {text}
      </Markdown>
    </div>
  );
}
