// The history page shell, drawn into #root.
import './shared.css';
import './history.css';
import { listen } from './api/event.js';


const root = document.getElementById('root');
const heading = document.createElement('h1');
heading.textContent = 'Quillet History';
root.replaceChildren(heading);

listen('ql-history', () => {}).catch(() => {});
