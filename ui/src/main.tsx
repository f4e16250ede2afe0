import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import App from './App';
import './styles.css';

// The overlay window loads this page as index.html?overlay=1 over the main window.
// Until it has a UI of its own it must stay fully transparent.
const overlay = new URLSearchParams(window.location.search).has('overlay');

if (overlay) {
  document.documentElement.classList.add('overlay-window');
} else {
  const root = document.getElementById('root');
  if (root) {
    createRoot(root).render(
      <StrictMode>
        <App />
      </StrictMode>,
    );
  }
}
