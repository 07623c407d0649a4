import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeHost, settle, type FakeHost } from "../../../tests/fakeHost";
import { control, resetStores, target } from "../../../tests/stores";
import { connectionStore } from "./connectionStore";
import { controlsStore, deriveControls, pendingTargetAddKey, type PendingTargetAdd } from "./controlsStore";

const store = () => controlsStore.getState();
const names = () => store().controls.map((c) => c.name);
const renderedTargets = (id: string) =>
  store().getRenderableControl(id)?.targets.map((t) => `${t.kind}:${t.resolume_id}:${t.status}`);

let host: FakeHost;
beforeEach(() => {
  resetStores();
  host = installFakeHost();
});

describe("derivation of staged target additions", () => {
  const a = control("a", "A", [target("layer", 1)]);
  const b = control("b", "B");
  const staged = (controlId: string, t = target("layer", 2, "pending_add")): [string, PendingTargetAdd] => [
    pendingTargetAddKey(controlId, t.kind, t.resolume_id),
    { controlId, target: t },
  ];

  it.each<[string, [string, PendingTargetAdd][], string[], string[]]>([
    ["nothing staged", [], ["layer:1:linked"], []],
    ["a target for an absent Control", [staged("gone")], ["layer:1:linked"], []],
    ["a target the Control already has", [staged("a", target("layer", 1, "pending_add"))], ["layer:1:linked"], []],
    [
      "two targets for one Control, in staging order",
      [staged("a", target("clip", 9, "pending_add")), staged("a", target("layergroup", 3, "pending_add"))],
      ["layer:1:linked", "clip:9:pending_add", "layergroup:3:pending_add"],
      ["a:clip:9", "a:layergroup:3"],
    ],
  ])("%s", (_case, entries, targetsOfA, keysLeft) => {
    const derived = deriveControls([a, b], new Map(entries));
    expect(derived.renderableControls.find((c) => c.id === "a")!.targets.map((t) => `${t.kind}:${t.resolume_id}:${t.status}`)).toEqual(targetsOfA);
    expect([...derived.pendingTargetAdds.keys()]).toEqual(keysLeft);
    expect(derived.renderableControls[1]).toBe(b);
    if (keysLeft.length === 0) expect(derived.renderableControls).toEqual([a, b]);
  });

  it("drops the staged entries of a removed Control along with it", () => {
    store().setControls([a, b]);
    store().stagePendingTargetAdd("a:layer:2", "a", target("layer", 2, "pending_add"));
    store().setOperationError("a", "boom");
    store().removeControl("a");
    expect(store().pendingTargetAdds.size).toBe(0);
    expect(store().operationStates).toEqual({});
    expect(store().renderableControls).toEqual([b]);
  });

  it("forgets a staged addition as soon as the host's copy carries the target, before the add answers", () => {
    store().setControls([a]);
    const key = pendingTargetAddKey("a", "layer", 2);
    store().stagePendingTargetAdd(key, "a", target("layer", 2, "pending_add"));
    const addSent = store().markCall();
    expect(renderedTargets("a")).toEqual(["layer:1:linked", "layer:2:pending_add"]);

    const updated = control("a", "A", [target("layer", 1), target("layer", 2)]);
    store().replaceControl(updated);
    expect(store().hasPendingTargetAdd(key)).toBe(false);
    expect(renderedTargets("a")).toEqual(["layer:1:linked", "layer:2:linked"]);

    store().resolvePendingTargetAdd(key, control("a", "A", [target("layer", 1), target("layer", 2)]), addSent);
    expect(renderedTargets("a")).toEqual(["layer:1:linked", "layer:2:linked"]);
  });
});

describe("plain actions", () => {
  it("keeps unchanged Controls, and the list itself, as the same objects", () => {
    store().setControls([control("a"), control("b")]);
    const before = store().controls;
    store().setControls([control("a"), control("b")]);
    expect(store().controls).toBe(before);
    expect(store().renderableControls).toBe(before);

    store().setControls([control("a"), control("b", "B2")]);
    expect(store().controls).not.toBe(before);
    expect(store().controls[0]).toBe(before[0]);
    expect(store().controls[1]!.name).toBe("B2");
  });

  it("adds once, replaces by id or appends, and merges updates only into known Controls", () => {
    store().addControl(control("a"));
    store().addControl(control("a", "again"));
    store().replaceControl(control("b"));
    store().replaceControl(control("a", "A2"));
    store().updateControl("a", { name: "A3" });
    store().updateControl("nobody", { name: "x" });
    expect(names()).toEqual(["A3", "b"]);
  });

  it("never counts synchronisations below zero", () => {
    store().endSync();
    store().beginSync();
    store().beginSync();
    store().endSync();
    expect(store().syncCount).toBe(1);
  });

  it("keeps loading and error of an operation apart", () => {
    store().setOperationError("a", "bad");
    store().setOperationLoading("a", true);
    expect(store().operationStates.a).toEqual({ loading: true, error: "bad" });
  });
});

describe("createControl", () => {
  beforeEach(() => store().setControls([control("a", "a", [], 0), control("b", "b", [], 1)]));

  it.each([
    ["at 0", 0, ["new", "a", "b"]],
    ["past the end", 9, ["a", "b", "new"]],
    ["without an index", undefined, ["a", "b", "new"]],
  ])("inserts %s and numbers every order by position", async (_case, index, order) => {
    host.on("create_control", () => ({ control: control("new", "new", [], 7), parameter_metadata: [] }));
    await store().createControl("new", "effect:///video/Blur", index);
    expect(names()).toEqual(order);
    expect(store().controls.map((c) => c.order)).toEqual([0, 1, 2]);
    const args = host.invoked("create_control")[0]!.args;
    expect("insertIndex" in args).toBe(index !== undefined);
  });

  it("leaves the list alone when the creation event came first", async () => {
    host.hold("create_control");
    const creating = store().createControl("new", "effect:///video/Blur", 0);
    await settle(host);
    store().addControl(control("new", "new", [], 2));
    host.take("create_control")!.reply({ control: control("new", "new", [], 0), parameter_metadata: [] });
    await creating;
    expect(names()).toEqual(["a", "b", "new"]);
  });
});

describe("renameControl", () => {
  beforeEach(() => store().setControls([control("a", "Blur")]));

  it.each([
    ["the same name between blanks", "  Blur  "],
    ["blanks only", "   "],
  ])("does nothing for %s", async (_case, name) => {
    await store().renameControl("a", name);
    expect(host.invoked("rename_target")).toEqual([]);
  });

  it("shows the trimmed name at once and the old one again when the host refuses", async () => {
    host.hold("rename_target");
    const renaming = store().renameControl("a", " Glow ");
    expect(names()).toEqual(["Glow"]);
    await settle(host);
    const call = host.take("rename_target")!;
    expect(call.args).toEqual({ controlId: "a", newName: "Glow" });
    call.fail("Not found: Control not found: a");
    await renaming;
    expect(names()).toEqual(["Blur"]);
    expect(store().operationStates.a).toEqual({ loading: false, error: "Not found: Control not found: a" });
  });

  it("never lets the late failure of a first rename undo a second", async () => {
    host.hold("rename_target");
    const first = store().renameControl("a", "First");
    const second = store().renameControl("a", "Second");
    await settle(host);
    const [firstCall, secondCall] = [host.take("rename_target")!, host.take("rename_target")!];
    secondCall.reply(null);
    await second;
    firstCall.fail("Internal: state worker dropped reply");
    await first;
    expect(names()).toEqual(["Second"]);
  });
});

describe("resetControl", () => {
  it("replaces the Control and clears its operation state, or keeps it and records the error", async () => {
    store().setControls([control("a", "A", [target("layer", 1)])]);
    host.on("reset_control", () => {
      throw "Not found: Control not found: a";
    });
    await store().resetControl("a");
    expect(store().controls[0]!.targets).toHaveLength(1);
    expect(store().operationStates.a).toEqual({ loading: false, error: "Not found: Control not found: a" });

    host.on("reset_control", () => control("a", "A"));
    await store().resetControl("a");
    expect(store().controls[0]!.targets).toEqual([]);
    expect(store().operationStates).toEqual({});
  });
});

describe("reorderControl", () => {
  beforeEach(() => store().setControls([control("a"), control("b"), control("c")]));

  it("invokes nothing for the Control's own index", async () => {
    await store().reorderControl("b", 1);
    expect(host.invoked()).toEqual([]);
  });

  it("moves at once, and reloads the list from the host when refused", async () => {
    host.hold("reorder_control");
    const moving = store().reorderControl("a", 2);
    expect(names()).toEqual(["b", "c", "a"]);
    await settle(host);
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    host.controls = [control("a"), control("b"), control("c")];
    host.take("reorder_control")!.fail("Validation: Index 2 out of range (len=2)");
    await moving;
    expect(log).toHaveBeenCalledWith("Failed to reorder control:", "Validation: Index 2 out of range (len=2)");
    expect(host.invoked().map((c) => c.command)).toEqual(["reorder_control", "get_controls"]);
    expect(names()).toEqual(["a", "b", "c"]);
  });
});

describe("refreshControls", () => {
  it("drops an answer of an older connection and always ends its synchronisation", async () => {
    host.hold("refresh_composition");
    const refreshing = store().refreshControls();
    expect(store().syncCount).toBe(1);
    await settle(host);
    connectionStore.getState().applyConnectionChanged("disconnected");
    host.take("refresh_composition")!.reply([control("late")]);
    await refreshing;
    expect(store().controls).toEqual([]);
    expect(store().syncCount).toBe(0);

    host.on("refresh_composition", () => {
      throw "Connection: HTTP error";
    });
    await expect(store().refreshControls()).rejects.toBe("Connection: HTTP error");
    expect(store().syncCount).toBe(0);

    host.on("refresh_composition", () => [control("fresh")]);
    await store().refreshControls();
    expect(names()).toEqual(["fresh"]);
  });
});
