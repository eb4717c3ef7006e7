import { mount } from 'svelte';
import './styles/shared.css';
import MainWindowRoot from './main/MainWindowRoot.svelte';

const app = mount(MainWindowRoot, { target: document.getElementById('app') });

export default app;
