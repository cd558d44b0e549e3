// The settings page shell, drawn into #root.
import './shared.css';
import './settings.css';
import { listen } from './api/event.js';
import { getCurrentWindow } from './api/window.js';

const root = document.getElementById('root');
const heading = document.createElement('h1');
heading.textContent = 'Quillet Settings';
root.replaceChildren(heading);
root.dataset.window = getCurrentWindow().label ?? '';
listen('ql-settings', () => {}).catch(() => {});
