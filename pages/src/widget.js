// The widget page: the floating orb (or pill), drawn into #root.
import './shared.css';
import './widget.css';
import { startWidget } from './widget/page.js';

startWidget(document.getElementById('root'));
