import { Component, type ReactNode } from 'react';

interface Props {
  children: ReactNode;
  /** Heading of the error box. */
  title?: string;
  /** Label of the box's link; the link clears the error and calls `onAction`. */
  actionLabel?: string;
  onAction?: () => void;
}

interface State {
  error: Error | null;
}

/** Catches an output view's rendering failure and shows it in place of the view. */
export class ToolOutputErrorBoundary extends Component<Props, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { error: error instanceof Error ? error : new Error(String(error ?? '')) };
  }

  componentDidCatch(error: unknown) {
    console.error('Tool output view failed:', error);
  }

  render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    const { title = 'Error rendering tool output', actionLabel = 'Try again', onAction } = this.props;
    return (
      <div role="alert" className="rounded-md border border-destructive/30 bg-destructive/10 p-3 text-xs text-destructive">
        <p className="font-semibold">{title}</p>
        <p className="mt-1 break-words">{error.message || 'Unknown error occurred'}</p>
        <button
          type="button"
          className="mt-2 underline underline-offset-2"
          onClick={() => {
            this.setState({ error: null });
            onAction?.();
          }}
        >
          {actionLabel}
        </button>
      </div>
    );
  }
}
