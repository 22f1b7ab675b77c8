import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { isDiagramResult, isObject, type Obj } from './kinds';
import { renderDiagram } from './mermaidRenderer';
import { Chip, dateTime, errorMessage, ErrorNote, InlineSpinner, ViewGuard } from './parts';
import { cn } from '../../lib/cn';

const MIN_ZOOM = 0.3;
const MAX_ZOOM = 3;
const clampZoom = (zoom: number) => Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, zoom));

type RenderState = { state: 'rendering' } | { state: 'done'; svg: string } | { state: 'failed'; message: string };

function useDiagram(code: string): RenderState {
  const [render, setRender] = useState<RenderState>({ state: 'rendering' });
  useEffect(() => {
    let current = true;
    setRender({ state: 'rendering' });
    renderDiagram(code).then(
      (svg) => current && setRender({ state: 'done', svg }),
      (error: unknown) => current && setRender({ state: 'failed', message: errorMessage(error) }),
    );
    return () => {
      current = false;
    };
  }, [code]);
  return render;
}

const controlClass = 'rounded border border-border bg-background px-2 py-0.5 text-[11px] text-foreground hover:bg-muted';

/** The rendered diagram with zoom, pan and full screen. */
function Diagram({ svg, title }: { svg: string; title: string }) {
  const [zoom, setZoom] = useState(1);
  const [offset, setOffset] = useState({ x: 0, y: 0 });
  const [fullscreen, setFullscreen] = useState(false);
  const drag = useRef<{ x: number; y: number } | null>(null);
  const viewport = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const element = viewport.current;
    if (!element) return;
    const onWheel = (event: WheelEvent) => {
      event.preventDefault();
      setZoom((zoom) => clampZoom(zoom * (event.deltaY > 0 ? 0.9 : 1.1)));
    };
    element.addEventListener('wheel', onWheel, { passive: false });
    return () => element.removeEventListener('wheel', onWheel);
  }, [fullscreen]);

  useEffect(() => {
    if (!fullscreen) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        setFullscreen(false);
        setZoom(1);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [fullscreen]);

  const toggleFullscreen = () => {
    setZoom(fullscreen ? 1 : 0.8);
    setOffset({ x: 0, y: 0 });
    setFullscreen(!fullscreen);
  };
  const onPointerDown = (event: ReactPointerEvent) => {
    if (zoom <= 1) return;
    drag.current = { x: event.clientX - offset.x, y: event.clientY - offset.y };
    (event.currentTarget as Element).setPointerCapture?.(event.pointerId);
  };
  const onPointerMove = (event: ReactPointerEvent) => {
    if (drag.current) setOffset({ x: event.clientX - drag.current.x, y: event.clientY - drag.current.y });
  };
  const endDrag = () => {
    drag.current = null;
  };

  return (
    <div
      className={cn('space-y-2', fullscreen && 'fixed inset-0 z-50 flex flex-col bg-background p-4')}
      data-testid="diagram"
      role={fullscreen ? 'dialog' : undefined}
      aria-label={fullscreen ? title : undefined}
    >
      <div className="flex flex-wrap items-center gap-1.5">
        <button type="button" className={controlClass} onClick={() => setZoom((zoom) => Math.max(MIN_ZOOM, zoom / 1.2))}>
          Zoom Out
        </button>
        <span className="min-w-10 text-center font-mono text-[11px] text-muted-foreground">{`${Math.round(zoom * 100)}%`}</span>
        <button type="button" className={controlClass} onClick={() => setZoom((zoom) => Math.min(MAX_ZOOM, zoom * 1.2))}>
          Zoom In
        </button>
        <button
          type="button"
          className={controlClass}
          onClick={() => {
            setZoom(1);
            setOffset({ x: 0, y: 0 });
          }}
        >
          Reset Zoom
        </button>
        {zoom > 1 && <span className="text-[11px] text-muted-foreground">Drag to pan</span>}
        <button type="button" className={cn(controlClass, 'ml-auto')} onClick={toggleFullscreen}>
          {fullscreen ? 'Exit Fullscreen' : 'Fullscreen'}
        </button>
      </div>
      <div
        ref={viewport}
        className={cn(
          'overflow-hidden rounded border border-border bg-background',
          fullscreen ? 'min-h-0 flex-1' : 'max-h-[480px]',
          zoom > 1 && 'cursor-grab active:cursor-grabbing',
        )}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={endDrag}
        onPointerCancel={endDrag}
      >
        <div
          className="flex origin-top justify-center p-2 [&_svg]:max-w-full"
          style={{ transform: `translate(${offset.x}px, ${offset.y}px) scale(${zoom})` }}
          // The library's own SVG output; with the strict security level its labels are sanitised.
          dangerouslySetInnerHTML={{ __html: svg }}
        />
      </div>
      <p className="text-center text-xs font-medium text-foreground">{title}</p>
      {fullscreen && (
        <p className="text-center text-[11px] text-muted-foreground">Press ESC or click fullscreen button to exit</p>
      )}
    </div>
  );
}

function DiagramBody({ record }: { record: Obj }) {
  const code = String(record.mermaid_code);
  const title = typeof record.title === 'string' && record.title ? record.title : 'Mermaid Diagram';
  const [codeOpen, setCodeOpen] = useState(false);
  const render = useDiagram(code);
  const createdAt = typeof record.created_at === 'string' || typeof record.created_at === 'number' ? new Date(record.created_at) : undefined;
  return (
    <div className="space-y-2 text-xs">
      <div className="flex flex-wrap items-center gap-2">
        <h4 className="text-sm font-semibold text-foreground">{title}</h4>
        <Chip tone="blue">Mermaid Diagram</Chip>
      </div>
      {typeof record.description === 'string' && record.description && (
        <p className="text-muted-foreground">{record.description}</p>
      )}
      {createdAt && !Number.isNaN(createdAt.getTime()) && (
        <p className="text-[11px] text-muted-foreground">{dateTime(createdAt.getTime())}</p>
      )}
      {render.state === 'rendering' && <InlineSpinner text="Rendering diagram..." />}
      {render.state === 'failed' && <ErrorNote title="Mermaid Rendering Error" message={render.message} />}
      {render.state === 'done' && <Diagram svg={render.svg} title={title} />}
      <div className="rounded border border-border">
        <button
          type="button"
          aria-expanded={codeOpen}
          className="flex w-full items-center justify-between px-2 py-1 text-left font-medium text-foreground hover:bg-muted"
          onClick={() => setCodeOpen((open) => !open)}
        >
          <span>Mermaid Code</span>
          <span aria-hidden="true">{codeOpen ? '▲' : '▼'}</span>
        </button>
        {codeOpen && (
          <div className="space-y-1 border-t border-border p-2">
            <pre className="max-h-64 overflow-auto whitespace-pre-wrap break-words font-mono text-[11px]">{code}</pre>
            <p className="text-[11px] text-muted-foreground">{`Length: ${code.length} characters`}</p>
          </div>
        )}
      </div>
    </div>
  );
}

/** A diagram result, or a list of them. */
export function MermaidView({ value }: { value: unknown }) {
  if (!isDiagramResult(value)) {
    return (
      <ErrorNote
        title="Mermaid Rendering Error"
        message="Invalid mermaid data - this should not have been detected as valid mermaid"
      />
    );
  }
  const records = (Array.isArray(value) ? value : [value]).filter(isObject);
  return (
    <ViewGuard title="Mermaid Rendering Error">
      <div className="space-y-4">
        {records.map((record, index) => (
          <DiagramBody key={index} record={record} />
        ))}
      </div>
    </ViewGuard>
  );
}
