// Renders diagram code to SVG text. The diagram library is imported on first
// use only, so it is not part of the interface's first load.

type MermaidModule = typeof import('mermaid');

let loading: Promise<MermaidModule['default']> | undefined;

function pageFont() {
  if (typeof document === 'undefined') return 'sans-serif';
  return getComputedStyle(document.body).fontFamily || 'sans-serif';
}

function loadMermaid() {
  loading ??= import('mermaid')
    .then(({ default: mermaid }) => {
      mermaid.initialize({
        startOnLoad: false,
        // Labels are sanitised and no script or click handler in a diagram runs.
        securityLevel: 'strict',
        theme: 'default',
        fontFamily: pageFont(),
        themeVariables: {
          primaryColor: '#3b82f6',
          primaryTextColor: '#1f2937',
          primaryBorderColor: '#6b7280',
          lineColor: '#6b7280',
          secondaryColor: '#f3f4f6',
          tertiaryColor: '#f9fafb',
          fontFamily: pageFont(),
          fontSize: '12px',
        },
      });
      return mermaid;
    })
    .catch((error: unknown) => {
      loading = undefined;
      throw error;
    });
  return loading;
}

/** A fresh element id for one render: "mermaid-", epoch milliseconds, "-", 9 base-36 characters. */
export function diagramId(now: number = Date.now()) {
  let random = '';
  while (random.length < 9) random += Math.random().toString(36).slice(2);
  return `mermaid-${now}-${random.slice(0, 9)}`;
}

/** The SVG text of a diagram; rejects with the library's message when the code does not parse. */
export async function renderDiagram(code: string): Promise<string> {
  const mermaid = await loadMermaid();
  const { svg } = await mermaid.render(diagramId(), code);
  return svg;
}
