import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeHost, settle, type FakeHost } from "../../../tests/fakeHost";
import { resetStores } from "../../../tests/stores";
import { connectionStore } from "./connectionStore";
import { effectsStore } from "./effectsStore";
import { projectStore } from "./projectStore";
import { targetStore } from "./targetStore";
import { panelStore } from "./panelStore";

const tree = (name: string) => ({ name, layers: [], layer_groups: [] });

let host: FakeHost;
beforeEach(() => {
  resetStores();
  host = installFakeHost();
});

describe("targetStore", () => {
  it("drops a tree fetched across a connection change and stays loading", async () => {
    host.hold("get_composition_tree");
    const fetching = targetStore.getState().fetchCompositionTree();
    await settle(host);
    connectionStore.getState().applyConnectionChanged("connected");
    targetStore.getState().clearCompositionTree();
    host.take("get_composition_tree")!.reply(tree("Composition"));
    await fetching;
    expect(targetStore.getState()).toMatchObject({ compositionTree: null, isLoading: true, error: null });
    expect(host.invoked().map((c) => c.command)).toEqual(["refresh_composition", "get_composition_tree"]);
  });

  it("keeps the failure of a full fetch as text, and drops it across a connection change", async () => {
    host.on("refresh_composition", () => {
      throw "Connection: HTTP error: refused";
    });
    await targetStore.getState().fetchCompositionTree();
    expect(targetStore.getState()).toMatchObject({ isLoading: false, error: "Connection: HTTP error: refused" });

    host.hold("refresh_composition");
    const fetching = targetStore.getState().fetchCompositionTree();
    await settle(host);
    connectionStore.getState().applyConnectionChanged("disconnected");
    host.take("refresh_composition")!.fail("late");
    await fetching;
    expect(targetStore.getState()).toMatchObject({ isLoading: true, error: null });
  });

  it("keeps the last tree when a reload fails", async () => {
    await targetStore.getState().fetchCompositionTree();
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    host.on("get_composition_tree", () => {
      throw "Not found: No cached composition. Call refresh_composition first.";
    });
    await targetStore.getState().refreshTree();
    expect(targetStore.getState().compositionTree).toEqual(tree("Composition"));
    expect(log).toHaveBeenCalledWith("[targetStore] refreshTree failed:", expect.stringContaining("No cached composition"));
  });
});

describe("effectsStore", () => {
  it("keeps the first of equal URIs in the answer's order", async () => {
    host.on("get_available_effects", () => [
      { uri: "effect:///video/Blur", name: "Blur" },
      { uri: "effect:///video/Tile", name: "Tile" },
      { uri: "effect:///video/Blur", name: "Blur again" },
    ]);
    await effectsStore.getState().fetchAvailableEffects();
    expect(effectsStore.getState().availableEffects.map((e) => e.name)).toEqual(["Blur", "Tile"]);
  });

  it("drops a catalogue of an older connection and hands failures to the caller", async () => {
    host.hold("get_available_effects");
    const fetching = effectsStore.getState().fetchAvailableEffects();
    await settle(host);
    connectionStore.getState().applyConnectionChanged("connected");
    host.take("get_available_effects")!.reply([{ uri: "u", name: "n" }]);
    await fetching;
    expect(effectsStore.getState().availableEffects).toEqual([]);

    host.on("get_available_effects", () => {
      throw "Connection: down";
    });
    await expect(effectsStore.getState().fetchAvailableEffects()).rejects.toBe("Connection: down");
  });
});

describe("projectStore", () => {
  it("switching to the active project invokes nothing", async () => {
    await projectStore.getState().switchProject("Default");
    expect(host.invoked()).toEqual([]);
  });

  it("switches, retitles and relists, and ends loading even when the host refuses", async () => {
    await projectStore.getState().switchProject("Show A");
    expect(projectStore.getState()).toMatchObject({ activeProject: "Show A", loading: false });
    expect(host.invoked().map((c) => c.command)).toEqual(["switch_project", "list_projects"]);
    await settle(host);
    expect(host.title).toBe("Ovrel - Show A");

    host.on("switch_project", () => {
      throw "Not found: project 'Gone'";
    });
    await expect(projectStore.getState().switchProject("Gone")).rejects.toBe("Not found: project 'Gone'");
    expect(projectStore.getState()).toMatchObject({ activeProject: "Show A", loading: false });
  });

  it("follows a rename of the active project and stops at a refused command", async () => {
    host.on("rename_project", () => null);
    await projectStore.getState().renameProject("Default", "Tour");
    expect(projectStore.getState().activeProject).toBe("Tour");
    host.on("create_project", () => {
      throw "Validation: Project already exists: Tour";
    });
    await expect(projectStore.getState().createProject("Tour")).rejects.toMatch(/already exists/);
    expect(host.invoked("list_projects")).toHaveLength(1);
  });
});

describe("panelStore", () => {
  it("shows both panels at start and flips the effects panel", () => {
    expect(panelStore.getState()).toMatchObject({ showEffects: true, showTargetList: true });
    panelStore.getState().toggleShowEffects();
    panelStore.getState().setShowTargetList(false);
    expect(panelStore.getState()).toMatchObject({ showEffects: false, showTargetList: false });
  });
});
