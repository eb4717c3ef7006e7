// The overlay's flow from the trigger to the paste-back: its state, the
// command order of each operation and the guards around them. Plain code over
// injected commands and stores, so node can drive it; the view owns nothing
// but the drawing.

import { cutText, ellipsize } from './text.js';

export const OVERLAY_WIDTH = 420;
export const POLL_MS = 300;
// A trigger arrives twice (the event and the flag the poll reads): the second
// arrival of the same trigger comes within this span of the first.
export const PAIR_MS = 1000;

// A focus that is back this soon was not taken by another window: Kelvo's
// own hotkey holds the keyboard for a moment, and X moves the focus meanwhile.
export const FOCUS_SETTLE_MS = 250;

export const NO_TEXT = 'No text captured';

// What the paste-failed view says under the error.
export const PASTE_FAILED_NOTE = 'The answer is on the clipboard: paste it with Ctrl+V.';

export function initialOverlayState() {
  return {
    view: 'hidden',
    loadingFrom: 'menu',
    capturedText: '',
    resultText: '',
    stats: { originalWords: 0, originalChars: 0, resultWords: 0, resultChars: 0 },
    highlightedIndex: -1,
    historyOpen: false,
    errorText: '',
    feedbackText: '',
    refineCount: 0,
    resultTitle: '',
    customPromptText: '',
  };
}

export const isBlank = (text) => String(text ?? '').trim() === '';

export function previewOf(captured) {
  const text = String(captured ?? '');
  return text === '' ? NO_TEXT : ellipsize(text, 40);
}

export function customTitle(instruction) {
  return '\u270E ' + cutText(instruction, 30);
}

// What the error view shows of a rejected request.
export function errorDisplayText(err) {
  let text = '';
  const message = err !== null && typeof err === 'object' ? err.message : undefined;
  if (typeof message === 'string' && message !== '') text = message;
  else if (err !== null && err !== undefined && String(err) !== '') text = String(err);
  else text = 'Unknown error';
  return ellipsize(text, 200);
}

// deps:
//   state            the view's reactive record (initialOverlayState())
//   invoke           the bridge's command call
//   centerWindow, setWindowSize   the shell's operations on this window
//   getSettings, getCurrentProvider, getPrompts, getLastHistoryEntry   store reads
//   sendAiRequest, sendRefineRequest, addHistoryEntry, countWords
//   measure          the wrapper's rendered height, 0 when none
//   afterRender      resolves once the pending render is applied
//   nextFrame        resolves at the next animation frame
//   hasFocus         whether the page's window has the focus now
//   setTimer         setTimeout
//   measure gives the card's natural height, as if nothing inside it had to
//   scroll; the shell keeps the window within the work area.
export function createOverlayFlow(deps) {
  const {
    state,
    invoke,
    centerWindow,
    setWindowSize,
    getSettings,
    getCurrentProvider,
    getPrompts,
    getLastHistoryEntry,
    sendAiRequest,
    sendRefineRequest,
    addHistoryEntry,
    countWords,
    measure = () => 0,
    afterRender = () => Promise.resolve(),
    nextFrame = () => Promise.resolve(),
    hasFocus = () => globalThis.document?.hasFocus?.() ?? false,
    setTimer = (fn, ms) => globalThis.setTimeout(fn, ms),
    now = Date.now,
    log = console,
  } = deps;

  let busy = false;
  let idleWaiters = [];
  let runSystemPrompt = '';
  // Each request carries the token of its run; closing, going back and a
  // recapture move the token on, so a late answer finds itself outdated.
  let runToken = 0;
  // Whether this opening set the clipboard aside (only then is there
  // anything to give back), and whether the user put a history entry on it.
  let captureMade = false;
  let keepClipboard = false;
  let hidePending = false;
  // A Copy or Replace in flight: closing waits for it, Back and triggers do
  // not show the window it is hiding.
  let acting = null;
  let triggerAfterAct = false;
  let closing = null;
  let expectSecond = null;
  let fitQueued = false;
  // The height last asked of the window (0: unknown, after show_overlay or a
  // hide) and the view the window was last centred for.
  let fittedHeight = 0;
  let centredFor = null;
  // A centring made at show_overlay's height is made again at the card's.
  let centreDue = false;

  const promptList = () => {
    const list = getPrompts();
    return Array.isArray(list) ? list : [];
  };
  const promptCount = () => promptList().length;
  const providerName = () => String(getSettings()?.provider ?? '');

  function keyMissing() {
    const provider = getCurrentProvider();
    if (!provider) return true;
    const key = provider.apiKey;
    return (key === '' || key === undefined || key === null) && providerName() !== 'Ollama';
  }

  function setBusy(on) {
    busy = on;
    if (!on) {
      const waiting = idleWaiters;
      idleWaiters = [];
      for (const w of waiting) w();
    }
  }
  const whenIdle = () => (busy ? new Promise((r) => idleWaiters.push(r)) : Promise.resolve());

  const drawnView = () => (state.view === 'loading' ? state.loadingFrom : state.view);

  // A view of another kind is centred once it has its height; within a view
  // the window keeps its place.
  async function fitNow() {
    if (state.view === 'hidden') return;
    const height = Math.ceil(measure() || 0);
    if (height <= 0) return;
    if (height !== fittedHeight) {
      fittedHeight = height;
      await setWindowSize(OVERLAY_WIDTH, height);
    }
    const view = drawnView();
    // An opening centres at its end, once show_overlay has sized the window.
    if (!busy && (centreDue || view !== centredFor) && state.view !== 'hidden') {
      centredFor = view;
      centreDue = false;
      await centerWindow();
    }
  }

  function fitWindow() {
    if (state.view === 'hidden' || fitQueued) return;
    fitQueued = true;
    Promise.resolve()
      .then(afterRender)
      .then(nextFrame)
      .then(() => {
        fitQueued = false;
        return fitNow();
      })
      .catch(() => {
        fitQueued = false;
      });
  }

  // show_overlay sets a height of its own: the card's is asked for again.
  const show = () =>
    invoke('show_overlay', { promptCount: promptCount() }).finally(() => {
      fittedHeight = 0;
    });
  const centre = async () => {
    centredFor = drawnView();
    centreDue = true;
    await centerWindow();
  };

  async function openOverlay() {
    if (busy) return;
    setBusy(true);
    hidePending = false;
    captureMade = false;
    keepClipboard = false;
    try {
      state.historyOpen = false;
      if (keyMissing()) {
        state.view = 'no-key';
        try {
          await show();
        } catch (err) {
          log.error('Show failed:', err);
        }
        await centre();
        return;
      }
      try {
        captureMade = true;
        const text = await invoke('capture_selection');
        state.capturedText = String(text ?? '');
        state.view = 'menu';
        state.highlightedIndex = -1;
        await show();
        await centre();
      } catch (err) {
        log.error('Capture failed:', err);
        state.view = 'menu';
        state.highlightedIndex = -1;
        try {
          await show();
        } catch (again) {
          log.error(again);
        }
        await centre();
      }
    } catch {
      // a failed centring ends the opening where it stands
    } finally {
      setBusy(false);
      // show_overlay sized the window for the prompt count: the card's own
      // height is set last.
      fitWindow();
    }
  }

  async function recapture() {
    if (busy) return;
    setBusy(true);
    try {
      captureMade = true;
      keepClipboard = false;
      const text = await invoke('capture_selection');
      runToken += 1;
      state.capturedText = String(text ?? '');
      state.view = 'menu';
      state.highlightedIndex = -1;
      state.historyOpen = false;
      state.feedbackText = '';
      state.resultText = '';
      state.errorText = '';
      await show();
    } catch (err) {
      log.error('Recapture failed:', err);
    } finally {
      setBusy(false);
      fitWindow();
    }
  }

  function handleTrigger() {
    if (busy) return;
    if (acting) {
      // Handled once the Copy or Replace has hidden the window.
      triggerAfterAct = true;
      return;
    }
    if (state.view === 'hidden') openOverlay();
    else recapture();
  }

  // One trigger reaches the page by the event and by the poll's flag; the
  // later of the two is the same trigger and is dropped.
  function arrive(route) {
    const at = now();
    if (expectSecond && expectSecond.route === route) {
      const same = at <= expectSecond.until;
      expectSecond = null;
      if (same) return;
    }
    if (busy) return;
    expectSecond = { route: route === 'event' ? 'poll' : 'event', until: at + PAIR_MS };
    handleTrigger();
  }

  async function poll() {
    if (hidePending && !busy && state.view === 'hidden') retryHide();
    let pending;
    try {
      pending = await invoke('check_shortcut');
    } catch {
      return;
    }
    if (pending === true) arrive('poll');
  }

  const triggerEvent = () => arrive('event');

  function request(send, req, onAnswer) {
    const token = ++runToken;
    Promise.resolve()
      .then(() => send(req))
      .then(
        (answer) => {
          if (token !== runToken) return;
          onAnswer(String(answer ?? ''));
        },
        (err) => {
          if (token !== runToken) return;
          state.errorText = errorDisplayText(err);
          state.view = 'error';
        },
      );
  }

  function providerFields() {
    const provider = getCurrentProvider() ?? {};
    return {
      provider: providerName(),
      apiUrl: String(provider.apiUrl ?? ''),
      apiKey: String(provider.apiKey ?? ''),
      model: String(provider.model ?? ''),
    };
  }

  function startRun(title, systemPrompt) {
    state.view = 'loading';
    state.loadingFrom = 'menu';
    state.resultTitle = title;
    runSystemPrompt = systemPrompt;
    state.feedbackText = '';
    state.refineCount = 0;
    const req = { ...providerFields(), systemPrompt, userText: state.capturedText };
    request(sendAiRequest, req, (answer) => {
      const input = state.capturedText;
      state.resultText = answer;
      state.stats = {
        originalWords: countWords(input),
        originalChars: input.length,
        resultWords: countWords(answer),
        resultChars: answer.length,
      };
      state.view = 'result';
      addHistoryEntry({ promptTitle: state.resultTitle, input, output: answer });
    });
  }

  function runPrompt(index) {
    if (busy) return;
    const prompt = Number.isInteger(index) && index >= 0 ? promptList()[index] : undefined;
    if (state.capturedText === '' || !prompt) return;
    startRun(String(prompt.title ?? ''), String(prompt.prompt ?? ''));
  }

  function runCustomPrompt() {
    if (busy) return;
    if (state.capturedText === '' || isBlank(state.customPromptText)) return;
    const instruction = state.customPromptText.trim();
    state.customPromptText = '';
    startRun(customTitle(instruction), instruction);
  }

  function refineResult() {
    if (busy) return;
    if (isBlank(state.feedbackText) || state.resultText === '') return;
    state.view = 'loading';
    state.loadingFrom = 'result';
    const req = {
      ...providerFields(),
      systemPrompt: runSystemPrompt,
      currentResult: state.resultText,
      feedback: state.feedbackText.trim(),
    };
    request(sendRefineRequest, req, (answer) => {
      state.resultText = answer;
      state.stats = { ...state.stats, resultWords: countWords(answer), resultChars: answer.length };
      state.refineCount += 1;
      state.feedbackText = '';
      state.view = 'result';
    });
  }

  function act(body) {
    acting = body().finally(() => {
      acting = null;
      if (triggerAfterAct) {
        triggerAfterAct = false;
        handleTrigger();
      }
    });
    return acting;
  }

  function copyResult() {
    if (busy || acting || state.resultText === '') return;
    return act(async () => {
      try {
        await invoke('copy_to_clipboard', { text: state.resultText });
      } catch (err) {
        log.error('Copy failed:', err);
        return;
      }
      await closeNow(false);
    });
  }

  function replaceResult() {
    if (busy || acting || state.resultText === '') return;
    return act(async () => {
      let pasting = false;
      try {
        await invoke('copy_to_clipboard', { text: state.resultText });
        await invoke('hide_overlay');
        forgetOpening();
        pasting = true;
        await invoke('paste_in_source');
      } catch (err) {
        log.error('Replace failed:', err);
        // The answer is on the clipboard; the user is told so instead of
        // finding the application unchanged.
        if (pasting) await showPasteFailure(err);
      }
    });
  }

  async function showPasteFailure(err) {
    state.errorText = errorDisplayText(err);
    state.view = 'paste-failed';
    try {
      await show();
      await centre();
    } catch (again) {
      log.error('Show failed:', again);
    }
  }

  async function backToMenu() {
    if (busy || acting || state.view !== 'result') return;
    runToken += 1;
    state.resultText = '';
    state.errorText = '';
    state.feedbackText = '';
    state.refineCount = 0;
    state.view = 'menu';
    state.highlightedIndex = -1;
    try {
      await show();
    } catch (err) {
      log.error('show_overlay failed:', err);
    }
    fitWindow();
  }

  async function copyLastEntry() {
    if (busy) return;
    const entry = getLastHistoryEntry();
    if (!entry) return;
    try {
      await invoke('copy_to_clipboard', { text: String(entry.output ?? '') });
    } catch (err) {
      log.error('Copy failed:', err);
      return;
    }
    state.historyOpen = false;
    // The user chose what the clipboard holds now: closing leaves it there.
    keepClipboard = true;
  }

  async function hide() {
    fittedHeight = 0;
    centredFor = null;
    centreDue = false;
    try {
      await invoke('hide_overlay');
      hidePending = false;
    } catch (err) {
      log.error('Hide failed:', err);
      // Tried again from the poll: a shown window with nothing drawn would
      // sit on top of everything and swallow clicks.
      hidePending = true;
    }
  }

  function retryHide() {
    hidePending = false;
    hide();
  }

  // Back to hidden: what the opening captured and showed is forgotten, and an
  // answer still on its way is dropped.
  function forgetOpening() {
    runToken += 1;
    state.view = 'hidden';
    state.capturedText = '';
    state.resultText = '';
    state.highlightedIndex = -1;
    state.historyOpen = false;
    captureMade = false;
    keepClipboard = false;
  }

  async function closeNow(restore) {
    const giveBack = restore && captureMade && !keepClipboard;
    forgetOpening();
    if (giveBack) {
      try {
        await invoke('restore_clipboard');
      } catch {
        // the hide still follows
      }
    }
    await hide();
  }

  // A close during a capture waits for it: restoring the clipboard while the
  // capture polls it would hand the old text over as the selection. A close
  // during a Copy or Replace waits for it too, and is done when it closed.
  function closeOverlay(restore = true) {
    if (acting) {
      return acting.then(() => {
        if (state.view !== 'hidden') return closeOverlay(restore);
      });
    }
    if (!busy) return closeNow(restore);
    if (!closing) {
      closing = whenIdle().then(() => {
        closing = null;
        return closeNow(restore);
      });
    }
    return closing;
  }

  // As for a click outside, not while an answer is awaited.
  const closesOnFocusLoss = () =>
    state.view !== 'hidden' && state.view !== 'loading' && !busy && !acting && !!getSettings()?.closeOnClickOutside;
  // Another window took the focus: closes the same opening if it still lacks
  // the focus once the focus had time to come back. Kelvo's own focus moves
  // (a capture, a paste-back, a trigger's grab) are not the user's.
  function handleFocusLost() {
    if (!closesOnFocusLoss()) return Promise.resolve();
    const opening = runToken;
    return new Promise((settle) => setTimer(settle, FOCUS_SETTLE_MS)).then(() => {
      if (opening === runToken && closesOnFocusLoss() && !hasFocus()) return closeOverlay(true);
    });
  }

  function handleOutsideClick(event, wrapper) {
    const view = state.view;
    if (view === 'hidden' || view === 'loading' || !wrapper) return;
    if (!getSettings()?.closeOnClickOutside) return;
    const target = event?.target;
    if (target && typeof wrapper.contains === 'function' && wrapper.contains(target)) return;
    // The path is fixed when the click is dispatched: a button that removed
    // itself (the popup's copy) still counts as inside.
    const path = typeof event?.composedPath === 'function' ? event.composedPath() : [];
    if (path.includes(wrapper)) return;
    closeOverlay(true);
  }

  return {
    state,
    get busy() {
      return busy;
    },
    // A Copy, Replace or close is under way: the window is about to go.
    get settling() {
      return !!(acting || closing);
    },
    get runSystemPrompt() {
      return runSystemPrompt;
    },
    promptCount,
    openOverlay,
    recapture,
    handleTrigger,
    poll,
    triggerEvent,
    runPrompt,
    runCustomPrompt,
    refineResult,
    copyResult,
    replaceResult,
    backToMenu,
    copyLastEntry,
    closeOverlay,
    handleFocusLost,
    handleOutsideClick,
    fitWindow,
    whenIdle,
  };
}

// The page's links to the main window and the triggers. Sync listeners and
// the request go first; the poll and the trigger listener once mounted.
export function startSync({ listen, emit, replaceSettings, replaceTabs, log = console }) {
  listen('settings-sync', (e) => replaceSettings(e.payload)).catch((err) => log.error('Listen failed:', err));
  listen('tabs-sync', (e) => replaceTabs(e.payload)).catch((err) => log.error('Listen failed:', err));
  Promise.resolve()
    .then(() => emit('request-sync'))
    .catch(() => {});
}

export function startTriggers({ flow, listen, setInterval = globalThis.setInterval, log = console }) {
  setInterval(() => flow.poll(), POLL_MS);
  listen('trigger-shortcut', () => flow.triggerEvent()).catch((err) => log.error('Listen failed:', err));
}
