import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { restoreTheme } from './theme';
import { ShellApp } from './shell/ShellApp';
import { OverlayApp } from './overlay/OverlayApp';
import './styles/base.css';

// Before anything renders, so the first paint already has the saved theme.
restoreTheme();

// The overlay window loads this same page as index.html?overlay=1.
const overlay = new URLSearchParams(window.location.search).has('overlay');
if (overlay) document.documentElement.classList.add('overlay-window');

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(<StrictMode>{overlay ? <OverlayApp /> : <ShellApp />}</StrictMode>);
}
