import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeHost, settle, type FakeHost } from "../../../tests/fakeHost";
import { control, resetStores, target } from "../../../tests/stores";
import { controlsStore } from "@/shared/stores";
import { targetDragData } from "./dragData";
import { dropTargetOnControl, handleDrop } from "./drop";

let host: FakeHost;
const shownTargets = (id: string) =>
  controlsStore.getState().getRenderableControl(id)!.targets.map((t) => `${t.kind}:${t.resolume_id}:${t.status}`);

beforeEach(() => {
  resetStores();
  const controls = [control("a", "A", [target("layer", 5)]), control("b", "B"), control("c", "C")];
  host = installFakeHost({ controls: structuredClone(controls) });
  controlsStore.getState().setControls(controls);
});

describe("dropping a row on a card", () => {
  it("shows the target as pending at once, then the host's Control", async () => {
    host.hold("add_target_to_control");
    const dropping = dropTargetOnControl("b", targetDragData("clip", 7, "Intro", true, "1"));
    expect(shownTargets("b")).toEqual(["clip:7:pending_add"]);
    expect(controlsStore.getState().getRenderableControl("b")!.targets[0]).toMatchObject({ name: "Intro", effect_instance_id: null });
    await settle(host);
    host.take("add_target_to_control")!.reply(control("b", "B", [target("clip", 7)]));
    await dropping;
    expect(shownTargets("b")).toEqual(["clip:7:linked"]);
  });

  it("invokes once for two drops before the answer", async () => {
    host.hold("add_target_to_control");
    void dropTargetOnControl("b", targetDragData("layer", 6, "L2"));
    void dropTargetOnControl("b", targetDragData("layer", 6, "L2"));
    await settle(host);
    expect(host.invoked("add_target_to_control")).toEqual([
      { command: "add_target_to_control", args: { controlId: "b", target: { kind: "layer", resolume_id: 6 } } },
    ]);
  });

  it("warns of a duplicate and stages nothing", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await dropTargetOnControl("a", targetDragData("layer", 5, "Layer 1"));
    expect(warn).toHaveBeenCalledWith("Target layer:5 already exists on control a");
    expect(controlsStore.getState().pendingTargetAdds.size).toBe(0);
    expect(host.invoked()).toEqual([]);
  });

  it("ignores the composition", async () => {
    await dropTargetOnControl("b", targetDragData("composition", 0, "Composition"));
    expect(host.invoked()).toEqual([]);
  });

  it("takes the staged row away and reports a refusal", async () => {
    host.on("add_target_to_control", () => {
      throw "Resolume API error (409): busy";
    });
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    await dropTargetOnControl("b", targetDragData("layer", 6, "L2"));
    expect(shownTargets("b")).toEqual([]);
    expect(log).toHaveBeenCalledWith("Failed to add target to control:", "Resolume API error (409): busy");
  });
});

describe("dropping a card", () => {
  const card = (id: string) => ({ id, data: { type: "control" as const, controlId: id, name: id } });
  it.each([
    ["on another card", "a", "c", ["b", "c", "a"], 1],
    ["on itself", "b", "b", ["a", "b", "c"], 0],
    ["outside any card", "b", null, ["a", "b", "c"], 0],
  ])("%s", async (_case, dragged, over, order, calls) => {
    handleDrop(card(dragged), over ? card(over) : null);
    await settle(host);
    expect(controlsStore.getState().controls.map((c) => c.id)).toEqual(order);
    expect(host.invoked("reorder_control")).toHaveLength(calls);
  });
});
