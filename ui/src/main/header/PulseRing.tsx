// The status indicator's ring: once per period it grows to twice its size and fades out, as Tailwind's
// `animate-ping` does, in a few still frames on the header's motion clock (see motionClock.ts). Between
// them the page sleeps.
import { useEffect, useRef } from "react";
import { cn } from "@/shared/kit";
import { setOpacity, startMotion, tickAtOrBefore } from "./motionClock";

// [time into the period, share of the growth]: the ping's ease-out (cubic-bezier(0, 0, 0.2, 1) over the
// first three quarters of the period) where the ring can be seen; from about half the period on it is too
// faint to see, so it is hidden until the next period.
export const PULSE_FRAMES: readonly (readonly [number, number])[] = [
  [0, 0],
  [0.1, 0.377],
  [0.25, 0.685],
  [0.45, 1],
];

const START_OPACITY = 0.75;

export function pulseStyle(share: number): { transform: string; opacity: number } {
  return { transform: `scale(${1 + share})`, opacity: Math.round(START_OPACITY * (1 - share) * 1000) / 1000 };
}

// Shows each frame on its tick until stopped.
export function startPulse(element: HTMLElement, periodMs: number): () => void {
  const start = tickAtOrBefore(performance.now());
  let shown = -1;
  return startMotion((now) => {
    const cycle = start + Math.floor((now + 1 - start) / periodMs) * periodMs;
    let frame = 0;
    let next = cycle + periodMs;
    for (let k = 0; k < PULSE_FRAMES.length; k++) {
      const at = cycle + PULSE_FRAMES[k]![0] * periodMs;
      if (at > now + 1) {
        next = at;
        break;
      }
      frame = k;
    }
    if (frame !== shown) {
      const { transform, opacity } = pulseStyle(PULSE_FRAMES[frame]![1]);
      element.style.transform = transform;
      setOpacity(element, opacity);
      shown = frame;
    }
    return next;
  });
}

export function PulseRing({ periodMs, className }: { periodMs: number; className: string }) {
  const ring = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    const element = ring.current;
    if (!element) return;
    return startPulse(element, periodMs);
  }, [periodMs]);
  return <span ref={ring} data-slot="status-ring" className={cn("absolute inline-flex size-2 rounded-full", className)} />;
}
