// One way for interface tests to render with what the application puts
// around its pages: the store, the sign-in context, tooltips and a router.
import { render, renderHook, type RenderOptions } from '@testing-library/react';
import type { ReactNode } from 'react';
import { Provider } from 'react-redux';
import { MemoryRouter, useLocation } from 'react-router';
import { createAppStore, type AppStore } from '../app/store';
import { AuthProvider, createLocalAdapter } from '../auth';
import { TooltipProvider } from '../kit';
import { Toaster } from '../kit/toaster';

export interface ProviderOptions {
  /** The store to use; a fresh application store when absent. */
  store?: AppStore;
  /** Where the router starts. */
  path?: string;
}

/** The router's current path, for tests that follow navigation: `screen.getByTestId('where')`. */
function Where() {
  return <output data-testid="where">{useLocation().pathname}</output>;
}

function providers({ store = createAppStore().store, path = '/' }: ProviderOptions) {
  function Wrapper({ children }: { children: ReactNode }) {
    return (
      <Provider store={store}>
        <AuthProvider adapter={createLocalAdapter()}>
          <TooltipProvider delayDuration={0}>
            <MemoryRouter initialEntries={[path]}>
              <Toaster />
              <Where />
              {children}
            </MemoryRouter>
          </TooltipProvider>
        </AuthProvider>
      </Provider>
    );
  }
  return { store, Wrapper };
}

export function renderWithProviders(
  ui: ReactNode,
  { store: given, path, ...options }: ProviderOptions & Omit<RenderOptions, 'wrapper'> = {},
) {
  const { store, Wrapper } = providers({ store: given, path });
  return { store, ...render(ui, { ...options, wrapper: Wrapper }) };
}

export function renderHookWithProviders<Result>(hook: () => Result, options: ProviderOptions = {}) {
  const { store, Wrapper } = providers(options);
  return { store, ...renderHook(hook, { wrapper: Wrapper }) };
}
