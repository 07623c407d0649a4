// Spins the Reload icon while a sync runs and lets it finish its turn, easing out, when the sync ends; its
// frames are set on the header's motion clock (see motionClock.ts).
import { useEffect, useRef } from "react";
import { FRAME_MS, startMotion } from "./motionClock";

const TURN_MS = 1000;
const DEGREES_PER_MS = 360 / TURN_MS;
const FINISH_STEPS = 60;

// An ease-out to the next full turn, twice as long as the linear spin would take.
export function finishingTurn(angle: number): { keyframes: Keyframe[]; duration: number } {
  const rest = 360 - angle;
  const keyframes = Array.from({ length: FINISH_STEPS + 1 }, (_, k) => {
    const p = k / FINISH_STEPS;
    return { offset: p, transform: `rotate(${angle + p * (2 - p) * rest}deg)` };
  });
  return { keyframes, duration: (2 * rest) / DEGREES_PER_MS };
}

const degreesOf = (frame: Keyframe) => Number(/rotate\((.*)deg\)/.exec(String(frame.transform))?.[1] ?? 0);

// The angle the key frames give at a share of their time, played linearly between them.
export function angleAt(keyframes: Keyframe[], share: number): number {
  const position = Math.min(Math.max(share, 0), 1) * (keyframes.length - 1);
  const k = Math.min(Math.floor(position), keyframes.length - 2);
  const from = degreesOf(keyframes[k]!);
  return from + (degreesOf(keyframes[k + 1]!) - from) * (position - k);
}

export function useReloadSpinner(spinning: boolean) {
  const icon = useRef<HTMLSpanElement>(null);
  const angle = useRef(0);
  const stop = useRef<(() => void) | null>(null);
  const turning = useRef(false);

  useEffect(() => {
    const element = icon.current;
    if (!element) return;
    const show = (degrees: number) => {
      angle.current = degrees;
      element.style.transform = `rotate(${degrees}deg)`;
    };
    if (spinning) {
      stop.current?.();
      turning.current = true;
      const start = performance.now();
      stop.current = startMotion((now) => {
        show(((now - start) * DEGREES_PER_MS) % 360);
        return now + FRAME_MS;
      });
      return;
    }
    if (!turning.current) return;
    turning.current = false;
    stop.current?.();
    const { keyframes, duration } = finishingTurn(angle.current);
    const start = performance.now();
    stop.current = startMotion((now) => {
      if (now - start >= duration) {
        angle.current = 0;
        element.style.transform = "";
        stop.current = null;
        return null;
      }
      show(angleAt(keyframes, (now - start) / duration));
      return now + FRAME_MS;
    });
  }, [spinning]);

  useEffect(
    () => () => {
      stop.current?.();
      stop.current = null;
    },
    [],
  );

  return icon;
}
