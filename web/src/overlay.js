import { mount } from 'svelte';
import './styles/shared.css';
import Overlay from './Overlay.svelte';

const overlay = mount(Overlay, { target: document.getElementById('app') });

export default overlay;
