// The main window's root: the header above the Control list, the composition browser and the effects panel.
import type { ReactNode } from "react";
import { Toaster, useConnectionLostToast, useUnsupportedVersionToast } from "@/shared/notifications";
import { usePanelStore } from "@/shared/stores";
import { TargetList } from "./browser/TargetList";
import { ControlList } from "./controls/ControlList";
import { MainDragAndDrop } from "./dnd/MainDragAndDrop";
import { EffectsPanel } from "./effects/EffectsPanel";
import { Header } from "./header/Header";
import { useWindowMinSize } from "./useWindowMinSize";
import { useMainEventWiring } from "./wiring/useMainEventWiring";

// A hidden side panel stays mounted: the View menu only flips its display, so a toggle is answered at once
// instead of rebuilding thousands of rows, and nothing else on the page is drawn again for it.
function SidePanel({ flag, children }: { flag: "showTargetList" | "showEffects"; children: ReactNode }) {
  const shown = usePanelStore((state) => state[flag]);
  return (
    <div className="contents" hidden={!shown}>
      {children}
    </div>
  );
}

function WindowMinSize() {
  useWindowMinSize();
  return null;
}

export function App() {
  useMainEventWiring();
  useConnectionLostToast();
  useUnsupportedVersionToast();

  return (
    <div className="flex h-full flex-col gap-4 bg-background p-4 text-foreground">
      <WindowMinSize />
      <Header />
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
      <Toaster />
    </div>
  );
}
