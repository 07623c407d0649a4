// Tells that parameter changes wait while Resolume sends its composition; fades in, and out when that ends,
// on the header's motion clock (see motionClock.ts).
import { Alert02Icon } from "@hugeicons/core-free-icons";
import { HugeiconsIcon } from "@hugeicons/react";
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { FRAME_MS, setOpacity, startMotion } from "./motionClock";

const FADE_MS = 300;
export const SYNC_PAUSED_TEXT = "Parameter sync paused while Resolume syncs";

// Takes the element's opacity from where it stands to `to`, at the pace of a whole fade in FADE_MS.
function fade(element: HTMLElement, to: number): () => void {
  const from = element.style.opacity === "" ? 1 - to : Number(element.style.opacity);
  const duration = Math.abs(to - from) * FADE_MS;
  const start = performance.now();
  return startMotion((now) => {
    const share = duration === 0 ? 1 : Math.min((now - start) / duration, 1);
    const opacity = Math.round((from + (to - from) * share) * 1000) / 1000;
    // Coming in it is announced from its first frame; it is hidden only once gone.
    if (to === 0) setOpacity(element, opacity);
    else setOpacity(element, opacity, { hide: false });
    return share < 1 ? now + FRAME_MS : null;
  });
}

export function SyncPausedNotice({ active, compact }: { active: boolean; compact: boolean }) {
  const [mounted, setMounted] = useState(active);
  const box = useRef<HTMLDivElement>(null);
  if (active && !mounted) setMounted(true);
  useEffect(() => {
    if (active || !mounted) return;
    const timer = setTimeout(() => setMounted(false), FADE_MS);
    return () => clearTimeout(timer);
  }, [active, mounted]);
  // Before the first paint, so a notice that appears starts from nothing.
  useLayoutEffect(() => {
    const element = box.current;
    if (!element) return;
    return fade(element, active ? 1 : 0);
  }, [active, mounted]);
  if (!mounted) return null;
  return (
    <div
      ref={box}
      role="status"
      aria-label={SYNC_PAUSED_TEXT}
      title={compact ? SYNC_PAUSED_TEXT : undefined}
      data-state={active ? "open" : "closed"}
      className="flex min-w-0 items-center gap-1.5 text-sm text-amber-300"
    >
      <HugeiconsIcon icon={Alert02Icon} strokeWidth={2} className="size-4 shrink-0" />
      {!compact && <span className="truncate">{SYNC_PAUSED_TEXT}</span>}
    </div>
  );
}
