import { renderHook } from "@testing-library/react";
import { StrictMode, type ReactNode } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeHost, settle, type FakeHost, type FakeHostOptions } from "../../../tests/fakeHost";
import { control, resetStores, target } from "../../../tests/stores";
import { toast } from "sonner";
import {
  broadcastStore,
  connectionStore,
  controlsStore,
  effectsStore,
  panelStore,
  projectStore,
  targetStore,
} from "@/shared/stores";
import { useMainEventWiring } from "./useMainEventWiring";

const tree = {
  name: "Composition",
  layer_groups: [],
  layers: [{ id: 5, name: "Layer 1", clips: [] }],
};
const effects = [{ uri: "effect:///video/Blur", name: "Blur" }];
const broadcast = (sessionGen: number, receiving = false) => ({
  phase: receiving ? ("receiving" as const) : ("idle" as const),
  is_receiving: receiving,
  is_processing: false,
  receive_started_at_ms: receiving ? 1 : null,
  processing_started_at_ms: null,
  active_broadcast_id: receiving ? 3 : null,
  session_gen: sessionGen,
});

let host: FakeHost;
const strict = ({ children }: { children: ReactNode }) => <StrictMode>{children}</StrictMode>;

async function mount(options: FakeHostOptions = {}, prepare: (host: FakeHost) => void = () => {}) {
  host = installFakeHost({ tree, effects, ...options });
  prepare(host);
  const view = renderHook(() => useMainEventWiring(), { wrapper: strict });
  await settle(host);
  return view;
}

const invokedNames = () => host.invoked().map((c) => c.command);

beforeEach(() => resetStores());

describe("start-up loading", () => {
  it("asks only once every subscription is confirmed, and fills the stores", async () => {
    await mount({ status: "connected", controls: [control("a")], config: { resolume_url: "wss://[::1]:9000/api/v1", active_project: "Show" } });
    const firstInvoke = host.messages.findIndex((m) => m.kind === "invoke");
    const listens = host.messages.filter((m) => m.kind === "listen");
    expect(listens.length).toBe(11);
    expect(host.messages.slice(0, firstInvoke).filter((m) => m.kind === "listen")).toHaveLength(11);
    expect(connectionStore.getState()).toMatchObject({ status: "connected", connectionEpoch: 0, scheme: "wss", address: "::1", port: "9000" });
    expect(controlsStore.getState().controls.map((c) => c.id)).toEqual(["a"]);
    expect(projectStore.getState().activeProject).toBe("Show");
    expect(host.title).toBe("Ovrel - Show");
    expect(effectsStore.getState().availableEffects).toEqual(effects);
    expect(targetStore.getState().compositionTree).toEqual(tree);
    expect(invokedNames().filter((n) => n === "get_connection_status")).toHaveLength(1);
  });

  it("still loads effects and the composition when list_projects fails", async () => {
    await mount({ status: "connected" }, (h) =>
      h.on("list_projects", () => {
        throw "IO: disk gone";
      }),
    );
    expect(host.invoked("list_projects")).toHaveLength(1);
    expect(effectsStore.getState().availableEffects).toEqual(effects);
    expect(targetStore.getState().compositionTree).toEqual(tree);
  });

  it("skips the start-up status and its fetches when the host reported a change after asking", async () => {
    host = installFakeHost({ status: "connected", tree, effects });
    host.hold("get_connection_status");
    renderHook(() => useMainEventWiring(), { wrapper: strict });
    await settle(host);
    host.status = "disconnected";
    host.emit("ovrel:connection-changed", { status: "disconnected" });
    host.take("get_connection_status")!.reply("connected");
    await settle(host);
    expect(connectionStore.getState().status).toBe("disconnected");
    expect(host.invoked("get_available_effects")).toEqual([]);
    expect(host.invoked("refresh_composition")).toEqual([]);
  });

  it("sets the Control list when its answer arrives, so a later creation is kept", async () => {
    host = installFakeHost({ controls: [control("a")] });
    host.hold("get_connection_status");
    renderHook(() => useMainEventWiring(), { wrapper: strict });
    await settle(host);
    expect(controlsStore.getState().controls.map((c) => c.id)).toEqual(["a"]);
    host.emit("ovrel:control-created", control("b"));
    host.take("get_connection_status")!.reply("disconnected");
    await settle(host);
    expect(controlsStore.getState().controls.map((c) => c.id)).toEqual(["a", "b"]);
  });

  // An event between the question and the answer always stands (answersAfterEvents.test.tsx).
  it.each([
    ["an older session", 2, 3, true],
    ["the same session", 3, 3, false],
    ["a newer session", 4, 4, false],
  ])("applies a broadcast snapshot of %s only when it is not older than the state shown", async (_case, snapshotGen, expectedGen, receiving) => {
    broadcastStore.getState().setState(broadcast(3, true));
    await mount({ broadcast: broadcast(snapshotGen) });
    expect(broadcastStore.getState().state).toMatchObject({ session_gen: expectedGen, is_receiving: receiving });
  });

  it("writes a failed broadcast snapshot to the console", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    host = installFakeHost();
    host.on("get_broadcast_state", () => {
      throw "Internal: gone";
    });
    renderHook(() => useMainEventWiring(), { wrapper: strict });
    await settle(host);
    expect(log).toHaveBeenCalledWith("Failed to fetch broadcast state:", "Internal: gone");
  });
});

describe("events", () => {
  it("applies an event's broadcast state whatever its session", async () => {
    await mount({ broadcast: broadcast(5) });
    host.emit("ovrel:broadcast-state", broadcast(1, true));
    expect(broadcastStore.getState().state).toEqual(broadcast(1, true));
  });

  it("raises the epoch and fetches on connected, and clears everything on any other status", async () => {
    await mount();
    host.emit("ovrel:connection-changed", { status: "connected" });
    await settle(host);
    expect(connectionStore.getState()).toMatchObject({ status: "connected", connectionEpoch: 1 });
    expect(effectsStore.getState().availableEffects).toEqual(effects);
    expect(targetStore.getState().compositionTree).toEqual(tree);
    host.emit("ovrel:broadcast-state", broadcast(2, true));

    host.emit("ovrel:connection-changed", { status: "connecting" });
    expect(connectionStore.getState()).toMatchObject({ status: "connecting", connectionEpoch: 2 });
    expect(effectsStore.getState().availableEffects).toEqual([]);
    expect(targetStore.getState().compositionTree).toBeNull();
    expect(broadcastStore.getState().state.session_gen).toBe(0);
  });

  it("replaces the list on controls-synced, then reloads the tree", async () => {
    await mount({ controls: [control("a"), control("b")] });
    const before = host.invoked("get_composition_tree").length;
    host.emit("ovrel:controls-synced", [control("c")]);
    expect(controlsStore.getState().controls.map((c) => c.id)).toEqual(["c"]);
    await settle(host);
    expect(host.invoked("get_composition_tree")).toHaveLength(before + 1);
    expect(targetStore.getState().compositionTree).toEqual(tree);
  });

  it.each<[string, unknown, () => unknown, unknown]>([
    ["ovrel:sync-started", null, () => controlsStore.getState().syncCount, 1],
    ["ovrel:control-created", control("b"), () => controlsStore.getState().controls.map((c) => c.id), ["a", "b"]],
    ["ovrel:control-updated", control("a", "A2"), () => controlsStore.getState().controls.map((c) => c.name), ["A2"]],
    ["ovrel:control-updated", control("z"), () => controlsStore.getState().controls.map((c) => c.id), ["a", "z"]],
    ["ovrel:control-deleted", { id: "a" }, () => controlsStore.getState().controls, []],
    ["ovrel:toggle-effects", false, () => panelStore.getState().showEffects, false],
    ["ovrel:toggle-target-list", false, () => panelStore.getState().showTargetList, false],
  ])("%s with %j", async (event, payload, read, expected) => {
    await mount({ controls: [control("a", "a", [target("layer", 1)])] });
    host.emit(event, payload);
    expect(read()).toEqual(expected);
  });

  it("ends a sync on sync-finished without going below zero", async () => {
    await mount();
    host.emit("ovrel:sync-started");
    host.emit("ovrel:sync-finished");
    host.emit("ovrel:sync-finished");
    expect(controlsStore.getState().syncCount).toBe(0);
  });

  it("retitles, lists the projects and refreshes the Controls on project-switched", async () => {
    await mount({ controls: [control("a")] });
    host.controls = [control("x")];
    host.emit("ovrel:project-switched", 'Show "B"');
    await settle(host);
    expect(projectStore.getState().activeProject).toBe('Show "B"');
    expect(host.title).toBe('Ovrel - Show "B"');
    expect(host.invoked("list_projects").length).toBeGreaterThanOrEqual(2);
    expect(controlsStore.getState().controls.map((c) => c.id)).toEqual(["x"]);
  });

  it("does not listen to adoption, release or Resolume's messages, and ends every subscription", async () => {
    const view = await mount();
    for (const event of ["ovrel:control-adopted", "ovrel:control-released", "resolume-message"]) expect(host.counts[event] ?? 0).toBe(0);
    view.unmount();
    await settle(host);
    expect(Object.values(host.counts).every((count) => count === 0)).toBe(true);
    toast.dismiss();
  });
});
