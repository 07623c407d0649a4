// The main window's root: the shell that the Control list, browser and effects panel will fill.
import { useEffect } from "react";
import { invokeCommand } from "@/shared/bridge";
import { appName } from "@/shared/app";
import { Toaster, useConnectionLostToast, useUnsupportedVersionToast } from "@/shared/notifications";
import { projectStore } from "@/shared/stores/projectStore";
import { useConnectionFollow } from "./useConnectionFollow";

function useActiveProjectTitle(): void {
  useEffect(() => {
    invokeCommand("get_active_project").then(
      (name) => projectStore.getState().setActiveProject(name),
      () => {},
    );
  }, []);
}

export function App() {
  useConnectionFollow();
  useActiveProjectTitle();
  useConnectionLostToast();
  useUnsupportedVersionToast();

  return (
    <div className="flex h-full flex-col bg-background text-foreground">
      <header className="flex h-12 shrink-0 items-center border-b px-4">
        <h1 className="text-sm font-medium">{appName}</h1>
      </header>
      <main className="min-h-0 flex-1" />
      <Toaster />
    </div>
  );
}
