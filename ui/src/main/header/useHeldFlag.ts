// A flag that rises at once and falls only after it has stayed down for a while.
import { useEffect, useState } from "react";

export function useHeldFlag(flag: boolean, holdMs: number): boolean {
  const [held, setHeld] = useState(flag);
  if (flag && !held) setHeld(true);
  useEffect(() => {
    if (flag || !held) return;
    const timer = setTimeout(() => setHeld(false), holdMs);
    return () => clearTimeout(timer);
  }, [flag, held, holdMs]);
  return flag || held;
}
