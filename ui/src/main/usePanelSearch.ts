// A side panel's search text: it lives while the panel is shown, and hiding the panel forgets it.
import { useEffect, useState } from "react";
import { panelStore } from "@/shared/stores";

export function usePanelSearch(flag: "showTargetList" | "showEffects") {
  const [search, setSearch] = useState("");
  // The panel stays mounted while hidden. It follows its flag outside rendering, so a toggle draws nothing
  // here unless there is text to forget.
  useEffect(
    () =>
      panelStore.subscribe((state, previous) => {
        if (previous[flag] && !state[flag]) setSearch("");
      }),
    [flag],
  );
  return [search, setSearch] as const;
}
