// The settings page, drawn into #root.
import './shared.css';
import './settings.css';
import { startSettings } from './settings/page.js';

startSettings(document.getElementById('root'));
