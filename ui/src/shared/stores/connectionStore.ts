// What the page knows of the connection to Resolume, and the address it connects to.
import { useStore } from "zustand";
import { createStore } from "zustand/vanilla";
import { invokeCommand, type ConnectionStatus } from "../bridge";
import { showErrorToast, CONNECTION_ERROR_TOAST_ID } from "../notifications/showErrorToast";
import { errorText } from "../text";
import { saveResolumeUrl, writesSettled } from "./configWrites";
import type { CallMark } from "./eventRevisions";
import { buildResolumeUrl, parseResolumeUrl, type ResolumeScheme } from "./resolumeUrl";

export const UNSUPPORTED_VERSION_PREFIX = "UNSUPPORTED_VERSION:";

export interface ConnectionData {
  status: ConnectionStatus;
  connectionEpoch: number;
  scheme: ResolumeScheme;
  address: string;
  port: string;
}

export interface ConnectionActions {
  setStatus(status: ConnectionStatus): void;
  // The host reported a change: results fetched under the old connection are now stale.
  applyConnectionChanged(status: ConnectionStatus): void;
  // An answer's status is applied only when no change was reported since the mark: the epoch is its revision.
  markCall(): CallMark;
  setAddress(address: string): void;
  setPort(port: string): void;
  setAddressFromUrl(url: string): void;
  // Saves the URL; once it is stored, `connect` uses it.
  saveAddress(url: string): Promise<void>;
  connect(): Promise<void>;
  disconnect(): Promise<void>;
}

export type ConnectionState = ConnectionData & ConnectionActions;

export const initialConnectionData: ConnectionData = {
  status: "disconnected",
  connectionEpoch: 0,
  scheme: "ws",
  address: "127.0.0.1",
  port: "8080",
};

export const connectionStore = createStore<ConnectionState>()((set, get) => ({
  ...initialConnectionData,
  setStatus: (status) => set({ status }),
  applyConnectionChanged: (status) => set((state) => ({ status, connectionEpoch: state.connectionEpoch + 1 })),
  markCall() {
    const epoch = get().connectionEpoch;
    return { unchanged: () => get().connectionEpoch === epoch };
  },
  setAddress: (address) => set({ address }),
  setPort: (port) => set({ port }),
  setAddressFromUrl: (url) => set(parseResolumeUrl(url)),
  saveAddress: (url) => saveResolumeUrl(url, () => get().setAddressFromUrl(url)),

  async connect() {
    set({ status: "connecting" });
    // A save still under way (the field left by the very click on Connect) ends first: the connection uses
    // what it stored, and the save below lands after it.
    await writesSettled();
    const { scheme, address, port } = get();
    const url = buildResolumeUrl(scheme, address, port);
    const mark = get().markCall();
    try {
      await invokeCommand("connect", { url });
    } catch (error) {
      if (mark.unchanged()) set({ status: "disconnected" });
      const text = errorText(error);
      if (text.startsWith(UNSUPPORTED_VERSION_PREFIX)) {
        showErrorToast(
          CONNECTION_ERROR_TOAST_ID,
          "Unsupported Resolume version",
          text.slice(UNSUPPORTED_VERSION_PREFIX.length).trimStart(),
        );
      }
      throw error;
    }
    if (mark.unchanged()) set({ status: "connected" });
    try {
      await saveResolumeUrl(url);
    } catch (error) {
      console.error("Failed to save config after successful connection", error);
    }
  },

  async disconnect() {
    const mark = get().markCall();
    try {
      await invokeCommand("disconnect");
    } finally {
      if (mark.unchanged()) set({ status: "disconnected" });
    }
  },
}));

export function useConnectionStore<T>(selector: (state: ConnectionState) => T): T {
  return useStore(connectionStore, selector);
}
