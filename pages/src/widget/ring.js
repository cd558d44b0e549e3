// The hover ring around the orb and its timers: the pointer resting on the orb for the dwell
// grows the ring, the pointer gone for the ring-out time shrinks it again, and the controls are
// revealed a frame after the ring's window appears. Only the circle has a ring.
export const RING_DWELL_MS = 500;
export const RING_REVEAL_MS = 500;
export const RING_OUT_MS = 300;
// Right after a transition the pointer may "leave" only because the window changed under it;
// the ring is then left on show until the ring-out timer decides.
const SETTLE_AFTER_TRANSITION_MS = 100;

export function createRing(ctx) {
  const { s } = ctx;
  let dwellTimer = null;
  let ringOutTimer = null;
  let revealScheduled = false;

  function cancelDwell() {
    if (dwellTimer !== null) {
      clearTimeout(dwellTimer);
      dwellTimer = null;
    }
  }

  // Starts the dwell while the pointer rests on the bare orb, and drops it otherwise.
  function reconcileDwell() {
    if (s.style === 'circle' && s.pointerOver && s.surface === 'orb') {
      if (dwellTimer === null) {
        dwellTimer = setTimeout(() => {
          dwellTimer = null;
          if (s.pointerOver && s.surface === 'orb') {
            cancelRingOut();
            ctx.surfaces.expand('ring');
          }
        }, RING_DWELL_MS);
      }
    } else {
      cancelDwell();
    }
  }

  function shouldShow() {
    return s.surface === 'ring' && ringOutTimer === null;
  }

  function hideControls() {
    s.ringOpenApplied = false;
    ctx.view.showRingControls(false);
  }

  // The class goes on a frame after the ring's window appears, so that the controls animate in
  // rather than popping up already in place.
  function update() {
    if (!shouldShow()) {
      hideControls();
      return;
    }
    if (s.ringOpenApplied || revealScheduled) {
      return;
    }
    revealScheduled = true;
    requestAnimationFrame(() => {
      revealScheduled = false;
      if (shouldShow()) {
        s.ringOpenApplied = true;
        ctx.view.showRingControls(true);
      }
    });
  }

  function cancelRingOut() {
    if (ringOutTimer !== null) {
      clearTimeout(ringOutTimer);
      ringOutTimer = null;
    }
    update();
  }

  function startRingOut() {
    if (ringOutTimer !== null) {
      clearTimeout(ringOutTimer);
    }
    ringOutTimer = setTimeout(() => {
      ringOutTimer = null;
      if (s.surface !== 'panel' && s.surface !== 'preview') {
        ctx.surfaces.collapse();
      }
    }, RING_OUT_MS);
    if (!s.inFlight && Date.now() - s.lastTransitionEnd > SETTLE_AFTER_TRANSITION_MS) {
      hideControls();
    }
  }

  function pointerIn() {
    if (!s.pointerOver) {
      s.pointerOver = true;
      cancelRingOut();
    }
    reconcileDwell();
  }

  // The page may have taken the pointer for gone (a preview lets it through, a shrink's answer
  // may say it is outside); a move over the page says otherwise.
  function pointerMoved() {
    if (!s.pointerOver) {
      pointerIn();
    } else {
      reconcileDwell();
    }
  }

  function pointerLeave() {
    s.pointerOver = false;
    cancelDwell();
    if (s.surface === 'ring' || (s.surface === 'orb' && s.inFlight)) {
      startRingOut();
    }
  }

  function stop() {
    clearTimeout(dwellTimer);
    clearTimeout(ringOutTimer);
  }

  return { update, reconcileDwell, cancelRingOut, pointerIn, pointerMoved, pointerLeave, stop };
}
