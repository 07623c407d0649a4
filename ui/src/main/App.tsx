// The main window's root: the header above the Control list, the composition browser and the effects panel.
import { lazy, Suspense, useEffect, useState } from "react";
import { Card } from "@/shared/kit";
import { Toaster, useConnectionLostToast, useUnsupportedVersionToast } from "@/shared/notifications";
import { usePanelStore } from "@/shared/stores";
import { controlListFrameClass } from "./controls/listFrame";
import { Header } from "./header/Header";
import { useWindowMinSize } from "./useWindowMinSize";
import { useMainEventWiring } from "./wiring/useMainEventWiring";

// The list, the panels and their libraries (drag and drop, menus, searchable lists, the row virtualiser) are
// more than half of the page's scripts. They load once the first frame is drawn: the header and the empty
// frames of the three panels show sooner, and there is nothing to list before Resolume and the project answer.
const MainArea = lazy(() => import("./MainArea").then((module) => ({ default: module.MainArea })));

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

// The three panels' empty frames, in the places and sizes they take once loaded.
function MainAreaFrames() {
  const showTargetList = usePanelStore((state) => state.showTargetList);
  const showEffects = usePanelStore((state) => state.showEffects);
  return (
    <div aria-hidden className="flex min-h-0 flex-1 gap-4">
      <div className={controlListFrameClass} />
      {showTargetList && <Card className="w-[300px] shrink-0 py-0" />}
      {showEffects && <Card className="w-[300px] shrink-0 py-0" />}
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
  const drawn = useFirstFrameDrawn();

  return (
    <div className="flex h-full flex-col gap-4 bg-background p-4 text-foreground">
      <WindowMinSize />
      <Header />
      {drawn ? (
        <Suspense fallback={<MainAreaFrames />}>
          <MainArea />
        </Suspense>
      ) : (
        <MainAreaFrames />
      )}
      <Toaster />
    </div>
  );
}
