// Everything under the header: the Control list and the two side panels, joined by drag and drop. The page
// loads this part after its first frame (see App), so the scripts it runs before drawing stay small.
import type { ReactNode } from "react";
import { usePanelStore } from "@/shared/stores";
import { TargetList } from "./browser/TargetList";
import { ControlList } from "./controls/ControlList";
import { MainDragAndDrop } from "./dnd/MainDragAndDrop";
import { EffectsPanel } from "./effects/EffectsPanel";

// A hidden side panel stays mounted: the View menu only flips its display, so a toggle is answered at once
// instead of rebuilding thousands of rows, and nothing else on the page is drawn again for it. What hiding
// forgets, each panel forgets itself (its search text).
function SidePanel({ flag, children }: { flag: "showTargetList" | "showEffects"; children: ReactNode }) {
  const shown = usePanelStore((state) => state[flag]);
  return (
    <div className="contents" hidden={!shown}>
      {children}
    </div>
  );
}

export function MainArea() {
  return (
    <MainDragAndDrop>
      <div className="flex min-h-0 flex-1 gap-4">
        <ControlList />
        <SidePanel flag="showTargetList">
          <TargetList />
        </SidePanel>
        <SidePanel flag="showEffects">
          <EffectsPanel />
        </SidePanel>
      </div>
    </MainDragAndDrop>
  );
}
