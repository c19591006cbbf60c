import { createRoot } from 'react-dom/client';
import { App } from './App.jsx';
import { createBridge } from './bridge.js';
import './index.css';

const root = document.getElementById('root');
if (!root) throw new Error('#root not found');
createRoot(root).render(<App bridge={createBridge()} />);
