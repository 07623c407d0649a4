// A side panel's search text: it lives while the panel is shown, and hiding the panel forgets it.
import { startTransition, useEffect, useState } from "react";
import { panelStore } from "@/shared/stores";

export function usePanelSearch(flag: "showTargetList" | "showEffects") {
  const [search, setSearch] = useState("");
  // The panel stays mounted while hidden. It follows its flag outside rendering, so a toggle draws nothing
  // here unless there is text to forget; the list it then draws again is out of sight, so that waits behind
  // the toggle itself.
  useEffect(
    () =>
      panelStore.subscribe((state, previous) => {
        if (previous[flag] && !state[flag]) startTransition(() => setSearch(""));
      }),
    [flag],
  );
  return [search, setSearch] as const;
}
