import { mount } from 'svelte';
import './styles/shared.css';
import './overlay/overlay.css';
import OverlayRoot from './overlay/OverlayRoot.svelte';

const overlay = mount(OverlayRoot, { target: document.getElementById('app') });

export default overlay;
