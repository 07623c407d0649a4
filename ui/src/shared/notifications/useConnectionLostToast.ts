// Tells the user when a working connection to Resolume is lost, and clears that when it is back.
import { useEffect } from "react";
import { connectionStore } from "../stores/connectionStore";
import { CONNECTION_ERROR_TOAST_ID, dismissToast, showErrorToast } from "./showErrorToast";

export function useConnectionLostToast(): void {
  useEffect(
    () =>
      connectionStore.subscribe((state, previous) => {
        if (state.status === previous.status) return;
        if (previous.status === "connected" && state.status === "disconnected") {
          showErrorToast(
            CONNECTION_ERROR_TOAST_ID,
            "Connection lost",
            "Disconnected from Resolume. Check that the WebServer is running.",
          );
        } else if (state.status === "connected") {
          dismissToast(CONNECTION_ERROR_TOAST_ID);
        }
      }),
    [],
  );
}
