// Tells that parameter changes wait while Resolume sends its composition; fades out when that ends.
import { Alert02Icon } from "@hugeicons/core-free-icons";
import { HugeiconsIcon } from "@hugeicons/react";
import { useEffect, useState } from "react";
import { cn } from "@/shared/kit";

const FADE_MS = 300;
export const SYNC_PAUSED_TEXT = "Parameter sync paused while Resolume syncs";

export function SyncPausedNotice({ active, compact }: { active: boolean; compact: boolean }) {
  const [mounted, setMounted] = useState(active);
  if (active && !mounted) setMounted(true);
  useEffect(() => {
    if (active || !mounted) return;
    const timer = setTimeout(() => setMounted(false), FADE_MS);
    return () => clearTimeout(timer);
  }, [active, mounted]);
  if (!mounted) return null;
  return (
    <div
      role="status"
      aria-label={SYNC_PAUSED_TEXT}
      title={compact ? SYNC_PAUSED_TEXT : undefined}
      data-state={active ? "open" : "closed"}
      className={cn(
        "flex min-w-0 items-center gap-1.5 text-sm text-amber-300 opacity-100 transition-opacity duration-300 starting:opacity-0",
        !active && "opacity-0",
      )}
    >
      <HugeiconsIcon icon={Alert02Icon} strokeWidth={2} className="size-4 shrink-0" />
      {!compact && <span className="truncate">{SYNC_PAUSED_TEXT}</span>}
    </div>
  );
}
