// The main window's root: the header above the Control list, the composition browser and the effects panel.
import { Toaster, useConnectionLostToast, useUnsupportedVersionToast } from "@/shared/notifications";
import { usePanelStore } from "@/shared/stores";
import { TargetList } from "./browser/TargetList";
import { ControlList } from "./controls/ControlList";
import { MainDragAndDrop } from "./dnd/MainDragAndDrop";
import { EffectsPanel } from "./effects/EffectsPanel";
import { Header } from "./header/Header";
import { useWindowMinSize } from "./useWindowMinSize";
import { useMainEventWiring } from "./wiring/useMainEventWiring";

export function App() {
  useMainEventWiring();
  useConnectionLostToast();
  useUnsupportedVersionToast();
  useWindowMinSize();
  const showTargetList = usePanelStore((state) => state.showTargetList);
  const showEffects = usePanelStore((state) => state.showEffects);

  return (
    <div className="flex h-full flex-col gap-4 bg-background p-4 text-foreground">
      <Header />
      <MainDragAndDrop>
        <div className="flex min-h-0 flex-1 gap-4">
          <ControlList />
          {showTargetList && <TargetList />}
          {showEffects && <EffectsPanel />}
        </div>
      </MainDragAndDrop>
      <Toaster />
    </div>
  );
}
