// Spins the Reload icon while a sync runs and lets it finish its turn, easing out, when the sync ends.
import { useEffect, useRef } from "react";

const TURN_MS = 1000;
const DEGREES_PER_MS = 360 / TURN_MS;
const FINISH_STEPS = 60;

// The icon's present angle from its computed transform, in 0 … 360; 0 when it has none.
export function presentAngle(element: Element): number {
  const transform = getComputedStyle(element).transform;
  const match = /^matrix\(([^,]+),\s*([^,]+)/.exec(transform);
  if (!match) return 0;
  const degrees = (Math.atan2(Number(match[2]), Number(match[1])) * 180) / Math.PI;
  if (!Number.isFinite(degrees)) return 0;
  return ((degrees % 360) + 360) % 360;
}

// An ease-out to the next full turn, twice as long as the linear spin would take.
export function finishingTurn(angle: number): { keyframes: Keyframe[]; duration: number } {
  const rest = 360 - angle;
  const keyframes = Array.from({ length: FINISH_STEPS + 1 }, (_, k) => {
    const p = k / FINISH_STEPS;
    return { offset: p, transform: `rotate(${angle + p * (2 - p) * rest}deg)` };
  });
  return { keyframes, duration: (2 * rest) / DEGREES_PER_MS };
}

// A cancelled animation rejects its finished promise; cancelling is how these animations end.
function quiet(animation: Animation) {
  animation.finished?.catch(() => {});
}

export function useReloadSpinner(spinning: boolean) {
  const icon = useRef<HTMLSpanElement>(null);
  const endless = useRef<Animation | null>(null);

  useEffect(() => {
    const element = icon.current;
    if (!element || typeof element.animate !== "function") return;
    if (spinning) {
      for (const running of element.getAnimations()) running.cancel();
      endless.current = element.animate([{ transform: "rotate(0deg)" }, { transform: "rotate(360deg)" }], {
        duration: TURN_MS,
        iterations: Infinity,
        easing: "linear",
      });
      quiet(endless.current);
      return;
    }
    if (!endless.current) return;
    const angle = presentAngle(element);
    endless.current.cancel();
    endless.current = null;
    const { keyframes, duration } = finishingTurn(angle);
    const finishing = element.animate(keyframes, { duration, easing: "linear", fill: "forwards" });
    quiet(finishing);
    finishing.onfinish = () => finishing.cancel();
  }, [spinning]);

  useEffect(() => {
    const element = icon.current;
    return () => {
      if (element && typeof element.getAnimations === "function") for (const running of element.getAnimations()) running.cancel();
      endless.current = null;
    };
  }, []);

  return icon;
}
