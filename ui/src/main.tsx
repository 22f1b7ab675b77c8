import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { BrowserRouter } from 'react-router';
import { Root } from './app/Root';
import { createAppStore } from './app/store';
import './styles.css';

const root = document.getElementById('root');
if (!root) throw new Error('missing #root element');

// The store is made once, when the script loads.
const { store, persistor } = createAppStore();

createRoot(root).render(
  <StrictMode>
    <BrowserRouter>
      <Root store={store} persistor={persistor} />
    </BrowserRouter>
  </StrictMode>,
);
