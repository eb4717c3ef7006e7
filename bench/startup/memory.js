// Figures shared by the whole-program benchmarks: the memory of a process
// tree and the load time of a page.
import fs from 'node:fs';
import { waitFor } from '../../tests/e2e/harness.js';

export function processTree(root) {
  const children = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(name));
    } catch {}
  }
  const all = [];
  const walk = (pid) => {
    all.push(pid);
    for (const c of children.get(pid) ?? []) walk(c);
  };
  walk(root);
  return all;
}

// One process's memory in KiB. Kelvo's processes are not dumpable, so their
// smaps are root's to read; other users get the resident figures of status,
// which count shared pages in full (PSS then stands at RSS).
export function memoryOfProcess(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    return {
      rssKiB: Number(/^Rss:\s+(\d+)/m.exec(text)[1]),
      pssKiB: Number(/^Pss:\s+(\d+)/m.exec(text)[1]),
      pssAnonKiB: Number(/^Pss_Anon:\s+(\d+)/m.exec(text)?.[1] ?? 0),
    };
  } catch (err) {
    if (err.code !== 'EACCES') throw err;
    const text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    const rss = Number(/^VmRSS:\s+(\d+)/m.exec(text)[1]);
    return { rssKiB: rss, pssKiB: rss, pssAnonKiB: Number(/^RssAnon:\s+(\d+)/m.exec(text)[1]) };
  }
}

export function memoryOf(root) {
  let rss = 0, pss = 0, anon = 0;
  const names = [];
  for (const pid of processTree(root)) {
    try {
      const m = memoryOfProcess(pid);
      rss += m.rssKiB;
      pss += m.pssKiB;
      anon += m.pssAnonKiB;
      names.push(fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim());
    } catch {}
  }
  // The file-backed part of PSS is shared with every other process that maps
  // the same libraries (other WebKit programs on the machine), so PSS falls as
  // they come; the anonymous part is the program's own.
  return { rssMiB: rss / 1024, pssMiB: pss / 1024, pssAnonMiB: anon / 1024, processes: names };
}

// Epoch milliseconds of the page's navigation start.
export const navigationStart = (page) => page.eval('performance.timeOrigin');

export async function loadEnd(page) {
  // Epoch milliseconds of the page's load event end.
  return waitFor('the load event', () =>
    page.eval(`(() => { const n = performance.getEntriesByType('navigation')[0];
      return n && n.loadEventEnd > 0 ? performance.timeOrigin + n.loadEventEnd : 0; })()`), 30000, 50);
}

