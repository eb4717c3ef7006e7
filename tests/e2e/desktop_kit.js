// A desktop with Kelvo on it for the tests of how the overlay meets the
// desktop (monitors, window managers, compositing managers): the overlay
// opened and closed as a user does, each opening settled before it is looked at.
import { waitFor } from './harness.js';
import { callsSettled, kelvoWithPages, overlayGeometry, overlayShown, press, shownText } from './overlay_kit.js';
import { promptsVersion } from '../../web/src/lib/defaultPrompts.js';

export const LONG = 60000;
const PROMPTS = [{ id: 'p-formal', title: 'Make it formal', prompt: 'Rewrite the text formally.' }];

// A desktop with Kelvo on it, its pages set up for a provider on loopback.
export async function kelvoOn(desktop, storage = {}) {
  const s = await kelvoWithPages({
    answerFor: (body) => `Formal: ${body?.messages?.[1]?.content}`, prompts: PROMPTS, promptsVersion, desktop, storage,
  });
  const text = () => shownText(s.overlay);
  // Fires the hotkey; resolves with the overlay's geometry once the menu is
  // drawn, every call of the page answered and the window has stopped moving.
  s.open = async () => {
    press(s.desktop, 'ctrl+shift+alt+k');
    await waitFor('the menu', async () => overlayShown(s.desktop, s.kelvo.pid) && (await text()).includes('CHOOSE AN ACTION'), LONG);
    let last = null;
    return waitFor('the overlay settled', async () => {
      if (!(await callsSettled(s.overlay))) return null;
      const g = overlayGeometry(s.desktop, s.kelvo.pid);
      const still = last && JSON.stringify(g) === JSON.stringify(last);
      last = g;
      return still ? g : null;
    }, LONG, 300);
  };
  s.close = async () => {
    press(s.desktop, 'Escape');
    await waitFor('the overlay hidden', async () => !overlayShown(s.desktop, s.kelvo.pid) && (await text()).trim() === '', LONG);
  };
  return s;
}
