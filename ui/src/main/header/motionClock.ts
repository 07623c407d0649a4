// The clock the header's motion runs on: the status ring, the Reload icon and the sync notice's fades are
// set as still frames on its ticks, not as CSS animations or transitions. The pages are drawn on the CPU,
// where every frame is a repaint of the window and a wake-up of both processes; a CSS animation asks for
// one on every display frame for as long as it runs, and two at once ask separately. On this clock the
// header moves at most FRAME_MS apart, every part that moves takes the same tick, and nothing wakes the
// page between the frames that change something.

// 10 frames a second; the ring's periods (1000 and 400 ms) are whole numbers of ticks.
export const FRAME_MS = 100;
// A timer may fire a little early; what is due this close is taken on this tick.
const EARLY_MS = 1;

// Called on a tick with the tick's time (performance.now()); answers when it is next due, on the same
// scale, or null when it has stopped.
export type Mover = (now: number) => number | null;

const movers = new Map<Mover, number>();
let timer: ReturnType<typeof setTimeout> | undefined;
let timerTick = Infinity;

function schedule() {
  let due = Infinity;
  for (const next of movers.values()) due = Math.min(due, next);
  if (due === Infinity) {
    clearTimeout(timer);
    timer = undefined;
    timerTick = Infinity;
    return;
  }
  const tick = Math.ceil((due - EARLY_MS) / FRAME_MS) * FRAME_MS;
  if (timer !== undefined && tick === timerTick) return;
  clearTimeout(timer);
  timerTick = tick;
  timer = setTimeout(runTick, Math.max(tick - performance.now(), 0));
}

function runTick() {
  timer = undefined;
  timerTick = Infinity;
  const now = performance.now();
  for (const [mover, due] of [...movers]) {
    if (due > now + EARLY_MS || !movers.has(mover)) continue;
    const next = mover(now);
    if (next === null) movers.delete(mover);
    else movers.set(mover, next);
  }
  schedule();
}

// The tick at or before a moment: where a motion starting then takes its first frame.
export function tickAtOrBefore(now: number): number {
  return Math.floor(now / FRAME_MS) * FRAME_MS;
}

// Runs the mover once now and then on the ticks it asks for; the returned function stops it.
export function startMotion(mover: Mover): () => void {
  const own: Mover = (now) => mover(now);
  const next = own(performance.now());
  if (next !== null) {
    movers.set(own, next);
    schedule();
  }
  return () => {
    if (movers.delete(own)) schedule();
  };
}

// Sets a still frame's opacity. At 0 the element is hidden too: WebKitGTK drawing on the CPU does not repaint
// an element whose opacity steps down to 0, and its last visible frame would stay on the screen. An element
// that starts from 0 has nothing on the screen yet and may stay unhidden.
export function setOpacity(element: HTMLElement, opacity: number, { hide = true }: { hide?: boolean } = {}) {
  element.style.opacity = String(opacity);
  element.style.visibility = hide && opacity === 0 ? "hidden" : "";
}
