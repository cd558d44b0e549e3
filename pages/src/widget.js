// The widget's page shell: the orb, drawn into #root.
import './shared.css';
import './widget.css';
import { getCurrentWindow } from './api/window.js';

const root = document.getElementById('root');
const orb = document.createElement('div');
orb.className = 'orb';
orb.dataset.window = getCurrentWindow().label ?? '';
root.replaceChildren(orb);
