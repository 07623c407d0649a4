import { describe, expect, it } from "vitest";
import { control, target } from "../../../tests/stores";
import type { Control } from "../bridge";
import { sameControl } from "./sameControl";

const base = (): Control => ({ ...control("a", "A", [target("layer", 1), target("clip", 2)], 3), hidden_parameters: ["Opacity"] });

describe("sameControl", () => {
  it.each<[string, (c: Control) => Control, boolean]>([
    ["an equal copy", (c) => structuredClone(c), true],
    ["keys in another order", ({ order, ...rest }) => ({ order, ...rest }), true],
    ["another name", (c) => ({ ...c, name: "B" }), false],
    ["another order", (c) => ({ ...c, order: 0 }), false],
    ["another effect", (c) => ({ ...c, effect_uri: "effect:///video/Tile" }), false],
    ["a target's status", (c) => ({ ...c, targets: [{ ...c.targets[0]!, status: "effect_missing" }, c.targets[1]!] }), false],
    ["a target's effect id", (c) => ({ ...c, targets: [{ ...c.targets[0]!, effect_instance_id: null }, c.targets[1]!] }), false],
    ["targets swapped", (c) => ({ ...c, targets: [c.targets[1]!, c.targets[0]!] }), false],
    ["a target more", (c) => ({ ...c, targets: [...c.targets, target("layer", 3)] }), false],
    ["hidden parameters", (c) => ({ ...c, hidden_parameters: [] }), false],
    ["an extra key on the Control", (c) => ({ ...c, note: 1 }), false],
    ["an extra key on a target", (c) => ({ ...c, targets: [{ ...c.targets[0]!, note: 1 }, c.targets[1]!] }), false],
  ])("%s", (_case, change, same) => {
    const a = base();
    expect(sameControl(a, change(base()))).toBe(same);
    expect(sameControl(change(base()), a)).toBe(same);
  });
});
