// The history page: every dictation the back end keeps, drawn into #root.
import './shared.css';
import './history.css';
import { startHistory } from './history/page.js';

startHistory(document.getElementById('root'));
