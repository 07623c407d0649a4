// The main window's root: the header above the Control list, the composition browser and the effects panel.
import { useEffect, useState, type ReactNode } from "react";
import { Card } from "@/shared/kit";
import { Toaster, useConnectionLostToast, useUnsupportedVersionToast } from "@/shared/notifications";
import { usePanelStore } from "@/shared/stores";
import { TargetList } from "./browser/TargetList";
import { ControlList } from "./controls/ControlList";
import { MainDragAndDrop } from "./dnd/MainDragAndDrop";
import { EffectsPanel } from "./effects/EffectsPanel";
import { Header } from "./header/Header";
import { useWindowMinSize } from "./useWindowMinSize";
import { useMainEventWiring } from "./wiring/useMainEventWiring";

// True from the first frame after the page was first drawn.
function useFirstFrameDrawn(): boolean {
  const [drawn, setDrawn] = useState(false);
  useEffect(() => {
    let timer = 0;
    // A timer set in a frame callback runs once that frame is on screen.
    const frame = requestAnimationFrame(() => {
      timer = window.setTimeout(() => setDrawn(true), 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, []);
  return drawn;
}

// A hidden side panel stays mounted: the View menu only flips its display, so a toggle is answered at once
// instead of rebuilding thousands of rows, and nothing else on the page is drawn again for it. The panels are
// built after the page's first frame, in which an empty card holds their place: the header and the cards show
// sooner, and the panels have nothing to show before Resolume answers.
function SidePanel({ flag, children }: { flag: "showTargetList" | "showEffects"; children: ReactNode }) {
  const shown = usePanelStore((state) => state[flag]);
  const built = useFirstFrameDrawn();
  return (
    <div className="contents" hidden={!shown}>
      {built ? children : <Card aria-hidden className="w-[300px] shrink-0 py-0" />}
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
