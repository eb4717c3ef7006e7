// The typeface comes from a public web-font service. It is asked for by the
// page, not by an @import at the head of the shared style sheet: a style sheet
// import holds back the first paint and every page script until the service
// answers, so an unreachable service (no network, a dropping firewall) left
// the window blank and the triggers unregistered until the connection timed out.
// Until the font arrives, and when it never does, the font stacks fall back.

export const WEB_FONT_URL = 'https://fonts.googleapis.com/css2?family=Inter:wght@400;500;600;700&display=swap';

export function loadWebFont(doc = typeof document !== 'undefined' ? document : null) {
  if (!doc?.head || doc.querySelector?.('link[data-web-font]')) return;
  const link = doc.createElement('link');
  link.rel = 'stylesheet';
  link.href = WEB_FONT_URL;
  link.dataset.webFont = '';
  doc.head.prepend(link);
}
