import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
// The shared tokens and controls come first so that each part's own style sheet can refine them.
import './styles/base.css';
import { applyStartTheme } from './theme';
import { ShellApp } from './shell/ShellApp';
import { OverlayApp } from './overlay/OverlayApp';

// Before anything renders, so the first paint already has the stored theme.
applyStartTheme();

// The overlay window loads this same page as index.html?overlay=1.
const overlay = new URLSearchParams(window.location.search).has('overlay');
if (overlay) document.documentElement.classList.add('overlay-window');

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(<StrictMode>{overlay ? <OverlayApp /> : <ShellApp />}</StrictMode>);
}
