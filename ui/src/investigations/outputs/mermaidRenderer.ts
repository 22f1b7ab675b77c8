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
        // A diagram that does not parse rejects the render; the view shows the message.
        suppressErrorRendering: true,
        // Labels as SVG text: HTML in a label is never parsed, so it cannot load anything while rendering.
        htmlLabels: false,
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

const EMBEDDING = 'img, image, iframe, object, embed, script, audio, video, link, meta';
const REFERENCES = ['href', 'xlink:href', 'src', 'srcset', 'action', 'formaction'];

/**
 * Removes from rendered diagram markup what the library's strict level still
 * lets through from labels: elements that load something (an <img> in a label
 * fetches its address) and references that leave the document.
 */
export function withoutOutsideReferences(svg: string): string {
  const template = document.createElement('template');
  template.innerHTML = svg;
  for (const element of template.content.querySelectorAll(EMBEDDING)) element.remove();
  for (const element of template.content.querySelectorAll('*')) {
    for (const name of REFERENCES) {
      const value = element.getAttribute(name);
      if (value !== null && !value.trim().startsWith('#')) element.removeAttribute(name);
    }
    for (const attribute of [...element.attributes]) {
      if (attribute.name.toLowerCase().startsWith('on')) element.removeAttribute(attribute.name);
    }
  }
  return template.innerHTML;
}

/** The SVG text of a diagram; rejects with the library's message when the code does not parse. */
export async function renderDiagram(code: string): Promise<string> {
  const mermaid = await loadMermaid();
  const { svg } = await mermaid.render(diagramId(), code);
  return withoutOutsideReferences(svg);
}
